"""Time per call of sdk.cli.output beside its pure-Python twin, and the cost of importing it.

    python bench/bench.py [--repeats N] [--target-ms MS]

The twin is reference/reference_output.py: the same functions written the plain
way in Python, so its emit_json is the standard path, json.dumps itself.
Each case runs the module's call and the twin's call in interleaved rounds
(ours, twin, ours, twin, ...), each round long enough to time well, and keeps
the fastest round of each: the least disturbed measurement of the same work.
With valgrind installed, the calls and the import are also counted in
instructions, which repeat where times do not. Prints tables; asserts nothing.
"""

import argparse
import itertools
import json
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import time
import timeit
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))

import click  # noqa: E402

import reference_output as twin  # noqa: E402
from callgrind import instructions  # noqa: E402
import sdk.cli.output as ours  # noqa: E402
import sdk.cli.public_output as public_output  # noqa: E402

SINK = types.SimpleNamespace(write=len, flush=int)  # a stream that discards what it gets
public_output.unfiltered_stdout = itertools.repeat(SINK).__next__

SMALL = {"widgets": [{"id": i, "name": f"widget-{i}", "weight": 40 + i, "ok": i % 3 != 0} for i in range(5)]}
LARGE = {"items": [{"id": i, "name": f"item-{i}", "tags": ["a", "b"], "score": i / 7, "ok": i % 2 == 0}
                   for i in range(2000)]}
ERRORS, WARNINGS = ["disk almost full", "retrying"], ["slow network"]
COMMAND = click.Command("bench")


def chain(levels):
    ctx = click.Context(COMMAND, obj={"AGENT_MODE": True})
    for _ in range(levels - 1):
        ctx = click.Context(COMMAND, parent=ctx, obj={"other": 1})
    return ctx


def namespace(module):
    return {
        "m": module, "small": SMALL, "large": LARGE, "errors": ERRORS, "warnings": WARNINGS,
        "envelope": module.make_envelope(SMALL), "one": chain(1), "five": chain(5),
        "json": json, "sink": SINK, "with_path": WITH_PATH,
    }


CASES = [
    ("make_envelope(data)", "m.make_envelope(small)"),
    ("make_envelope(data, ok, errors, warnings)", "m.make_envelope(small, ok=False, errors=errors, warnings=warnings)"),
    ("is_envelope(envelope)", "m.is_envelope(envelope)"),
    ("is_envelope(None)", "m.is_envelope(None)"),
    ("agent_mode_enabled(ctx), one level", "m.agent_mode_enabled(one)"),
    ("agent_mode_enabled(ctx), five levels", "m.agent_mode_enabled(five)"),
    ("agent_mode_enabled() in a command", "m.agent_mode_enabled()"),
    ("emit_json(small)", "m.emit_json(small)"),
    ("emit_json(small, indent=None)", "m.emit_json(small, indent=None)"),
    ("emit_json(2000 items)", "m.emit_json(large)"),
    ("emit_json(2000 items, indent=None)", "m.emit_json(large, indent=None)"),
]

# What emit_json costs beyond serialising and writing, where it must go
# through json.dumps (a value only default=str can write: a path object):
# the same dumps call and stream calls, made directly.
WITH_PATH = {"path": pathlib.PurePosixPath("/var/tmp/report"), **SMALL}
DUMPS_ONLY = 'sink.write(json.dumps(m.make_envelope(with_path), indent=2, default=str) + "\\n"); sink.flush()'


def calibrate(timer, target):
    number = 1
    while True:
        if timer.timeit(number) >= target:
            return number
        number *= 2


def fastest(statements, repeats, target):
    """ns per call of each (statement, namespace), timed in interleaved rounds."""
    timers = [timeit.Timer(stmt, globals=ns) for stmt, ns in statements]
    numbers = [calibrate(t, target) for t in timers]
    best = [float("inf")] * len(timers)
    for _ in range(repeats):
        for i, (timer, number) in enumerate(zip(timers, numbers)):
            best[i] = min(best[i], timer.timeit(number) / number * 1e9)
    return best


def process_ms(code):
    """Wall time of a fresh interpreter running `code`, in ms."""
    started = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return (time.perf_counter() - started) * 1e3


CALLS_COUNTED = 20000


