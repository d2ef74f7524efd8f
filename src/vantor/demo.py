"""Runs a module's demonstration as that module would run as a program.

    python -m vantor.demo jobfan|shapememo|lotrunner

Extension modules cannot be started with ``python -m``; each module with a
demonstration offers ``_main()``, which runs it with its log lines under the
logger "__main__". Settings come from the environment: ``IONQ_API_KEY`` (the
API key; when unset, "sample_token" for jobfan and "demo_pin" for lotrunner)
and ``IONQ_BASE_URL`` (another address of the IonQ job API, version path
included, for example a local test server's "http://127.0.0.1:8080/v0.4").
"""
from __future__ import annotations

import argparse
import importlib
import logging
import sys

DEMOS = {
    "jobfan": ("vantor.ml.jobfan", "submits twenty circuits to the IonQ simulator and polls them"),
    "shapememo": ("vantor.ml.shapememo", "builds circuits from cached templates and logs the cache's report"),
    "lotrunner": ("vantor.ml.lotrunner", "runs circuit batches through the execution pipeline"),
}


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):
        if "invalid choice" in message:
            name = message.split("invalid choice: ", 1)[1].split(" (choose", 1)[0]
            listing = "\n".join(f"  {n:10} {what}" for n, (_, what) in DEMOS.items())
            message = f"no demonstration named {name}; the demonstrations are:\n{listing}"
        super().error(message)


def parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="python -m vantor.demo",
        description="Runs the demonstration of one of vantor's modules, logging as the module\n"
                    "run as a program would. IONQ_API_KEY holds the IonQ API key; IONQ_BASE_URL\n"
                    "points the IonQ demonstrations at another address of the job API, version\n"
                    "path included (e.g. http://127.0.0.1:8080/v0.4).",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="demonstrations:\n" + "\n".join(f"  {n:10} {what}" for n, (_, what) in DEMOS.items()),
    )
    p.add_argument("name", choices=list(DEMOS), help="the module whose demonstration runs")
    return p


def main(argv: list[str] | None = None) -> int:
    name = parser().parse_args(sys.argv[1:] if argv is None else argv).name
    try:
        module = importlib.import_module(DEMOS[name][0])
    except ImportError as e:
        print(f"vantor.demo: the {name} module is not available: {e}", file=sys.stderr)
        return 1
    entry = getattr(module, "_main", None)
    if entry is None:
        print(f"vantor.demo: the {name} module has no demonstration entry", file=sys.stderr)
        return 1
    logging.basicConfig(level=logging.INFO)
    try:
        entry()
    except Exception as e:  # a demonstration's failure ends the program with one line
        print(f"vantor.demo: the {name} demonstration failed: {e or type(e).__name__}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
