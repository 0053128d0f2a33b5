"""The measurements behind the reliability checks, shared by the tests and the scripts.

    leak(path, calls)        blocks and bytes left behind by `calls` calls, and
                             the reference counts of the arguments that moved
    sweep(path)              every allocation of one call failed in turn
    sweep_import()           every allocation of the import failed in turn
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import tracemalloc
from dataclasses import dataclass, field

from faults import OUR_CALLABLES
from paths import BY_NAME

HERE = os.path.dirname(os.path.abspath(__file__))

IMMORTAL = 2**30  # reference counts at least this large belong to immortal objects


def call_once(path):
    try:
        path.call(*path.args)
    except BaseException:  # noqa: BLE001 - the documented exception is part of the path
        pass


@dataclass
class Leak:
    blocks: int
    traced_bytes: int
    refcounts: dict = field(default_factory=dict)  # index among the arguments, then the held objects: change


def leak(path, calls, warmup=50):
    """What `calls` calls of `path` leave allocated, after `warmup` calls."""
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        with path.setup():
            for _ in range(warmup):
                call_once(path)
            gc.collect()
            counted = (*path.args, *path.held)
            refs = [sys.getrefcount(a) for a in counted]
            blocks = sys.getallocatedblocks()
            traced = tracemalloc.get_traced_memory()[0]
            for _ in range(calls):
                call_once(path)
            gc.collect()
            blocks = sys.getallocatedblocks() - blocks
            traced = tracemalloc.get_traced_memory()[0] - traced
            after = [sys.getrefcount(a) for a in counted]  # counted the same way as before
            moved = {i: a - b for i, (a, b) in enumerate(zip(after, refs)) if b < IMMORTAL and a != b}
    finally:
        if started:
            tracemalloc.stop()
    return Leak(blocks, traced, moved)


# ---------------------------------------------------------------------------
# Allocation failures, run in a child interpreter


@dataclass
class Sweep:
    name: str
    points: int = 0  # allocation points failed inside the call
    memory_errors: int = 0  # of which ended in MemoryError
    faults: list = field(default_factory=list)  # what must not happen, with the point
    # Failures of the interpreter itself: SystemErrors of its own, and crashes
    # on paths where its Python code runs (a failed MAKE_FUNCTION frees a live
    # code object, python/cpython#122752).
    host_faults: list = field(default_factory=list)


CHILD = """
import faulthandler, sys
faulthandler.enable()
sys.path.insert(0, {here!r})
import _testcapi, json
from paths import BY_NAME, outcome
from faults import judge, probe

path = BY_NAME[{name!r}]
kind, normal = outcome(path)
points = {only!r}
k, untouched = {start}, 0
with path.setup():
    while (untouched < {quiet}) if points is None else points:
        if points is not None:
            k = points.pop(0)
        box = [None, None]
        _testcapi.set_nomemory(k, k + 1)
        try:
            try:
                path.call(*path.args)
            except BaseException as e:
                box[0] = e
            box[1] = probe()
        finally:
            _testcapi.remove_mem_hooks()
        error, reached = box[0], not box[1]
        box = None
        print(json.dumps([k, reached, repr(error), judge(k, error, normal, reached)]), flush=True)
        error = None
        untouched = 0 if reached else untouched + 1
        k += 1
"""


def run_child(code, timeout):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]
    return proc, lines


def sweep_points(name, start=0, quiet=3, only=None, timeout=600):
    """[(k, reached, error repr, verdict)] of each point, and the crashes as (k, report)."""
    points, crashes = [], []
    while True:
        code = CHILD.format(here=HERE, name=name, start=start, quiet=quiet, only=only)
        proc, lines = run_child(code, timeout)
        points += lines
        if proc.returncode == 0:
            return points, crashes
        crashed = lines[-1][0] + 1 if lines else start
        if only is not None:
            crashed = only[len(lines)]
            only = only[len(lines) + 1 :]
        crashes.append((crashed, f"k={crashed}: child died ({proc.returncode}): {proc.stderr[-1500:]}"))
        if only is not None and not only:
            return points, crashes
        start = crashed + 1  # go on past the point that killed it


def sweep(name, quiet=3, timeout=600):
    """Fails the k-th allocation of one call of the path, for k = 0, 1, ..., in a child.

    Where Python code of the interpreter runs inside the call, a point that
    went wrong is tried again alone in a fresh child: a failed allocation in
    the interpreter's own code can corrupt it for the points after, and only
    what a point does by itself is judged.
    """
    path = BY_NAME[name]
    result = Sweep(name)
    points, crashes = sweep_points(name, quiet=quiet, timeout=timeout)
    wrong = {k: verdict for k, reached, error, verdict in points if verdict}
    wrong.update((k, ("fault", report)) for k, report in crashes)
    if path.python_inside and wrong:
        alone = {}
        for k in sorted(wrong):
            again, crashes = sweep_points(name, only=[k], timeout=timeout)
            alone[k] = again[0][3] if again else ("host", crashes[0][1])  # a crash in the host's own code
        for k, verdict in sorted(wrong.items()):
            if alone.get(k) is None:
                result.host_faults.append(f"{verdict[1]} (only after earlier points had corrupted the host)")
            elif alone[k][0] == "fault" and any(name in alone[k][1] for name in OUR_CALLABLES):
                result.faults.append(alone[k][1])
            else:
                # The interpreter's Python code mishandles the failure by
                # itself: a generator or frame popped under a failed
                # allocation loses its exception (CPython's frame.c,
                # take_ownership), a failed MAKE_FUNCTION frees a live code
                # object (python/cpython#122752).
                result.host_faults.append(alone[k][1])
    else:
        for k, verdict in sorted(wrong.items()):
            (result.faults if verdict[0] == "fault" else result.host_faults).append(verdict[1])
    for k, reached, error, verdict in points:
        if reached:
            result.points += 1
            result.memory_errors += error.startswith("MemoryError")
    return result


IMPORT_CHILD = """
import faulthandler, sys
faulthandler.enable()
sys.path.insert(0, {here!r})
import importlib, json, _testcapi
import click, typing, sdk.cli  # the import under test is the module's own
from faults import judge, probe

