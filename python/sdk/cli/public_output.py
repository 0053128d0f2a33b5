"""The stream that machine-readable output goes to.

While a Rich live display (a progress bar, a status spinner) runs with its
standard-output redirection, ``sys.stdout`` is a proxy that routes writes
through the console so that they interleave with the display. Envelopes
must reach the real standard output byte for byte, so they bypass any such
filter.
"""

import sys
from typing import TextIO


def unfiltered_stdout() -> TextIO:
    """Return the process's current standard output, unwrapped from filters.

    A filter is any stream object that names the stream it wraps in a
    ``rich_proxied_file`` attribute (Rich's own proxies do); the chain is
    followed to its end. When ``sys.stdout`` is ``None`` (no console
    attached), the interpreter's original ``sys.__stdout__`` is used.
    """
    stream = sys.stdout if sys.stdout is not None else sys.__stdout__
    seen = set()
    while id(stream) not in seen:
        seen.add(id(stream))
        inner = getattr(stream, "rich_proxied_file", None)
        if inner is None:
            break
        stream = inner
    return stream
