"""Every call path: does what it documents, leaks nothing, survives every failed allocation."""

import pytest

from paths import PATHS, outcome
from reliability import leak, sweep, sweep_import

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
