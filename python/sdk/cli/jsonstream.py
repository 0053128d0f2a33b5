"""The JSON texts of a byte stream, parsed as they arrive.

A stream of JSON texts is what a shell pipeline of JSON tools produces: one
text a line (JSON Lines), or texts back to back with any whitespace between,
pretty-printed ones included. :func:`json_texts` reads such a stream in pieces
that end at a line end, so that memory holds one piece and the text being
parsed, never the whole stream.
"""

from __future__ import annotations

import json
import re

_WHITESPACE = re.compile(r"[ \t\n\r]*").match
# After a text that is not JSON, reading starts again at the next line that can
# begin one: not indented, and not the closing bracket of a pretty-printed text.
_RESTART = re.compile(r"\n(?=[^ \t\r\n\]}])").search
_UNDECODABLE = re.compile("[\udc80-\udcff]").search  # bytes that were not UTF-8, escaped
_BOM = b"\xef\xbb\xbf"
_scan = json.JSONDecoder().scan_once

CHUNK = 1 << 20


class NotJSON:
    """A text that is not JSON: where the parser stopped, and why."""

    __slots__ = ("line", "column", "reason")

    def __init__(self, line: int, column: int, reason: str):
        self.line, self.column, self.reason = line, column, reason

    def __repr__(self):
        return f"NotJSON(line={self.line}, column={self.column}, reason={self.reason!r})"


PAUSE = object()
"""Yielded as ``(0, PAUSE)`` when what has been read so far has been judged."""


def json_texts(read, size: int = CHUNK):
    """Yield ``(line, value)`` for each JSON text of the stream, in order.

    ``read(n)`` returns at most ``n`` bytes, ``b""`` at the end (a raw file's
    ``read``, a buffered one's ``read1``: each piece is parsed as soon as it
    has arrived). ``line`` is where the text starts. A text that is not JSON
    gives a :class:`NotJSON` as its value, and reading goes on at the next
    line that can start a text. A UTF-8 byte order mark at the start is
    skipped. Errors of ``read`` propagate.
    """
    scan, whitespace, restart = _scan, _WHITESPACE, _RESTART
    carry = bytearray()  # the start of a line whose end has not arrived
    text = ""  # text not judged yet, from the start of a line
    resume = 0  # where in `text` judging goes on
    line = 1  # the line on which `text` starts
    dirty = False  # `text` holds bytes that were not UTF-8
    first = True
    skipping = False  # after a text that is not JSON, until a line that can start one
    eof = False
    while not eof:
        chunk = read(size)
        if len(text) > size:
            # A long unfinished text: read as much again before parsing it anew,
            # so that its parsing costs a few times its length, not its square.
            parts, got = [chunk], len(chunk)
            while chunk and got < len(text):
                chunk = read(size)
                parts.append(chunk)
                got += len(chunk)
            chunk = b"".join(parts)
        if not chunk:
            eof = True
            data = bytes(carry)
        else:
            cut = chunk.rfind(b"\n") + 1
            if not cut:
                carry += chunk
                continue
            data = bytes(carry) + chunk[:cut] if carry else chunk[:cut]
            carry[:] = chunk[cut:]
        if first:
            first = False
            if data.startswith(_BOM):
                data = data[3:]
        try:
            new = data.decode("utf-8")
        except UnicodeDecodeError:
            new = data.decode("utf-8", "surrogateescape")
            dirty = True
        text = text + new if text else new
        n = len(text)
        pos = last = resume  # `line` is the line of position `last`
        if skipping and n:
            if text[0] in " \t\r\n]}":
                found = restart(text)
                pos = found.end() if found else n
            skipping = pos == n
        while True:
            pos = whitespace(text, pos).end()
            if pos == n:
                break
            line += text.count("\n", last, pos)
            last = pos
            try:
                value, end = scan(text, pos)
            except StopIteration as e:
                where, reason = e.value, "Expecting value"
            except json.JSONDecodeError as e:
                where, reason = e.pos, e.msg
            except RecursionError:
                where, reason = pos, "nested too deeply"
            else:
                bad = _UNDECODABLE(text, pos, end) if dirty else None
                if bad is None:
                    yield line, value
                else:  # JSON, once the bytes that were not UTF-8 are escaped
                    where = bad.start()
                    yield _not_json(text, line, pos, where, "not UTF-8 text")
                pos = end
                continue
            if where >= n and not eof:
                break  # the text goes on in what has not been read yet
            bad = _UNDECODABLE(text, pos, where + 1) if dirty else None
            if bad is not None:
                yield _not_json(text, line, pos, bad.start(), "not UTF-8 text")
            elif where >= n:
                yield _not_json(text, line, pos, pos, "not JSON (the input ends inside it)")
            else:
                yield _not_json(text, line, pos, where, f"not JSON ({reason})")
            found = restart(text, pos)
            if found is None:
                skipping = True
                pos = n
                break
            pos = found.end()
        if pos >= n:
            line += text.count("\n", last, n)
            text = ""
            resume = 0
            dirty = False
        else:  # kept from the start of its line, for the columns
            start = text.rfind("\n", 0, pos) + 1
            line += text.count("\n", last, start)
            text = text[start:]
            resume = pos - start
        yield 0, PAUSE


def _not_json(text: str, line: int, pos: int, where: int, reason: str):
    # `line` is the line of `pos`; `text` starts at the start of a line.
    line += text.count("\n", pos, where)
    bad = NotJSON(line, where - text.rfind("\n", 0, where), reason)
    return line, bad
