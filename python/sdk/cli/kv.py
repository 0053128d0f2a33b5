"""kv: a small Kestavon command-line tool built on sdk.cli.output and sdk.cli.tool.

It shows the whole road of a command that speaks to people and to agents:

    kv widgets --count 5             # a table on stdout, progress on stderr
    kv --agent widgets --count 5     # prose on stderr, one envelope on stdout
    KV_AGENT=1 kv widgets            # the same, for an agent that cannot change the command line
    kv --agent widgets | kv check    # an agent validating what it got
"""

from __future__ import annotations

import sys

import click

from sdk.cli.console import console
from sdk.cli.jsonstream import PAUSE, NotJSON, json_texts
from sdk.cli.output import emit_json, is_envelope
from sdk.cli.tool import EXIT_FAILED, EXIT_USAGE, OutputError, Tool, envelope_requested, stderr_console


@click.group(cls=Tool, agent_envvar="KV_AGENT", version_package="kestavon-cli-output")
def cli() -> None:
    """The Kestavon command-line tool (example commands).

    With --agent (or KV_AGENT=1) every command prints its prose on standard
    error and exactly one JSON envelope on standard output. Exit status: 0
    success, 1 the command failed, 2 usage error, 70 internal error, 74
    standard output could not be written, 130 interrupted.
    """


# ---------------------------------------------------------------------------
# kv widgets


def make_widget(number: int) -> dict:
    # Every seventh widget comes out of the press bent.
    return {
        "id": number,
        "name": f"widget-{number:03d}",
        "weight_g": 40 + (number * 37) % 25,
        "defective": number % 7 == 0,
    }


@cli.command()
@click.option("--count", default=3, show_default=True, type=click.IntRange(0, 100_000), help="Widgets to make.")
@click.option("--strict", is_flag=True, help="A defective widget fails the command instead of warning.")
@click.option("--json", "as_json", is_flag=True, help="Emit the result as a JSON envelope.")
def widgets(count: int, strict: bool, as_json: bool) -> None:
    """Make COUNT widgets and inspect each one."""
    as_json = envelope_requested(as_json)
    prose = stderr_console()
    made = []
    for number in range(1, count + 1):
        prose.print(f"[dim]pressing[/] widget {number}/{count}")
        made.append(make_widget(number))
    defects = [f"{w['name']} is defective" for w in made if w["defective"]]
    prose.print(f"[bold]{len(made)}[/] widgets made, {len(defects)} defective")
    ok = not (strict and defects)
    errors, warnings = (defects, []) if strict else ([], defects)
    if count == 0:
        warnings.append("no widgets were requested")

    if as_json:
        emit_json({"widgets": made, "count": len(made)}, ok=ok, errors=errors, warnings=warnings)
    else:
        from rich.table import Table

        table = Table("id", "name", "weight (g)", "state")
        for w in made:
            table.add_row(str(w["id"]), w["name"], str(w["weight_g"]), "defective" if w["defective"] else "good")
        console.print(table)
        for message in errors:
            prose.print(f"[red]error:[/] {message}")
        for message in warnings:
            prose.print(f"[yellow]warning:[/] {message}")
    if not ok:
        sys.exit(EXIT_FAILED)  # ok mirrors the exit status


# ---------------------------------------------------------------------------
# kv check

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
        if self.unreadable is not None or self.not_json or not self.documents:
            return EXIT_USAGE
        return EXIT_FAILED if self.bad_count else 0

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


@cli.command()
@click.argument("source", default="-", metavar="[FILE]")
@click.option("--json", "as_json", is_flag=True, help="Report as a JSON envelope.")
def check(source: str, as_json: bool) -> None:
    """Tell whether each JSON text in FILE (default: standard input) is a well-formed envelope.

    The input is a stream of JSON texts: one a line, or back to back with any
    whitespace between (pretty-printed ones too). Each is judged as it
    arrives. Exit status 0 when every text is an envelope, 1 when some is
    not, 2 when some text is not JSON or the input cannot be read.
    """
    as_json = envelope_requested(as_json)
    verdict = Verdict("<stdin>" if source == "-" else source)
    try:
        read, close = open_input(source)
        try:
            if as_json:
                verdict.count(json_texts(read))
            else:
                verdict.show(json_texts(read), sys.stdout, sys.stderr)
        finally:
            if close is not None:
                close()
    except BadInput as e:
        verdict.unreadable = str(e)
    except OSError as e:
        if isinstance(e, OutputError):
            raise
        verdict.unreadable = f"cannot read: {e.strerror or e}"

    status = verdict.status
    if as_json:
        emit_json(verdict.data(), ok=status == 0, errors=verdict.messages())
    else:
        if verdict.unreadable is not None or not verdict.documents:
            click.echo(f"kv check: {verdict.messages()[0]}", err=True)
        if verdict.documents:
            sys.stdout.write(f"{verdict.good} of {verdict.documents} document(s) are well-formed envelopes\n")
    if status:
        sys.exit(status)


def main() -> None:
    cli(prog_name="kv")


if __name__ == "__main__":
    main()
