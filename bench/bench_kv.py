"""Time and memory of kv check on a large JSON Lines file, and the cost of the tool layer.

    python bench/bench_kv.py [--size-mb 200] [--repeats 3] [--runs 102] [--data DIR] [--no-valgrind]

1. Writes a JSON Lines file of envelopes of about --size-mb megabytes (the
   envelopes `kv --agent widgets` writes with indent=None, 1 to 6 widgets
   each) into --data (default: the system's temporary directory; the file is
   removed afterwards unless --keep).
2. Runs, interleaved, --repeats times each: a plain Python loop doing
   json.loads on each line of the file (the baseline), and kv check on it in
   human mode (standard output to /dev/null) and in agent mode, from FILE and
   from standard input. Prints the median wall time, its ratio to the
   baseline's, the CPU time and the peak resident memory of each process.
3. Runs `kv --agent widgets`, the same command on plain click without
   sdk.cli.tool (bench/kv_plain.py), and that baseline once more, --runs times
   each, interleaved, and prints the median process times and the share of
   each against the baseline: of the medians, and the median of the ratios of
   runs made side by side. The baseline against itself shows the noise. With
   valgrind installed, also the instructions of one run of kv and of the
   baseline (repeatable where times are not).

Prints figures; asserts nothing.
"""

import argparse
import itertools
import json
import os
import pathlib
import platform
import py_compile
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
PYTHON = sys.executable

BASELINE = """
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        json.loads(line)
"""
KV = "import sys; sys.path.insert(0, {here!r}); from sdk.cli.kv import main; main()"
PLAIN = "import sys; sys.path.insert(0, {here!r}); from kv_plain import main; main()"


def envelope_lines(size_bytes):
    """JSON Lines of envelopes as `kv --agent widgets --count N` writes them with indent=None."""
    from sdk.cli.output import make_envelope

    written, n = 0, 0
    while written < size_bytes:
        count = n % 6 + 1
        made = [{"id": i, "name": f"widget-{i:03d}", "weight_g": 40 + (i * 37) % 25, "defective": i % 7 == 0}
                for i in range(n + 1, n + 1 + count)]
        defects = [f"{w['name']} is defective" for w in made if w["defective"]]
        strict = n % 5 == 0
        envelope = make_envelope({"widgets": made, "count": count}, ok=not (strict and defects),
                                 errors=defects if strict else [], warnings=[] if strict else defects)
        line = json.dumps(envelope) + "\n"
        written += len(line)
        n += 1
        yield line


def write_data(path, size_mb):
    proc = subprocess.run([PYTHON, __file__, "--generate", path, str(size_mb)], check=True,
                          capture_output=True, text=True)
    return int(proc.stdout)


def generate(path, size_mb):
    count = 0
    with open(path, "w", encoding="utf-8") as f:
        batch = []
        for line in envelope_lines(size_mb * 1_000_000):
            batch.append(line)
            count += 1
            if len(batch) == 10_000:
                f.write("".join(batch))
                batch.clear()
        f.write("".join(batch))
    print(count)


# Starts the measured process from a small interpreter of its own and reports its
# wall time, CPU time and peak memory: a child's peak memory counts what it shared
# with its parent when it started, so the parent must be smaller than any child.
LAUNCHER = """
import os, sys, time
report, argv = sys.argv[1], sys.argv[2:]
started = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.execv(argv[0], argv)
_, status, usage = os.wait4(pid, 0)
wall = time.perf_counter() - started
with open(report, "w") as f:
    f.write(f"{wall} {usage.ru_utime + usage.ru_stime} {usage.ru_maxrss}")
sys.exit(os.waitstatus_to_exitcode(status))
"""


def measure(argv, stdin=None, stdout=subprocess.DEVNULL):
    """(wall s, cpu s, peak RSS MiB, stdout, exit status) of one process."""
    with tempfile.NamedTemporaryFile("r") as report:
        stdin_file = open(stdin, "rb") if stdin else subprocess.DEVNULL
        try:
            proc = subprocess.run([PYTHON, "-I", "-S", "-c", LAUNCHER, report.name, *argv], stdin=stdin_file,
                                  stdout=stdout, stderr=subprocess.DEVNULL)
        finally:
            if stdin:
                stdin_file.close()
        wall, cpu, rss = report.read().split()
    return float(wall), float(cpu), int(rss) / 1024, proc.stdout, proc.returncode


