"""The C++ examples of the native sources' docs compile against the core's headers as they are:
the code blocks of native/README.md and the examples in the headers' comments."""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

NATIVE = Path(__file__).resolve().parent.parent / "native"


def readme_examples():
    text = (NATIVE / "README.md").read_text()
    for n, block in enumerate(re.findall(r"```cpp\n(.*?)```", text, re.S)):
        yield pytest.param(block, id=f"README-{n}")


def comment_examples():
    """Runs of comment lines indented as code ("//     "), blank comment lines inside them kept."""
    for path in sorted(NATIVE.rglob("*.hpp")):
        lines = path.read_text().splitlines()
        i = 0
        while i < len(lines):
            if not re.match(r"\s*//     \S", lines[i]):
                i += 1
                continue
            j = i
            while j + 1 < len(lines) and (re.match(r"\s*//     ", lines[j + 1]) or (
                    re.match(r"\s*//\s*$", lines[j + 1]) and j + 2 < len(lines)
                    and re.match(r"\s*//     ", lines[j + 2]))):
                j += 1
            code = "\n".join(re.sub(r"^\s*//(     )?", "", line) for line in lines[i:j + 1])
            yield pytest.param(code, id=f"{path.relative_to(NATIVE)}:{i + 1}")
            i = j + 1


def compiler():
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        pytest.fail("no C++ compiler: the package cannot have been built here either")
    nanobind = subprocess.run([sys.executable, "-m", "nanobind", "--include_dir"], capture_output=True, text=True,
                              check=True).stdout.strip()
    return [cxx, "-std=c++20", "-fsyntax-only", "-fvisibility=hidden", "-Wall", "-Wextra", "-Werror", "-Wno-unused-function",
            "-Wno-unused-variable", "-Wno-unused-parameter", "-I", str(NATIVE), "-isystem", nanobind,
            "-isystem", sysconfig.get_paths()["include"], "-x", "c++", "-"]


@pytest.mark.parametrize("code", [*readme_examples(), *comment_examples()])
def test_example_compiles(code):
    source = '#include "common/classdef.hpp"\n' + code
    done = subprocess.run(compiler(), input=source, capture_output=True, text=True)
    assert done.returncode == 0, source + "\n" + done.stderr
