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
