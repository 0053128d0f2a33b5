"""A pure-Python twin of sdk.cli.output, written the plain way.

It is the readable statement of the module's behaviour: the tables of the
test suite that state a behaviour run against both, the differential tests
hold the module's results to this file over generated arguments, and the
benchmarks time it as the code a command author would write instead. Type
tests look at an object's own type, as the module does, so that a class
that only claims a type through ``__class__`` does not pass.
"""

import json as _json
import sys
from typing import Any

import click

SCHEMA_VERSION = 1

ENVELOPE_KEYS = ("schema_version", "ok", "data", "errors", "warnings")


def make_envelope(
    data: Any, *, ok: bool = True, errors: list[str] | None = None, warnings: list[str] | None = None
) -> dict[str, Any]:
    return {
        "schema_version": SCHEMA_VERSION,
        "ok": ok,
        "data": data,
        "errors": list(errors or []),
        "warnings": list(warnings or []),
    }


def emit_json(
    data: Any,
    *,
    ok: bool = True,
    errors: list[str] | None = None,
    warnings: list[str] | None = None,
    indent: int | None = 2,
) -> None:
    envelope = make_envelope(data, ok=ok, errors=errors, warnings=warnings)
    from sdk.cli.public_output import unfiltered_stdout

    stream = unfiltered_stdout()
    stream.write(_json.dumps(envelope, indent=indent, default=str) + "\n")
    stream.flush()


def agent_mode_enabled(ctx: "click.Context | None" = None) -> bool:
    if ctx is None:
        ctx = click.get_current_context(silent=True)
    while ctx is not None:
        obj = ctx.obj if issubclass(type(ctx.obj), dict) else {}
        if obj.get("AGENT_MODE"):
            return True
        ctx = ctx.parent
    return False


def divert_console_to_stderr(ctx: "click.Context | None" = None) -> None:
    from sdk.cli.console import console

    prev = console._file
    console.file = sys.stderr
    ctx = ctx if ctx is not None else click.get_current_context(silent=True)
    if ctx is None:
        return
    ctx.call_on_close(lambda: setattr(console, "_file", prev))


def is_envelope(obj: Any) -> bool:
    if not issubclass(type(obj), dict):
        return False
    if not all(k in obj for k in ENVELOPE_KEYS):
        return False
    return (
        issubclass(type(obj["schema_version"]), int)
        and type(obj["ok"]) is bool
        and issubclass(type(obj["errors"]), list)
        and issubclass(type(obj["warnings"]), list)
    )
