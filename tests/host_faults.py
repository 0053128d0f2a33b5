"""Faults of the interpreter itself under exhausted memory, reproduced without the module.

Nothing here imports sdk.cli: every reproduction runs in a fresh child of the
running interpreter, through the C API by ctypes or through plain Python, so
what it finds is the interpreter's alone. The allocation-failure sweeps
(reliability.py) take their evidence from here.

    type_creation()          the allocation points at which PyType_FromSpec
                             returns NULL without setting an exception, and
                             where it crashes the interpreter, as (crashing
                             function, entry function) pairs
    setdefault_on_failed_resize()
                             what dict.setdefault does when growing the table fails
    share_crashes(name)      where the interpreter's share of a call path (its
                             json.dumps, its click context) crashes it alone
    crash_stack(code)        the C stack of a child at its crash, by gdb

Run as a script, it prints what this interpreter does.
"""

from __future__ import annotations

import ctypes
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

# A heap type of sixteen plain members and four getsets: filling its dict grows
# the table several times, as a type with many attributes does.
TYPE_SPEC = """
import ctypes, sys, _testcapi
api = ctypes.pythonapi

class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]

class Spec(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int), ("itemsize", ctypes.c_int),
                ("flags", ctypes.c_uint), ("slots", ctypes.POINTER(Slot))]

class Member(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_int), ("offset", ctypes.c_ssize_t),
                ("flags", ctypes.c_int), ("doc", ctypes.c_char_p)]

class GetSet(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("get", ctypes.c_void_p), ("set", ctypes.c_void_p),
                ("doc", ctypes.c_char_p), ("closure", ctypes.c_void_p)]

Py_tp_members, Py_tp_getset, Py_T_PYSSIZET, Py_READONLY = 72, 73, 19, 1
getter = ctypes.cast(api.PyObject_GenericGetDict, ctypes.c_void_p).value  # never called
members = (Member * 17)(*[Member(b"m%d" % i, Py_T_PYSSIZET, 16 + 8 * i, Py_READONLY) for i in range(16)])
getsets = (GetSet * 5)(*[GetSet(b"g%d" % i, getter) for i in range(4)])
slots = (Slot * 3)(Slot(Py_tp_members, ctypes.addressof(members)), Slot(Py_tp_getset, ctypes.addressof(getsets)))
spec = Spec(b"probe.Type", 16 + 8 * 16, 0, 0, slots)
api.PyType_FromSpec.restype = ctypes.c_void_p  # a NULL without an exception reads as None
api.PyType_FromSpec.argtypes = [ctypes.c_void_p]
api.Py_DecRef.argtypes = [ctypes.c_void_p]

def create(k):
    \"\"\"('type' | 'error' | 'silent'): PyType_FromSpec with its k-th allocation failed.\"\"\"
    _testcapi.set_nomemory(k, k + 1)
    try:
        try:
            made = api.PyType_FromSpec(ctypes.addressof(spec))
        except Exception:  # MemoryError, from the call or from ctypes around it
            return "error"
    finally:
        _testcapi.remove_mem_hooks()
    if made is None:
        return "silent"
    api.Py_DecRef(made)
    return "type"

def create_untouched():
    made = api.PyType_FromSpec(ctypes.addressof(spec))
    if made is not None:
        api.Py_DecRef(made)
"""

# Points beyond which PyType_FromSpec of TYPE_SPEC allocates nothing more.
TYPE_POINTS = 120


# Children hash strings alike and, as under gdb, place memory at the same
# addresses, so that a point that crashed once crashes the same way when it
# runs again under gdb.
CHILD_ENV = {**os.environ, "PYTHONHASHSEED": "0"}
ADDR_NO_RANDOMIZE = 0x0040000


def same_addresses():
    if sys.platform == "linux":
        ctypes.CDLL(None, use_errno=True).personality(ADDR_NO_RANDOMIZE)


def run_child(code, timeout=300):
    """The CompletedProcess of a child running `code` from a file, as crash_stack runs it."""
    with tempfile.NamedTemporaryFile("w", suffix=".py") as program:
        program.write(code)
        program.flush()
        return subprocess.run([sys.executable, program.name], capture_output=True, text=True, env=CHILD_ENV,
                              preexec_fn=same_addresses, timeout=timeout)


OUTSIDE = "outside PyType_FromSpec"

TYPE_SWEEP = """
for k in range({start}, {stop}):
    print("POINT", k, create(k), flush=True)
    create_untouched()  # a failure that corrupted the interpreter shows here
"""


