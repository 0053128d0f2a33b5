"""kv: a small Kestavon command-line tool built on sdk.cli.output.

It shows the whole road of a command that speaks to people and to agents:

    kv widgets --count 5             # prose and a table, for a person
    kv --agent widgets --count 5     # prose on stderr, one envelope on stdout
    kv --agent widgets | kv check    # an agent validating what it got
"""

from __future__ import annotations

import json
import sys
from dataclasses import dataclass

import click
from rich.markup import escape
from rich.table import Table

from sdk.cli.console import console
from sdk.cli.output import agent_mode_enabled, divert_console_to_stderr, emit_json, is_envelope

# Exit statuses: 0 success, 1 a negative result, 2 unusable input (as click's usage errors).
EXIT_FAILED = 1
EXIT_BAD_INPUT = 2


@click.group()
@click.option("--agent", is_flag=True, help="Agent-facing output: every command emits one JSON envelope.")
@click.pass_context
def cli(ctx: click.Context, agent: bool) -> None:
    """The Kestavon command-line tool (example commands)."""
    ctx.ensure_object(dict)
    if agent:
        ctx.obj["AGENT_MODE"] = True


def wants_json(as_json: bool) -> bool:
    """--json, or agent mode; either way standard output is left to the envelope."""
    if as_json or agent_mode_enabled():
        divert_console_to_stderr()
        return True
    return False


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
    as_json = wants_json(as_json)
    made = []
    for number in range(1, count + 1):
        console.print(f"[dim]pressing[/] widget {number}/{count}")
        made.append(make_widget(number))
    defects = [f"{w['name']} is defective" for w in made if w["defective"]]
    console.print(f"[bold]{len(made)}[/] widgets made, {len(defects)} defective")
    ok = not (strict and defects)
    errors, warnings = (defects, []) if strict else ([], defects)
    if count == 0:
        warnings.append("no widgets were requested")

    if as_json:
        emit_json({"widgets": made, "count": len(made)}, ok=ok, errors=errors, warnings=warnings)
    else:
        table = Table("id", "name", "weight (g)", "state")
        for w in made:
            table.add_row(str(w["id"]), w["name"], str(w["weight_g"]), "defective" if w["defective"] else "good")
        console.print(table)
        for message in errors:
            console.print(f"[red]error:[/] {message}")
        for message in warnings:
            console.print(f"[yellow]warning:[/] {message}")
    if not ok:
        sys.exit(EXIT_FAILED)  # ok mirrors the exit status; the context still closes


# ---------------------------------------------------------------------------
# kv check


class BadInput(Exception):
    """Input that cannot be checked; the message names where and why."""


@dataclass
class Document:
    line: int
    value: object


def parse_documents(text: str) -> list[Document]:
    """One JSON document, or JSON Lines (one document a line)."""
    if not text.strip():
        raise BadInput("empty input: expected a JSON document or JSON Lines")
    try:
        value = json.loads(text)
    except json.JSONDecodeError as whole:
        lines = [(n, line) for n, line in enumerate(text.splitlines(), 1) if line.strip()]
        try:
            first = json.loads(lines[0][1])
        except json.JSONDecodeError:
            # Not JSON Lines either: one document, broken where the parser stopped.
            raise BadInput(f"line {whole.lineno}: not JSON ({whole.msg}, column {whole.colno})") from None
        documents = [Document(lines[0][0], first)]
        for number, line in lines[1:]:
            try:
                documents.append(Document(number, json.loads(line)))
            except json.JSONDecodeError as e:
                raise BadInput(f"line {number}: not JSON ({e.msg}, column {e.colno})") from None
        return documents
    first_line = next(n for n, line in enumerate(text.splitlines(), 1) if line.strip())
    return [Document(first_line, value)]


def read_input(source: str) -> str:
    try:
        if source == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(source, "rb") as f:
                data = f.read()
    except OSError as e:
        raise BadInput(f"cannot read {source}: {e.strerror or e}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data[: e.start].count(b"\n") + 1
        raise BadInput(f"line {line}: not UTF-8 text") from None


@cli.command()
@click.argument("source", default="-", metavar="[FILE]")
@click.option("--json", "as_json", is_flag=True, help="Report as a JSON envelope.")
def check(source: str, as_json: bool) -> None:
    """Tell whether each JSON document in FILE (default: standard input) is a well-formed envelope.

    Exit status 0 when every document is an envelope, 1 when some is not,
    2 when the input cannot be read or parsed.
    """
    as_json = wants_json(as_json)
    name = "<stdin>" if source == "-" else source
    shown = escape(name)  # a file name is text, not markup
    try:
        documents = parse_documents(read_input(source))
    except BadInput as e:
        if as_json:
            emit_json({"source": name, "documents": []}, ok=False, errors=[f"{name}: {e}"])
        else:
            click.echo(f"kv check: {name}: {e}", err=True)
        sys.exit(EXIT_BAD_INPUT)

    report = []
    for doc in documents:
        good = is_envelope(doc.value)
        report.append({"line": doc.line, "envelope": good, "ok": doc.value["ok"] if good else None})
    failures = [f"{name}: line {r['line']}: not a well-formed envelope" for r in report if not r["envelope"]]

    if as_json:
        emit_json({"source": name, "documents": report}, ok=not failures, errors=failures)
    else:
        for r in report:
            if r["envelope"]:
                state = "ok" if r["ok"] else "not ok"
                console.print(f"{shown}: line {r['line']}: a well-formed envelope ({state})", soft_wrap=True)
            else:
                console.print(f"{shown}: line {r['line']}: [red]not a well-formed envelope[/]", soft_wrap=True)
        good = len(report) - len(failures)
        console.print(f"{good} of {len(report)} document(s) are well-formed envelopes")
    if failures:
        sys.exit(EXIT_FAILED)


def main() -> None:
    cli(prog_name="kv")


if __name__ == "__main__":
    main()
