"""Writes the typed stubs (.pyi) of the native modules from their rows.

    python tools/stubgen.py            # rewrite src/vantor/**/<module>.pyi
    python tools/stubgen.py --check    # exit 1 when a committed stub differs

The rows (names, signature texts, docs) come from the installed modules
through vantor._vcore.definitions(); records and enumerations are read from
the classes themselves. tests/test_stubs.py holds the committed stubs to this
output, and mypy's stubtest holds them to the modules.
"""
from __future__ import annotations

import argparse
import ast
import builtins
import collections.abc
import dataclasses
import enum
import importlib
import importlib.util
import pathlib
import sys
import typing

MODULES = [
    "vantor.ml.statledger",
    "vantor.ml.fitloop",
    "vantor.ml.jobfan",
    "vantor.ml.shapememo",
    "vantor.ml.lotrunner",
    "vantor.ml.curvestep",
    "vantor.ml.depthshaper",
    "vantor.ml.spreadrun",
    "vantor.backends.gatebridge",
    "vantor.core.pairbook",
]

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
INDENT = "    "


def names_in(text: str) -> set[str]:
    """The names the annotations of a signature text (or one annotation) refer to."""
    try:
        if text.startswith("("):
            fn = ast.parse(f"def f{text}: pass").body[0]
            a = fn.args
            nodes = [p.annotation for p in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg]
                     if p is not None and p.annotation is not None]
            nodes += [fn.returns] if fn.returns is not None else []
        else:
            nodes = [ast.parse(text, mode="eval").body]
    except SyntaxError:
        return set()
    found = set()
    for root in nodes:
        for node in ast.walk(root):
            if isinstance(node, ast.Name):
                found.add(node.id)
            elif isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name):
                found.add(node.value.id)
            elif isinstance(node, ast.Constant) and isinstance(node.value, str):
                found |= names_in(node.value)  # a quoted annotation
    return found


class Stub:
    def __init__(self, name: str):
        self.name = name
        self.module = importlib.import_module(name)
        from vantor import _vcore

        self.defs = _vcore.definitions(name)
        if self.defs is None:
            raise SystemExit(f"{name}: not made from rows")
        self.lines: list[str] = []
        self.used: set[str] = set()
        self.local = {c["name"] for c in self.defs["classes"]} | set(self.defs["records"]) | set(self.defs["enums"])

    def use(self, text: str) -> None:
        self.used |= names_in(text)

    def doc(self, text: str | None, indent: str) -> None:
        if text:
            body = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
            body = "\n".join((indent + line) if line and i else line for i, line in enumerate(body.split("\n")))
            self.lines.append(f'{indent}"""{body}"""')

    def signature(self, row: dict, indent: str) -> None:
        sig = row["sig"]
        if "->" not in sig.rsplit(")", 1)[-1]:
            sig += " -> None"
        self.use(sig)
        prefix = "async def" if row["async"] else "def"
        self.lines.append(f"{indent}{prefix} {row['name']}{sig}:")
        self.doc(row["doc"], indent + INDENT)
        self.lines.append(f"{indent}{INDENT}...")

    def enum(self, name: str) -> None:
        cls = getattr(self.module, name)
        self.lines.append(f"class {name}(enum.Enum):")
        self.doc(cls.__doc__ if cls.__doc__ != "An enumeration." else None, INDENT)
        for member in cls:
            self.lines.append(f"{INDENT}{member.name} = {member.value!r}")
        self.lines.append("")

    def record(self, name: str) -> None:
        cls = getattr(self.module, name)
        self.lines.append("@dataclasses.dataclass")
        self.lines.append(f"class {name}:")
        if not (cls.__doc__ or "").startswith(name + "("):  # not the doc dataclasses writes
            self.doc(cls.__doc__, INDENT)
        for f in dataclasses.fields(cls):
            annotation = f.type if isinstance(f.type, str) else typing._type_repr(f.type)
            self.use(annotation)
            has_default = f.default is not dataclasses.MISSING or f.default_factory is not dataclasses.MISSING
            self.lines.append(f"{INDENT}{f.name}: {annotation}" + (" = ..." if has_default else ""))
        for row in self.defs.get("record_methods", {}).get(name, []):
            self.signature(row, INDENT)
        self.lines.append("")

    def klass(self, c: dict) -> None:
        bases = []
        for dotted in c["bases"]:
            mod, _, base = dotted.rpartition(".")
            self.imports.add(f"from {mod} import {base}")
            bases.append(base)
        self.lines.append(f"class {c['name']}" + (f"({', '.join(bases)})" if bases else "") + ":")
        self.doc(c["doc"], INDENT)
        for row in c["methods"]:
            self.signature(row, INDENT)
        self.lines.append("")

    def text(self) -> str:
        self.imports: set[str] = set()
        self.lines = []
        for name in self.defs["enums"]:
            self.enum(name)
        for name in self.defs["records"]:
            self.record(name)
        for c in self.defs["classes"]:
            self.klass(c)
        for row in self.defs["functions"]:
            self.signature(row, "")
            self.lines.append("")
        attributes = []
        for name, annotation in self.defs["attributes"]:
            self.use(annotation)
            attributes.append(f"{name}: {annotation}")

        typing_names, abc_names = set(typing.__all__), set(collections.abc.__all__)
        from_typing, from_abc = [], []
        for n in sorted(self.used):
            if n in self.local or hasattr(builtins, n):
                continue
            if n in ("logging", "np", "enum", "dataclasses"):
                continue
            if n in typing_names:
                from_typing.append(n)
            elif n in abc_names:
                from_abc.append(n)
            else:
                obj = getattr(self.module, n, None)
                home = getattr(obj, "__module__", None)
                if obj is None and importlib.util.find_spec(n) is not None:
                    self.imports.add(f"import {n}")  # a library the module imports when used
                    continue
                if home is None or home == self.name:
                    raise SystemExit(f"{self.name}: cannot tell where {n} comes from")
                self.imports.add(f"from {home} import {n}")
        head = [f'"""{self.module.__doc__}"""', ""]
        plain = sorted({"dataclasses", "enum", "logging"} & (self.used | {"dataclasses"} if self.defs["records"] else self.used)
                       | ({"enum"} if self.defs["enums"] else set()) | ({"logging"} if "logging" in self.used else set()))
        plain = sorted(set(plain) | ({"dataclasses"} if self.defs["records"] else set()))
        for m in plain:
            head.append(f"import {m}")
        if "np" in self.used:
            head.append("import numpy as np")
        if from_abc:
            head.append(f"from collections.abc import {', '.join(from_abc)}")
        if from_typing:
            head.append(f"from typing import {', '.join(from_typing)}")
        head += sorted(self.imports)
        if hasattr(self.module, "__all__"):
            attributes.insert(0, f"__all__ = {list(self.module.__all__)!r}")
        body = head + [""] + attributes + ([""] if attributes else []) + self.lines
        while body and body[-1] == "":
            body.pop()
        return "\n".join(body) + "\n"


def path_of(name: str) -> pathlib.Path:
    return SRC.joinpath(*name.split(".")).with_suffix(".pyi")


def available() -> list[str]:
    out = []
    for name in MODULES:
        try:
            importlib.import_module(name)
        except ImportError:
            continue
        out.append(name)
    return out


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="report stubs that differ instead of writing them")
    args = ap.parse_args(argv)
    stale = []
    for name in available():
        text = Stub(name).text()
        path = path_of(name)
        if args.check:
            if not path.exists() or path.read_text() != text:
                stale.append(str(path))
        else:
            path.write_text(text)
    for p in stale:
        print(f"stale stub: {p}")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