@functools.cache
def type_creation():
    """PyType_FromSpec with its k-th allocation failed, for every k, in children.

    Returns (silent, crashes): the points at which it returns NULL and sets
    no exception, and the crashes as a set of (crashing function, entry
    function) signatures, located by gdb (a crash outside any call of
    PyType_FromSpec, or one met without gdb, is given as (OUTSIDE, k)). A
    crash ends its child; the next one goes on past that point.
    """
    silent, crashes, start = [], set(), 0
    while start < TYPE_POINTS:
        code = TYPE_SPEC + TYPE_SWEEP.format(start=start, stop=TYPE_POINTS)
        answer = crash_stack(code)
        if answer is None:
            proc = run_child(code)
            lines, frames, objects = proc.stdout.splitlines(), (None if proc.returncode == 0 else []), []
        else:
            lines, frames, objects = answer
        points = [line.split() for line in lines if line.startswith("POINT ")]
        silent += [int(k) for _, k, outcome in points if outcome == "silent"]
        if frames is None:
            break
        crashed = int(points[-1][1]) if points else start
        callers = {obj for obj in objects if "ffi" in os.path.basename(obj) or "_ctypes" in os.path.basename(obj)}
        crashes.add(signature(frames, callers) or (OUTSIDE, crashed))
        start = crashed + 1
    return silent, frozenset(crashes)


SETDEFAULT = """
import _testcapi, json
table = {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}  # full: a sixth key grows the table
_testcapi.set_nomemory(0, 1)  # the first allocation is the new table's
try:
    try:
        table.setdefault("f")
        error = None
    except BaseException as e:
        error = e
finally:
    _testcapi.remove_mem_hooks()
print(json.dumps([type(error).__name__, str(error), len(table), "f" in table]))
"""


@functools.cache
def setdefault_on_failed_resize():
    """[exception type name, message, len(), key present] after dict.setdefault could not grow its table.

    A sound interpreter raises MemoryError and leaves 5 entries; one that
    counts the entry it could not store says so here.
    """
    proc = run_child(SETDEFAULT)
    proc.check_returncode()
    return json.loads(proc.stdout.splitlines()[-1])


def miscounts_dicts():
    """Whether a failed allocation can leave a dict counting an entry it lacks.

    On such an interpreter the damage shows later and elsewhere: a lookup that
    misses a key that was set (type creation's KeyError for one of its
    members), a garbage collection that reads past the stored entries.
    """
    kind, _, length, present = setdefault_on_failed_resize()
    return kind != "MemoryError" and length == 6 and not present


# The interpreter's share of the call paths that run its Python code, done
# without the module: the json.dumps call that emit_json makes for such a
# document (the envelope around the data, indent, default=str), and the click
# context work of a diversion. Keyed by the path's name in paths.py.
ENVELOPE = '{{"schema_version": 1, "ok": True, "data": {data}, "errors": [], "warnings": []}}'
DEEP = "deep = []\nfor _ in range(100_000):\n    deep = [deep]\n"


def dumps_share(data, indent, setup=""):
    # json.dumps called from C, as emit_json calls it (a Python function
    # entered from C runs in a frame of its own, and fails differently), the
    # callable made before any allocation is failed.
    return (setup + f"call = functools.partial(json.dumps, indent={indent}, default=str)\n",
            "call(" + ENVELOPE.format(data=data) + ")")


INTERPRETER_SHARE = {
    "emit_json(default=str values)": dumps_share('{"p": pathlib.PurePosixPath("/x"), "s": {1}}', 2),
    "emit_json tuple key": dumps_share("{(1, 2): 3}", 2),
    "emit_json self-containing list": dumps_share("loop", 2, "loop = []\nloop.append(loop)\n"),
    "emit_json unusable indent": dumps_share("1", 1.5),
    "emit_json too deep": dumps_share("deep", None, DEEP),
    "emit_json too deep, indented": dumps_share("deep", 2, DEEP),
    "divert in a click context": ("command = click.Command('command')\n", """\
with click.Context(command, obj={"AGENT_MODE": True}):
    click.get_current_context(silent=True).call_on_close(int)"""),
}

SHARE_SWEEP = """
import _testcapi, click, functools, json, pathlib, sys
sys.path.insert(0, {here!r})
from faults import probe  # imports nothing of the module
{setup}
def work():
{work}

def main():
    k, untouched = {start}, 0
    while untouched < 3 and k < {stop}:
        print("POINT", k, flush=True)
        _testcapi.set_nomemory(k, k + 1)
        try:
            try:
                work()
            except BaseException:
                pass
            reached = not probe()
        finally:
            _testcapi.remove_mem_hooks()
        untouched = 0 if reached else untouched + 1
        k += 1

main()
"""


