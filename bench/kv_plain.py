"""kv written on plain click, without sdk.cli.tool: the baseline of bench/bench_kv.py.

The commands' bodies are those of sdk.cli.kv; what is missing is the layer:
the root flag sets agent mode on the context, as a tool would do by hand, and
a command diverts the console for its own lifetime.
"""

import sys

import click

from sdk.cli.checker import BadInput, Verdict, open_input
from sdk.cli.console import console
from sdk.cli.jsonstream import json_texts
from sdk.cli.output import agent_mode_enabled, divert_console_to_stderr, emit_json

_stderr_console = None


def stderr_console():
    global _stderr_console
    if _stderr_console is None:
        from rich.console import Console

        _stderr_console = Console(stderr=True)
    return _stderr_console


@click.group()
@click.option("--agent", is_flag=True)
@click.pass_context
def cli(ctx, agent):
    ctx.ensure_object(dict)
    if agent:
        ctx.obj["AGENT_MODE"] = True


def wants_json(as_json):
    if as_json or agent_mode_enabled():
        divert_console_to_stderr()
        return True
    return False


def make_widget(number):
    return {"id": number, "name": f"widget-{number:03d}", "weight_g": 40 + (number * 37) % 25,
            "defective": number % 7 == 0}


@cli.command()
@click.option("--count", default=3, show_default=True, type=click.IntRange(0, 100_000))
@click.option("--strict", is_flag=True)
@click.option("--json", "as_json", is_flag=True)
def widgets(count, strict, as_json):
    as_json = wants_json(as_json)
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
        sys.exit(1)


@cli.command()
@click.argument("source", default="-", metavar="[FILE]")
@click.option("--json", "as_json", is_flag=True)
def check(source, as_json):
    as_json = wants_json(as_json)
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


def main():
    cli(prog_name="kv")
