"""Every call path: does what it documents, leaks nothing, survives every failed allocation."""

import pathlib
from types import SimpleNamespace

import pytest

import host_faults
from faults import judge
from paths import PATHS, outcome
from reliability import judge_crash, leak, sweep, sweep_import

HERE = pathlib.Path(__file__).parent

IDS = [path.name for path in PATHS]

# Warm caches and free lists settle within a few blocks; a leak of one block
# a call shows as a few hundred.
BLOCK_TOLERANCE = 8
BYTE_TOLERANCE = 4096
CALLS = 300


@pytest.mark.parametrize("path", PATHS, ids=IDS)
def test_path_does_what_it_documents(path):
    kind, raised = outcome(path)
    assert raised is path.raises or (raised and path.raises and issubclass(raised, path.raises))


@pytest.mark.parametrize("path", PATHS, ids=IDS)
def test_no_leak(path):
    result = leak(path, CALLS // 10 if path.heavy else CALLS)
    assert result.blocks <= BLOCK_TOLERANCE, result
    assert result.traced_bytes <= BYTE_TOLERANCE, result
    assert result.refcounts == {}, result


# The heavy paths are swept by scripts/reliability; here every other one is.
SWEPT = [path for path in PATHS if not path.heavy]


@pytest.mark.parametrize("path", SWEPT, ids=[path.name for path in SWEPT])
def test_every_failed_allocation_ends_in_the_result_or_memory_error(path):
    result = sweep(path.name)
    assert result.faults == [], result
    # A path that allocates at all must have met the failure as MemoryError.
    assert result.points == 0 or result.memory_errors > 0, result


def test_every_failed_allocation_of_the_import():
    result = sweep_import()
    assert result.faults == [], result
    assert result.memory_errors > 0, result


# ---------------------------------------------------------------------------
# How the sweeps judge what went wrong


@pytest.mark.parametrize(
    "error, verdict",
    [
        (SystemError("execution of module sdk.cli.output failed without setting an exception"), "fault"),
        (SystemError("<function emit_json at 0x1> returned a result with an exception set"), "fault"),
        (SystemError("<function zipimporter.__init__ at 0x1> returned NULL without setting an exception"), "host"),
        (MemoryError(), None),
    ],
)
def test_a_failed_point_is_judged_by_the_callable_that_failed(error, verdict):
    judged = judge(7, error, None, True)
    assert (judged and judged[0]) == verdict


CRASH = "import ctypes; ctypes.string_at(0)\n"  # reads address 0


@pytest.mark.skipif(host_faults.find_gdb() is None, reason="gdb locates the crashes")
@pytest.mark.parametrize(
    "code, verdict, says",
    [
        (CRASH, "host", "before the module's library was loaded"),
        ("import sdk.cli.output\n" + CRASH, "fault", "child died"),
        # inside a call of the module, at a place no reproduction knows
        ("import functools, sdk.cli.output as m\n"
         "from paths import stream, c_stream\n"
         "crash = lambda text: __import__('ctypes').string_at(0)\n"
         "with stream(c_stream(write=crash)):\n"
         "    m.emit_json(1)\n", "fault", "output.cpython"),
    ],
    ids=["before loading", "module loaded, not called", "inside emit_json"],
)
def test_a_crash_is_the_interpreters_only_on_evidence(code, verdict, says):
    code = f"import sys; sys.path.insert(0, {str(HERE)!r})\n" + code
    proc = host_faults.run_child(code)
    assert proc.returncode < 0
    kind, report = judge_crash(code, 0, 0, SimpleNamespace(returncode=proc.returncode, stderr=proc.stderr))
    assert kind == verdict and says in report, report