@functools.cache
def share_crashes(name, stop=50_000):
    """The first point at which the interpreter's share of path `name`, done
    without the module under every failed allocation in turn, crashes the
    interpreter; None when it survives all, or when the path has no share here."""
    if name not in INTERPRETER_SHARE:
        return None
    setup, work = INTERPRETER_SHARE[name]
    start = 0
    while True:
        code = SHARE_SWEEP.format(here=os.path.dirname(os.path.abspath(__file__)), setup=setup,
                                  work=textwrap.indent(work, "    "), start=start, stop=stop)
        try:
            proc = run_child(code, timeout=600)
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout or ""
            reached = [int(line.split()[1]) for line in out.splitlines() if line.startswith("POINT ")]
            start = (reached[-1] if reached else start) + 1  # a long sweep: go on where it stopped
            continue
        if proc.returncode == 0:
            return None
        reached = [int(line.split()[1]) for line in proc.stdout.splitlines() if line.startswith("POINT ")]
        return reached[-1] if reached else start


# gdb, run in batch mode: at a crash, every frame of the crashing thread as
# [function or pc, shared object], innermost first, and the loaded objects.
GDB_REPORT = """
import gdb, json
try:
    frame = gdb.newest_frame()
except gdb.error:
    frame = None  # the child exited
frames = []
while frame is not None:
    pc = frame.pc()
    frames.append([frame.name() or hex(pc), os.path.realpath(gdb.solib_name(pc) or gdb.current_progspace().filename)])
    frame = frame.older()
print("CRASH-STACK " + json.dumps(frames if frames else None))
print("CRASH-OBJECTS " + json.dumps([os.path.realpath(o.filename) for o in gdb.objfiles() if o.filename]))
"""


def find_gdb():
    return os.environ.get("GDB") or shutil.which("gdb") or (os.access("/usr/bin/gdb", os.X_OK) and "/usr/bin/gdb")


def crash_stack(code, timeout=600):
    """(stdout lines, frames, loaded objects) of a child running `code` under gdb.

    frames is None when the child did not crash; the whole answer is None
    without gdb.
    """
    gdb = find_gdb()
    if not gdb:
        return None
    script = "python\nimport os\n" + textwrap.dedent(GDB_REPORT) + "end\n"
    commands = ["set pagination off", "set confirm off", "set startup-with-shell off",
                # gdb's own additions to the environment would shift the child's allocations
                "unset environment LINES", "unset environment COLUMNS"]
    # A preloaded library (the sanitizer runtime) is the child's, not gdb's.
    gdb_env = dict(CHILD_ENV)
    if preload := gdb_env.pop("LD_PRELOAD", None):
        commands.append(f"set environment LD_PRELOAD={preload}")
    commands.append("run")
    # Both by file: gdb would requote a program given as an argument.
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as report, \
            tempfile.NamedTemporaryFile("w", suffix=".py") as program:
        report.write(script)
        report.flush()
        program.write(code)
        program.flush()
        args = [gdb, "-nx", "-q", "-batch"]
        for command in commands:
            args += ["-ex", command]
        proc = subprocess.run(args + ["-x", report.name, "--args", sys.executable, program.name],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, env=gdb_env, timeout=timeout)
    frames, objects, lines = None, [], []
    for line in proc.stdout.splitlines():
        if line.startswith("CRASH-STACK "):
            frames = json.loads(line[len("CRASH-STACK "):])
        elif line.startswith("CRASH-OBJECTS "):
            objects = json.loads(line[len("CRASH-OBJECTS "):])
        else:
            lines.append(line)
    return lines, frames, objects


def signature(frames, caller_objects):
    """(crashing function, entry function): the innermost frame, and the outermost
    one of the interpreter's below the first frame in one of `caller_objects`."""
    for i, (name, obj) in enumerate(frames):
        if obj in caller_objects:
            return (frames[0][0], frames[i - 1][0]) if i else None
    return None


def main():
    print(sys.version)
    silent, crashes = type_creation()
    print(f"PyType_FromSpec returns NULL with no exception set at allocation point(s): {silent or 'none'}")
    kind, message, length, present = setdefault_on_failed_resize()
    print(f"dict.setdefault on a full table whose growth fails: {kind}: {message!r}; "
          f"len() {length}, new key present: {present}")
    for name in INTERPRETER_SHARE:
        k = share_crashes(name)
        print(f"{name}, without the module: " + ("survives every failed allocation" if k is None
                                                  else f"crashes the interpreter at point {k}"))
    for crash, entry in sorted(crashes, key=str):
        if crash == OUTSIDE:
            print(f"after point {entry}, the interpreter crashes outside PyType_FromSpec (or gdb is missing)")
        else:
            print(f"PyType_FromSpec crashes under a failed allocation: in {crash}, entered by {entry}")
    if not crashes:
        print("PyType_FromSpec survives every failed allocation")


if __name__ == "__main__":
    main()
