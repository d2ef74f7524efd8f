"""Statledger's metric-file save against three peers writing the same files.

Each side writes the three files of one save (the batch records, the epoch
records, the statistics) from the same recorder, and does all of that save's
work inside its timing: reading the records, getting the statistics
(`get_statistics()`, the fastest way a caller has), formatting, writing.

- json_dump: `json.dump(value, f, indent=2)` per file (on 3.13 the
  pure-Python encoder with many small writes: the slowest standard route).
- json_dumps: `json.dumps(value, indent=2)` (the C encoder) and one write per
  file.
  Both read the records as dicts through `default=vars`, the fastest standard
  route (`dataclasses.asdict` copies deeply and is several times slower).
- orjson: `orjson.dumps(records, option=OPT_INDENT_2)`, reading the dataclass
  records directly, and one write per file; the fastest known writer. Its
  text differs from json.dumps in a few float spellings, so it is compared
  as parsed values.

Our files must be byte-identical to the json.dumps peer's (the statistics'
runtime figures move between calls, so those two keys are left out of that
one comparison). Our save also writes each file through a temporary file and
a rename, which the peers skip.

Prints per size the median and minimum time per batch of every side, then
`name: ratio` lines (peer time / our time, from the medians, the ratio of
the minimums beside it; above 1 means ours is faster).

    python bench/bench_statledger.py [--sizes 100 10000 100000] [--rounds N] [--dir PATH]
"""

from __future__ import annotations

import argparse
import json
import logging
import pathlib
import random
import statistics
import sys
import tempfile

import orjson

from _rounds import alternate, ratio_line, timed
from vantor.ml.statledger import Statledger

EPOCH_EVERY = 100
FILES = ("batch_metrics.json", "epoch_metrics.json", "statistics.json")
MOVING = ("total_runtime_s", "circuits_per_second")


def build(log_dir: pathlib.Path, n: int) -> Statledger:
    rng = random.Random(7)
    led = Statledger(log_dir=str(log_dir), save_interval=10**9)
    for i in range(n):
        stats = {"hit_rate": rng.random()} if i % 3 else None
        led.log_batch(i, i // EPOCH_EVERY, rng.uniform(0, 2), rng.random(), rng.randint(0, 64),
                      rng.uniform(5, 500), 0.01, stats, "spsa" if i % 2 else None)
        if (i + 1) % EPOCH_EVERY == 0:
            led.log_epoch(i // EPOCH_EVERY)
    return led


def peers(led: Statledger, root: pathlib.Path):
    dirs = {name: root / name for name in ("json_dump", "json_dumps", "orjson")}
    for d in dirs.values():
        d.mkdir()

    def values():
        return (led.batch_metrics, led.epoch_metrics, led.get_statistics())

    def json_dump():
        for name, value in zip(FILES, values()):
            with open(dirs["json_dump"] / name, "w") as f:
                json.dump(value, f, indent=2, default=vars)

    def json_dumps():
        for name, value in zip(FILES, values()):
            text = json.dumps(value, indent=2, default=vars)
            with open(dirs["json_dumps"] / name, "w") as f:
                f.write(text)

    def orjson_dumps():
        for name, value in zip(FILES, values()):
            data = orjson.dumps(value, option=orjson.OPT_INDENT_2)
            with open(dirs["orjson"] / name, "wb") as f:
                f.write(data)

    return dirs, {"json_dump": json_dump, "json_dumps": json_dumps, "orjson": orjson_dumps}


def check(ours: pathlib.Path, dirs: dict[str, pathlib.Path]) -> None:
    for name in FILES:
        mine = (ours / name).read_bytes()
        for peer, d in dirs.items():
            theirs = (d / name).read_bytes()
            if name == "statistics.json" or peer == "orjson":
                a, b = json.loads(mine), json.loads(theirs)
                if name == "statistics.json":
                    for k in MOVING:
                        a.pop(k, None), b.pop(k, None)
                same = a == b
                if peer == "json_dumps" and name == "statistics.json":
                    same = same and mine == json.dumps(json.loads(mine), indent=2).encode()
            else:
                same = mine == theirs
            if not same:
                raise SystemExit(f"{name}: our file differs from the {peer} peer's")


def run_size(n: int, rounds: int, base: pathlib.Path | None, slow_limit: int | None) -> list[str]:
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        root = pathlib.Path(tmp)
        led = build(root / "ours", n)
        dirs, peer_fns = peers(led, root)
        if slow_limit is not None and n > slow_limit:
            del peer_fns["json_dump"], dirs["json_dump"]
        reps = max(1, 20_000 // n)  # rounds of a few milliseconds at least
        contenders = {"statledger": lambda: timed(led._save_metrics, reps)}
        contenders.update({k: (lambda f=f: timed(f, reps)) for k, f in peer_fns.items()})
        times = alternate(contenders, rounds)
        check(root / "ours", dirs)
    us = {k: [t / n * 1e6 for t in v] for k, v in times.items()}
    print(f"{n} batches, us per batch (median / min): "
          + ", ".join(f"{k} {statistics.median(v):.3f} / {min(v):.3f}" for k, v in us.items()))
    return [ratio_line(f"save_metrics_vs_{k}[{n}]", times[k], times["statledger"]) for k in peer_fns]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[100, 10_000, 100_000], help="batches recorded")
    ap.add_argument("--rounds", type=int, default=11, help="timed rounds per side")
    ap.add_argument("--dir", type=pathlib.Path, default=None, help="where the files go (default: the temp dir)")
    ap.add_argument("--json-dump-limit", type=int, default=None,
                    help="largest size at which the slow json.dump peer runs (default: every size)")
    args = ap.parse_args()
    logging.getLogger("vantor.ml.statledger").setLevel(logging.WARNING)
    print(f"python {sys.version.split()[0]}, orjson {orjson.__version__}, files in {args.dir or tempfile.gettempdir()}")
    lines = []
    for n in args.sizes:
        lines += run_size(n, args.rounds, args.dir, args.json_dump_limit)
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
