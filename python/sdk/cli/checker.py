"""What kv check finds in a stream of JSON texts: each judged as an envelope, and counted."""

from __future__ import annotations

import sys

from sdk.cli.jsonstream import PAUSE, NotJSON
from sdk.cli.output import is_envelope

LISTED = 10  # bad documents named one by one in an agent's verdict


class BadInput(Exception):
    """Input that cannot be read; the message says why."""


def printable(name: str) -> str:
    """A file name fit for a one-line message: control characters escaped."""
    return name if name.isprintable() else name.encode("unicode_escape").decode("ascii")


def open_input(source: str):
    """(read, close) for FILE, or standard input for "-"."""
    if source == "-":
        if sys.stdin is None:
            raise BadInput("cannot read: standard input is closed")
        buffer = getattr(sys.stdin, "buffer", None)
        if buffer is None:  # a text stream without bytes beneath it
            return (lambda n: sys.stdin.read(n).encode("utf-8", "surrogateescape")), None
        return getattr(buffer, "read1", buffer.read), None
    try:
        f = open(source, "rb", buffering=0)
    except OSError as e:
        raise BadInput(f"cannot read: {e.strerror or e}") from None
    return f.read, f.close


class Verdict:
    """What kv check found, counted as the texts arrive."""

    def __init__(self, name: str):
        self.name = name
        self.shown = printable(name)
        self.documents = self.good = self.not_ok = 0
        self.bad: list[dict] = []  # the first LISTED bad documents
        self.bad_count = 0
        self.not_json = False
        self.unreadable: str | None = None

    def add_bad(self, line: int, value) -> str:
        """Counts a bad document; returns its one-line message, without the file's name."""
        self.bad_count += 1
        if type(value) is NotJSON:
            self.not_json = True
            entry = {"line": line, "column": value.column, "reason": value.reason}
            message = f"line {line}, column {value.column}: {value.reason}"
        else:
            entry = {"line": line, "reason": "not a well-formed envelope"}
            message = f"line {line}: not a well-formed envelope"
        if len(self.bad) < LISTED:
            self.bad.append(entry)
        return message

    def count(self, texts) -> None:
        """Agent mode: count, print nothing."""
        good = not_ok = 0
        try:
            for line, value in texts:
                if is_envelope(value):
                    good += 1
                    if value["ok"] is False:
                        not_ok += 1
                elif value is not PAUSE:
                    self.add_bad(line, value)
        finally:
            self.good += good
            self.not_ok += not_ok
            self.documents = self.good + self.bad_count

    def show(self, texts, out, err) -> None:
        """Human mode: a line per document on `out` as the input arrives, texts that are not JSON on `err`."""
        lines: list[str] = []
        append = lines.append
        head = f"{self.shown}: line "
        good_ok, good_failed = ": a well-formed envelope (ok)\n", ": a well-formed envelope (not ok)\n"
        good = not_ok = 0
        try:
            for line, value in texts:
                if is_envelope(value):
                    good += 1
                    if value["ok"] is False:
                        not_ok += 1
                        append(f"{head}{line}{good_failed}")
                    else:
                        append(f"{head}{line}{good_ok}")
                    continue
                if lines:
                    out.write("".join(lines))
                    lines.clear()
                if value is PAUSE:
                    out.flush()
                elif type(value) is NotJSON:
                    out.flush()  # keeps the order of the two streams in a terminal
                    err.write(f"kv check: {self.shown}: {self.add_bad(line, value)}\n")
                else:
                    self.add_bad(line, value)
                    append(f"{head}{line}: not a well-formed envelope\n")
        finally:
            if lines:
                out.write("".join(lines))
            self.good += good
            self.not_ok += not_ok
            self.documents = self.good + self.bad_count

    @property
    def status(self) -> int:
        """0 when every text is an envelope, 1 when some JSON text is not, 2 when the input
        cannot be used: a text that is not JSON, no text at all, or a failed read."""
        if self.unreadable is not None or self.not_json or not self.documents:
            return 2
        return 1 if self.bad_count else 0

    def messages(self) -> list[str]:
        if self.unreadable is not None:
            head = [self.unreadable]
        elif not self.documents:
            head = ["empty input: expected one or more JSON texts"]
        else:
            head = []
        listed = [
            f"line {b['line']}, column {b['column']}: {b['reason']}" if "column" in b else f"line {b['line']}: {b['reason']}"
            for b in self.bad
        ]
        more = [f"{self.bad_count - len(self.bad)} more bad document(s)"] if self.bad_count > len(self.bad) else []
        return [f"{self.shown}: {m}" for m in head + listed + more]

    def data(self) -> dict:
        return {
            "source": self.name, "documents": self.documents, "good": self.good, "bad": self.bad_count,
            "not_ok": self.not_ok, "first_bad": self.bad,
        }
