"""The measurements behind the reliability checks, shared by the tests and the scripts.

    leak(path, calls)        blocks and bytes left behind by `calls` calls, and
                             the reference counts of the arguments that moved
    sweep(path)              every allocation of one call failed in turn
    sweep_import()           every allocation of the import failed in turn
"""

from __future__ import annotations

import concurrent.futures
import gc
import json
import os
import subprocess
import sys
import tracemalloc
from dataclasses import dataclass, field
from types import SimpleNamespace

import host_faults
from faults import OUR_CALLABLES
from paths import BY_NAME, output

EXTENSION = output.__file__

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


# In a function: the loop's names are locals, whose binding allocates nothing
# that a failure armed for the call could meet.
def main():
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


main()
"""


def run_child(code, timeout):
    """The child's process and the points it printed; a child still running after
    `timeout` seconds is ended and given as returncode None, with what it printed."""
    try:
        proc = host_faults.run_child(code, timeout)
    except subprocess.TimeoutExpired as e:
        output = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout or ""
        proc = SimpleNamespace(returncode=None, stdout=output, stderr=f"no answer in {timeout} s")
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line[:1] == "[" and line[1:2].isdigit()]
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
        if proc.returncode is None and lines:
            # A long sweep, not a stuck point: a new child goes on after the last point.
            if only is None:
                start = lines[-1][0] + 1
            else:
                only = only[len(lines):]
            continue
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
    crashed = {k for k, report in crashes}
    if path.python_inside and wrong:
        # A crash is the interpreter's only where its share of the path
        # (json.dumps, the click context) crashes it without the module too.
        alone_crash = host_faults.share_crashes(name)
        evidence = (f" (without the module, {name!r} crashes the interpreter at point {alone_crash}: "
                    "host_faults.py)") if alone_crash is not None else None
        alone, crashed_alone = {}, set()
        for k in sorted(wrong):
            again, crashes = sweep_points(name, only=[k], timeout=timeout)
            if again:
                alone[k] = again[0][3]
            else:
                alone[k] = ("host", crashes[0][1])
                crashed_alone.add(k)
        for k, verdict in sorted(wrong.items()):
            if (k in crashed or k in crashed_alone) and not evidence:
                result.faults.append(f"{(alone.get(k) or verdict)[1]} (not reproduced without the module)")
            elif alone.get(k) is None:
                result.host_faults.append(f"{verdict[1]} (only after earlier points had corrupted the host)")
            elif k in crashed_alone:
                result.host_faults.append(alone[k][1] + evidence)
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


# In a function: the names are locals, whose binding allocates nothing that a
# failure armed for the import could meet.
def main():
    k = {start}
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
    if verdict and verdict[0] == "fault" and "sdk/cli/output" not in entries and not isinstance(error, SystemError):
        # Raised before the module's steps ran: the import system's own
        # answer to exhausted memory (a lock it cannot allocate, say). A
        # SystemError is judged by the callable it names: one naming the
        # module's exec step is the module's, entry or not.
        verdict = ("host", verdict[1])
    if module is None and {retry}:
        # A failed import leaves nothing behind that the next one trips on.
        try:
            module = importlib.import_module("sdk.cli.output")
        except BaseException as e:
            verdict = verdict or ("fault", f"k={{k}}: the import after the failed one failed too: {{e!r}}")
    if module is not None and not callable(getattr(module, "is_envelope", None)):
        verdict = ("fault", f"k={{k}}: imported without its functions")
    print(json.dumps([k, reached, repr(error), verdict]), flush=True)


main()
"""


def judge_crash(code, start, crashed, proc):
    """('host' or 'fault', report) for a child that died at point `crashed` running `code`.

    The child runs again under gdb, which shows where it crashes. The crash is
    the interpreter's only on evidence: the module's library was not loaded
    yet, or the module had called into the interpreter and the crash, inside
    that call, is one that host_faults.py reproduces without the module.
    """
    report = f"k={crashed}: child died ({proc.returncode}): {proc.stderr[-1500:]}"
    answer = host_faults.crash_stack(code)
    if answer is None:
        return "fault", report + " (no gdb to locate the crash)"
    lines, frames, objects = answer
    again = [json.loads(line) for line in lines if line[:1] == "[" and line[1:2].isdigit()]
    # Under gdb it crashed after the last point it printed, or, having printed
    # its one point, on the way out.
    if frames is None or (again[-1][0] + 1 if again and again[-1][0] < crashed else start) != crashed:
        return "fault", report + " (under gdb it did not crash at the same point)"
    library = os.path.realpath(EXTENSION)
    if library not in objects:
        return "host", f"k={crashed}: crashed in {frames[0][0]} before the module's library was loaded"
    names = {name for name, _ in frames}
    if (not any(obj == library for _, obj in frames) and {"dict_traverse", "_Py_Finalize"} <= names
            and host_faults.miscounts_dicts()):
        return "host", (f"k={crashed}: crashed in {frames[0][0]} under dict_traverse at exit, outside the module's "
                        "calls; host_faults.py shows this interpreter leaving dicts miscounted by a failed allocation")
    crash = host_faults.signature(frames, {library})
    if crash is not None and crash in host_faults.type_creation()[1]:
        return "host", (f"k={crashed}: crashed in {crash[0]} within {crash[1]}, called by the module; "
                        "host_faults.py crashes the same way without the module")
    # The frames from the crash out to the module's innermost one.
    ours = next((i for i, (name, obj) in enumerate(frames) if obj == library), 11)
    stack = " < ".join(f"{name} ({os.path.basename(obj)})" for name, obj in frames[: ours + 1])
    return "fault", report + f" (at {stack})"


def sweep_import(quiet=3, timeout=600):
    """Fails the k-th allocation of a fresh import, k = 0, 1, ..., until it loads untouched.

    Each point in a process of its own, which then imports the module again
    unarmed: what an interpreter fault at one point damages cannot surface at
    another, so that every crash is met, and located, at its own point.
    """
    result = Sweep("import sdk.cli.output")
    miscounts = host_faults.miscounts_dicts()
    # Where a failed allocation can damage the interpreter's own dicts, the
    # import after it would meet that damage rather than the module's.
    retry = not miscounts
    def point(k):
        code = IMPORT_CHILD.format(here=HERE, start=k, retry=retry)
        return (code, *run_child(code, timeout))

    # The points are independent processes: a batch at a time, read in order.
    batch = max(2, min(8, os.cpu_count() or 2))
    k, untouched = 0, 0
    with concurrent.futures.ThreadPoolExecutor(batch) as pool:
        while untouched < quiet:
            for code, proc, lines in pool.map(point, range(k, k + batch)):
                if untouched >= quiet:
                    break
                for _, reached, error, verdict in lines:
                    if reached:
                        result.points += 1
                        result.memory_errors += error.startswith("MemoryError")
                    if verdict and verdict[0] == "fault" and miscounts and error.startswith("KeyError('__"):
                        verdict = ("host", f"{verdict[1]}: type creation missing a member it set, on an "
                                           "interpreter that host_faults.py shows leaving dicts miscounted by a "
                                           "failed allocation")
                    if verdict:
                        (result.faults if verdict[0] == "fault" else result.host_faults).append(verdict[1])
                if proc.returncode is None:  # an import does not take minutes: stuck
                    result.faults.append(f"k={k}: the import gave no answer in {timeout} s")
                elif proc.returncode != 0 or not lines:
                    kind, report = judge_crash(code, k, k, proc)
                    (result.faults if kind == "fault" else result.host_faults).append(report)
                else:
                    untouched = 0 if lines[-1][1] else untouched + 1
                k += 1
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
