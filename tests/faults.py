"""Judging a call whose k-th allocation was made to fail. Imports nothing of the module."""

from support import FUNCTION_NAMES


def chain_of(error):
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


# How the interpreter names a callable of the module that returned NULL
# without an error, or a result with one: its functions, and its exec step.
OUR_CALLABLES = tuple(
    f"<function {name} at "
    for name in (*FUNCTION_NAMES, "divert_console_to_stderr.<locals>.<lambda>")
) + ("execution of module sdk.cli.output ",)


def judge(k, error, normal, reached):
    """('fault' or 'host', description) for a wrong outcome of a call whose k-th allocation failed, or None.

    `normal` is the exception type the call raises without faults (None when it
    returns); `reached` tells whether the call got as far as the failing
    allocation. A SystemError that does not name one of the module's callables
    comes from the interpreter's own handling of exhausted memory (a frame
    popped under a failed allocation loses its exception: CPython's frame.c,
    take_ownership) and is the host's.
    """
    for e in chain_of(error):
        if isinstance(e, SystemError):
            ours = any(name in str(e) for name in OUR_CALLABLES)
            return ("fault" if ours else "host"), f"k={k}: {e!r}"
    as_normal = error is None if normal is None else isinstance(error, normal)
    if not reached:
        return None if as_normal else ("fault", f"k={k}: untouched call gave {error!r}")
    if as_normal or isinstance(error, MemoryError):
        return None
    return "fault", f"k={k}: {error!r}"


def probe():
    """Run right after a call whose k-th allocation was made to fail, with the
    failure still armed: True when the failing allocation was still ahead, that
    is, when the call never reached it."""
    try:
        for _ in range(100000):
            object()
    except MemoryError:
        return True
    return False
