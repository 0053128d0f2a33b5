"""A command and an agent, written against the module's types; checked by mypy --strict."""

from __future__ import annotations

import json
import sys
from typing import TYPE_CHECKING, Any

import click

from sdk.cli.output import (
    ENVELOPE_KEYS,
    SCHEMA_VERSION,
    agent_mode_enabled,
    divert_console_to_stderr,
    emit_json,
    is_envelope,
    make_envelope,
)

if TYPE_CHECKING:
    from sdk.cli.output import Envelope


@click.command()
@click.option("--json", "as_json", is_flag=True)
@click.pass_context
def widgets(ctx: click.Context, as_json: bool) -> None:
    agent: bool = agent_mode_enabled(ctx)
    if agent:
        divert_console_to_stderr()
    result: dict[str, Any] = {"widgets": ["a", "b"]}
    if as_json or agent:
        emit_json(result, ok=True, warnings=["cached"], indent=None)
        return
    click.echo(", ".join(result["widgets"]))


def failed(message: str, *notes: str) -> Envelope:
    # errors and warnings take any iterable of str: a list, the tuple of
    # *notes, a generator
    envelope = make_envelope(None, ok=False, errors=[message], warnings=notes)
    emit_json(envelope["data"], ok=envelope["ok"], errors=(e.upper() for e in envelope["errors"]))
    return envelope


def read_envelope(text: str) -> Envelope | None:
    parsed: object = json.loads(text)
    if is_envelope(parsed):
        # narrowed: the checker knows the five keys and their types
        version: int = parsed["schema_version"]
        problems: list[str] = parsed["errors"] + parsed["warnings"]
        if version != SCHEMA_VERSION or problems:
            print(problems, file=sys.stderr)
        return parsed
    return None


def key_names() -> list[str]:
    first: str = ENVELOPE_KEYS[0]
    return [first, *ENVELOPE_KEYS[1:]]