k = {start}
while True:
    box = [None, None, None]
    _testcapi.set_nomemory(k, k + 1)
    try:
        try:
            box[0] = importlib.import_module("sdk.cli.output")
        except BaseException as e:
            box[1] = e
        box[2] = probe()
    finally:
        _testcapi.remove_mem_hooks()
    module, error, reached = box[0], box[1], not box[2]
    verdict = judge(k, error, None, reached)
    entries = []
    tb = error.__traceback__ if error is not None else None
    while tb is not None:
        entries.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    if verdict and verdict[0] == "fault" and "sdk/cli/output" not in entries:
        # Raised before the module's steps ran: the import system's own
        # answer to exhausted memory (a lock it cannot allocate, say).
        verdict = ("host", verdict[1])
    if module is not None and not callable(getattr(module, "is_envelope", None)):
        verdict = ("fault", f"k={{k}}: imported without its functions")
    print(json.dumps([k, reached, repr(error), verdict]), flush=True)
    if module is not None:
        break  # loaded: the next point needs a fresh process
    k += 1
"""


def sweep_import(quiet=3, timeout=600):
    """Fails the k-th allocation of a fresh import, k = 0, 1, ..., until it loads untouched."""
    result = Sweep("import sdk.cli.output")
    start, untouched = 0, 0
    while untouched < quiet:
        proc, lines = run_child(IMPORT_CHILD.format(here=HERE, start=start), timeout)
        for k, reached, error, verdict in lines:
            if reached:
                result.points += 1
                result.memory_errors += error.startswith("MemoryError")
            if verdict:
                (result.faults if verdict[0] == "fault" else result.host_faults).append(verdict[1])
        if proc.returncode != 0 or not lines:
            crashed = lines[-1][0] + 1 if lines else start
            record_crash(result, crashed, proc, True)  # the import system is Python code
            start = crashed + 1
            continue
        k, reached = lines[-1][0], lines[-1][1]
        untouched = 0 if reached else untouched + 1
        start = k + 1
    return result


def main(argv=None):
    """Leak check with many calls and the allocation-failure sweep of every path; prints the figures."""
    import argparse
    import time

    from paths import PATHS

    parser = argparse.ArgumentParser(description=main.__doc__)
    parser.add_argument("--calls", type=int, default=10_000, help="calls per path for the leak check")
    parser.add_argument("--skip-sweep", action="store_true")
    args = parser.parse_args(argv)
    bad = 0

    started = time.monotonic()
    print(f"leaks: {args.calls} calls a path ({args.calls // 10} for the heavy ones), after 50 warm-up calls")
    print(f"{'path':48} {'calls':>7} {'blocks':>7} {'bytes':>7}  refcounts")
    worst = 0
    for path in PATHS:
        calls = args.calls // 10 if path.heavy else args.calls
        result = leak(path, calls)
        worst = max(worst, result.blocks)
        flag = result.blocks > 8 or result.traced_bytes > 4096 or result.refcounts
        bad += bool(flag)
        print(f"{path.name:48} {calls:7} {result.blocks:7} {result.traced_bytes:7}  {result.refcounts or ''}"
              + ("  <-- LEAK" if flag else ""))
    print(f"leak check: {len(PATHS)} paths, largest block change {worst}, {time.monotonic() - started:.0f} s\n")

    if not args.skip_sweep:
        started = time.monotonic()
        print(f"{'allocation failures':48} {'points':>7} {'MemErr':>7} {'host':>5}  faults")
        points = host = 0
        for result in [sweep(path.name) for path in PATHS] + [sweep_import()]:
            points += result.points
            host += len(result.host_faults)
            fault = bool(result.faults) or (result.points and not result.memory_errors)
            bad += fault
            print(f"{result.name:48} {result.points:7} {result.memory_errors:7} {len(result.host_faults):5}  "
                  + ("; ".join(result.faults)[:200] if result.faults else ""))
        print(f"allocation failures: {len(PATHS) + 1} paths, {points} points failed, {host} failures of the "
              f"interpreter's own code, {time.monotonic() - started:.0f} s")
    print("RESULT:", "FAIL" if bad else "ok")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