def bench_check(path, documents, repeats):
    kv = [PYTHON, "-c", KV.format(here=str(HERE))]
    cases = [
        ("baseline: for line in f: json.loads(line)", [PYTHON, "-c", BASELINE, path], None, False),
        ("kv check FILE > /dev/null", kv + ["check", path], None, False),
        ("kv check < FILE > /dev/null", kv + ["check"], path, False),
        ("kv --agent check FILE", kv + ["--agent", "check", path], None, True),
        ("kv --agent check < FILE", kv + ["--agent", "check"], path, True),
    ]
    results = {name: [] for name, *_ in cases}
    for _ in range(repeats):
        for name, argv, stdin, agent in cases:
            wall, cpu, rss, out, code = measure(argv, stdin, subprocess.PIPE if agent else subprocess.DEVNULL)
            if agent:  # the verdict must have seen every document
                data = json.loads(out)["data"]
                assert (code, data["documents"], data["good"]) == (0, documents, documents), (code, data)
            elif code != 0:
                raise SystemExit(f"{name}: exit status {code}")
            results[name].append((wall, cpu, rss))
    base = statistics.median(w for w, _, _ in results[cases[0][0]])
    print(f"\nkv check on {os.path.getsize(path) / 1e6:.0f} MB, {documents:,} envelopes, median of {repeats} runs:")
    print(f"| {'command':<44} | wall s | ratio | target | CPU s | peak RSS MiB | target |")
    print(f"|{'-' * 46}|-------:|------:|-------:|------:|-------------:|-------:|")
    for name, *_ in cases:
        runs = results[name]
        wall = statistics.median(w for w, _, _ in runs)
        cpu = statistics.median(c for _, c, _ in runs)
        rss = max(r for _, _, r in runs)
        baseline = name.startswith("baseline")
        print(f"| {name:<44} | {wall:6.2f} | {wall / base:5.2f} | {'' if baseline else '1.5':>6} | {cpu:5.2f} "
              f"| {rss:12.1f} | {'' if baseline else '64':>6} |")


def bench_layer(runs, valgrind):
    py_compile.compile(str(HERE / "kv_plain.py"))  # as installed modules are, even under PYTHONDONTWRITEBYTECODE
    kv = [PYTHON, "-c", KV.format(here=str(HERE)), "--agent", "widgets"]
    plain = [PYTHON, "-c", PLAIN.format(here=str(HERE)), "--agent", "widgets"]
    for argv in (kv, plain):  # byte-compile and warm the caches; checks both give one envelope
        _, _, _, out, code = measure(argv, stdout=subprocess.PIPE)
        assert code == 0 and json.loads(out)["data"]["count"] == 3
    # A third program, the baseline again, shows how far the same method strays
    # when there is nothing to find: the noise of the machine.
    programs = [("kv", kv), ("plain", plain), ("plain again", plain)]
    orders = list(itertools.permutations(programs))  # each program in each place as often
    times = {name: [] for name, _ in programs}
    for i in range(runs):
        for name, argv in orders[i % len(orders)]:
            wall, cpu, _, _, _ = measure(argv)
            times[name].append((wall * 1e3, cpu * 1e3))

    def share(name, k):
        ours, base = [t[k] for t in times[name]], [t[k] for t in times["plain"]]
        medians = (statistics.median(ours) / statistics.median(base) - 1) * 100
        pairs = (statistics.median(a / b for a, b in zip(ours, base)) - 1) * 100  # runs side by side
        return f"{medians:+.1f}% / {pairs:+.1f}%"

    print(f"\n`kv --agent widgets`, {runs} interleaved runs each, median:")
    print("| program | wall ms | CPU ms | against the baseline, wall: medians / pairs | CPU: medians / pairs |")
    print("|---|---:|---:|---:|---:|")
    labels = {"plain": "on plain click (bench/kv_plain.py), the baseline", "kv": "on sdk.cli.tool (sdk.cli.kv)",
              "plain again": "the baseline again (the noise)"}
    for name in ("plain", "kv", "plain again"):
        wall = statistics.median(w for w, _ in times[name])
        cpu = statistics.median(c for _, c in times[name])
        rest = "| | |" if name == "plain" else f"| {share(name, 0)} | {share(name, 1)} |"
        print(f"| {labels[name]} | {wall:.1f} | {cpu:.1f} {rest}")
    print("(target for the layer: at most +2%)")
    if valgrind and shutil.which("valgrind"):
        counts = {}
        for name, argv in (("kv", kv), ("plain", plain)):
            proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv],
                                  capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})
            counts[name] = int(proc.stderr.rsplit("Collected :", 1)[1].split()[0].replace(",", ""))
        share = (counts["kv"] / counts["plain"] - 1) * 100
        print(f"instructions (callgrind, one run each): {counts['kv']:,} on the layer, {counts['plain']:,} without: "
              f"{share:+.2f}%")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--runs", type=int, default=102)
    parser.add_argument("--data", default=tempfile.gettempdir())
    parser.add_argument("--keep", action="store_true", help="keep the generated file (and reuse a kept one)")
    parser.add_argument("--no-valgrind", action="store_true")
    parser.add_argument("--generate", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.generate:
        return generate(args.generate[0], int(args.generate[1]))

    print(f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs")
    path = os.path.join(args.data, f"kv-bench-{args.size_mb}mb.jsonl")
    count_path = path + ".count"
    if args.keep and os.path.exists(path) and os.path.exists(count_path):
        documents = int(pathlib.Path(count_path).read_text())
    else:
        documents = write_data(path, args.size_mb)
        pathlib.Path(count_path).write_text(str(documents))
    try:
        bench_check(path, documents, args.repeats)
    finally:
        if not args.keep:
            os.remove(path)
            os.remove(count_path)
    bench_layer(args.runs, not args.no_valgrind)


if __name__ == "__main__":
    main()
