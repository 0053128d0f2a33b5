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

from sdk.cli.checker import BadInput, Verdict, open_input
from sdk.cli.console import console
from sdk.cli.jsonstream import json_texts
from sdk.cli.output import emit_json
from sdk.cli.tool import EXIT_FAILED, OutputError, Tool, envelope_requested, stderr_console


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
