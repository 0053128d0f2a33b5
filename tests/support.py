"""What the tests share: the one exception they raise, the five functions' names, the traceback lines by name.

Imports nothing of the module, so that child interpreters can use it before loading it.
"""

import pathlib
import re
import types


class Boom(Exception):
    """The exception a test's own code raises, to be told from any the module or the interpreter raises."""


FUNCTION_NAMES = ("make_envelope", "emit_json", "agent_mode_enabled", "divert_console_to_stderr", "is_envelope")

LINES_TABLE = pathlib.Path(__file__).resolve().parent.parent / "src" / "lines.def"


def read_lines(path=LINES_TABLE):
    """The module's table of traceback lines, name to line: the same file the C++ includes."""
    entries = re.findall(r'^SDK_LINE\((\w+),\s*(\d+),\s*"', path.read_text(), flags=re.MULTILINE)
    return types.SimpleNamespace(**{name: int(number) for name, number in entries})


LINE = read_lines()


# A child interpreter's sweep of emit_json across a recursion limit. Run after
# `io`, `json` and `sys` are imported and the module is bound to `m`; `cases`
# is a list of (recursion limit, "python_frames" or "calls_from_c", depth of
# nested lists, indent). For each case it finds the first depth of calls
# where emit_json through dumps no longer writes, and prints, for the twelve
# depths around it, what emit_json gives and what it gives through dumps.
LIMIT_SWEEPS = """
import sdk.cli.public_output as public_output
public_output.unfiltered_stdout = io.StringIO
separator = json.JSONEncoder.item_separator
def emit(data, indent, through_dumps):
    # An equal separator that is another object: the guard declines, and
    # emit_json calls dumps as it always does.
    json.JSONEncoder.item_separator = "".join(separator) if through_dumps else separator
    try:
        m.emit_json(data, indent=indent)
        return "written"
    except RecursionError:
        return "RecursionError"
    finally:
        json.JSONEncoder.item_separator = separator
def python_frames(levels, call):
    try:
        return python_frames(levels - 1, call) if levels else call()
    except RecursionError:  # too deep to get to emit_json at all
        return "too deep"
def calls_from_c(levels, call):
    # Each level is a Python call made from C, which spends C recursion.
    try:
        return next(map(lambda _: calls_from_c(levels - 1, call), [None])) if levels else call()
    except RecursionError:
        return "too deep"
def sweep(down, data, indent):
    low, high = 0, 1
    while down(high, lambda: emit(data, indent, True)) == "written":
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if down(middle, lambda: emit(data, indent, True)) == "written" else (low, middle)
    return [[down(levels, lambda: emit(data, indent, through_dumps)) for through_dumps in (False, True)]
            for levels in range(high - 6, high + 6)]
def nested(depth):
    data = []
    for _ in range(depth):
        data = [data]
    return data
outcomes = {{}}
for limit, down, depth, indent in {cases!r}:
    sys.setrecursionlimit(limit)
    outcomes[f"{{down}}, {{depth}} levels, indent={{indent}}"] = sweep(globals()[down], nested(depth), indent)
print(json.dumps(outcomes))
"""


def assert_sweeps_agree(outcomes):
    """Each of LIMIT_SWEEPS' cases writes the document natively exactly where dumps writes it, and crosses the limit."""
    for case, sweep in outcomes.items():
        written = [(ours == "written", theirs == "written") for ours, theirs in sweep]
        assert [ours for ours, _ in written] == [theirs for _, theirs in written], case
        assert {True, False} == {theirs for _, theirs in written}, case  # the sweep crosses the limit
