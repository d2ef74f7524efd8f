"""Runs a module's demonstration as that module would run as a program.

    python -m vantor.demo jobfan|shapememo|lotrunner

Extension modules cannot be started with ``python -m``; each module with a
demonstration offers ``_main()``, which runs it with its log lines under the
logger "__main__". Settings come from the environment: ``IONQ_API_KEY`` (the
API key, "sample_token" when unset) and ``IONQ_BASE_URL`` (another address of
the IonQ job API, for example a local test server).
"""
from __future__ import annotations

import importlib
import logging
import sys

DEMOS = {
    "jobfan": "vantor.ml.jobfan",
    "shapememo": "vantor.ml.shapememo",
    "lotrunner": "vantor.ml.lotrunner",
}


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1 or args[0] not in DEMOS:
        print(f"usage: python -m vantor.demo {'|'.join(DEMOS)}", file=sys.stderr)
        return 2
    name = args[0]
    try:
        module = importlib.import_module(DEMOS[name])
    except ImportError as e:
        print(f"vantor.demo: the {name} module is not available: {e}", file=sys.stderr)
        return 1
    entry = getattr(module, "_main", None)
    if entry is None:
        print(f"vantor.demo: the {name} module has no demonstration entry", file=sys.stderr)
        return 1
    logging.basicConfig(level=logging.INFO)
    entry()
    return 0


if __name__ == "__main__":
    sys.exit(main())
