"""A tool on sdk.cli.tool whose one command ends in any of the ways a command can end.

    python tests/sample_tool.py [--agent] end ENDING [--json]

Used by the tests through click's runner and as a real process.
"""

import sys

import click

from sdk.cli.console import console
from sdk.cli.output import emit_json
from sdk.cli.tool import Tool, envelope_requested, stderr_console


def result(as_json, ok=True, errors=None):
    if as_json:
        emit_json({"ending": "result"}, ok=ok, errors=errors)
    else:
        click.echo("the result")


def wait(as_json):
    # Blocks until standard input ends, so that a test can act while the command runs.
    stderr_console().print("waiting")
    sys.stderr.flush()
    sys.stdin.read()
    result(as_json)


def swallow(as_json):
    # A command that hides a failed write: the run must not report success all the same.
    try:
        print("x" * 100_000, flush=True)
    except OSError:
        pass


def chatty(as_json):
    print("a stray print")
    click.echo("a stray echo")
    result(as_json)


def twice(as_json):
    result(as_json)
    result(as_json)


def emit_then(error):
    def ending(as_json):
        result(as_json)
        raise error

    return ending


def exit_with(code):
    def ending(as_json):
        sys.exit(code)

    return ending


def raise_(error):
    def ending(as_json):
        raise error

    return ending


def report_then_exit(ok, code):
    def ending(as_json):
        result(as_json, ok=ok, errors=None if ok else ["it failed"])
        sys.exit(code)

    return ending


ENDINGS = {
    "result": result,
    "return": lambda as_json: None,
    "fail": report_then_exit(False, 1),
    "exit-0": exit_with(0),
    "exit-1": exit_with(1),
    "exit-2": exit_with(2),
    "exit-3": exit_with(3),
    "exit-text": exit_with("out of widgets"),
    "click-error": raise_(click.ClickException("no widgets left")),
    "bad-parameter": raise_(click.BadParameter("must be round")),
    "abort": raise_(click.Abort()),
    "interrupt": raise_(KeyboardInterrupt()),
    "eof": raise_(EOFError()),
    "crash": raise_(ZeroDivisionError("division by zero")),
    "crash-multiline": raise_(ValueError("first line\nsecond line")),
    "result-then-crash": emit_then(RuntimeError("after the result")),
    "result-then-interrupt": emit_then(KeyboardInterrupt()),
    "ok-false-exit-0": report_then_exit(False, 0),
    "ok-true-exit-1": report_then_exit(True, 1),
    "twice": twice,
    "chatty": chatty,
    "wait": wait,
    "swallow": swallow,
}


@click.group(cls=Tool, agent_envvar="SAMPLE_AGENT")
def sample():
    """A tool whose command ends as it is told."""


@sample.command()
@click.argument("ending", type=click.Choice(sorted(ENDINGS)))
@click.option("--json", "as_json", is_flag=True, help="Answer with an envelope.")
def end(ending, as_json):
    """End the way ENDING says."""
    as_json = envelope_requested(as_json)
    console.print("working on it")
    ENDINGS[ending](as_json)


@sample.group()
def nested():
    """A subgroup: its commands take --agent too."""


@nested.command()
def deep():
    """Emit from two levels down."""
    if envelope_requested():
        emit_json("deep")


if __name__ == "__main__":
    sample(prog_name="sample")