def call_instructions(module, stmt):
    """Instructions one call of `stmt` executes: a run of many calls less a run of none."""
    runs = [instructions(__file__, "--run", module, stmt, str(n)) for n in (0, CALLS_COUNTED)]
    return (runs[1] - runs[0]) / CALLS_COUNTED


def run_calls(module, stmt, n):
    """The process that call_instructions counts: `stmt` n times, in a loop like timeit's."""
    ns = namespace(ours if module == "ours" else twin)
    loop = timeit.Timer(stmt, globals=ns)
    with click.Context(COMMAND, obj={"AGENT_MODE": True}):
        loop.timeit(n)


IMPORTS = {
    "import json, typing, click": "import json, typing, click",
    "import sdk.cli.output": "import sdk.cli.output",
    "import reference_output (the twin)": f"import sys; sys.path.insert(0, {os.path.join(HERE, '..', 'reference')!r}); "
                                          "import reference_output",
}


def import_figures(runs):
    codes = IMPORTS
    times = {name: [] for name in codes}
    for _ in range(runs):  # interleaved, as the calls are
        for name, code in codes.items():
            times[name].append(process_ms(code))
    compiles = subprocess.run(
        [sys.executable, "-c",
         "import sys, json, typing, click\n"
         "seen = []\n"
         "sys.addaudithook(lambda event, args: event == 'compile' and seen.append(args))\n"
         "import sdk.cli.output\n"
         "print(len(seen))"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()
    return times, compiles


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--target-ms", type=float, default=20.0, help="length of one timed round")
    parser.add_argument("--import-runs", type=int, default=30)
    parser.add_argument("--run", nargs=3, metavar=("MODULE", "STMT", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        module, stmt, n = args.run
        run_calls(module, stmt, int(n))
        return
    target = args.target_ms / 1e3

    print(f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()}, "
          f"{os.cpu_count()} CPUs; fastest of {args.repeats} interleaved rounds of ~{args.target_ms:g} ms\n")
    print(f"{'call':44} {'ours ns':>10} {'twin ns':>10} {'ratio':>7}")
    ours_ns, twin_ns = namespace(ours), namespace(twin)
    with click.Context(COMMAND, obj={"AGENT_MODE": True}):
        for name, stmt in CASES:
            mine, theirs = fastest([(stmt, ours_ns), (stmt, twin_ns)], args.repeats, target)
            print(f"{name:44} {mine:10.0f} {theirs:10.0f} {mine / theirs:7.2f}")

    emit, direct = fastest([("m.emit_json(with_path)", ours_ns), (DUMPS_ONLY, ours_ns)], args.repeats, target)
    print(f"\nemit_json(small, with a path object: through json.dumps): {emit:.0f} ns; make_envelope, dumps and "
          f"the stream calls made directly: {direct:.0f} ns; the module's own share: {(emit - direct) / emit:+.1%}")

    if shutil.which("valgrind"):
        print(f"\ninstructions a call executes (callgrind, {CALLS_COUNTED:,} calls less none), the repeatable measure:")
        print(f"{'call':44} {'ours':>10} {'twin':>10} {'ratio':>7}")
        for name, stmt in CASES[:7]:
            mine, theirs = call_instructions("ours", stmt), call_instructions("twin", stmt)
            print(f"{name:44} {mine:10,.0f} {theirs:10,.0f} {mine / theirs:7.2f}")

    times, compiles = import_figures(args.import_runs)
    fastest_base = min(times["import json, typing, click"])
    median_base = statistics.median(times["import json, typing, click"])
    print(f"\nprocess time of a fresh interpreter, {args.import_runs} interleaved runs (fastest, median):")
    for name, runs in times.items():
        fast, median = min(runs), statistics.median(runs)
        print(f"  {name:40} {fast:7.2f} ms {(fast - fastest_base) / fastest_base:+6.1%}   "
              f"{median:7.2f} ms {(median - median_base) / median_base:+6.1%}")
    if shutil.which("valgrind"):
        print("instructions executed (callgrind), the repeatable measure:")
        counts = {name: instructions("-c", code) for name, code in IMPORTS.items()}
        base = counts["import json, typing, click"]
        for name, count in counts.items():
            print(f"  {name:40} {count:>13,}  {(count - base) / base:+6.2%}")
    print(f"  Python source compiled while importing sdk.cli.output: {compiles} times")


if __name__ == "__main__":
    main()
