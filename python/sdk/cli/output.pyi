"""Types of sdk.cli.output, the structured-output helper of the Kestavon CLI.

``Envelope`` exists for type checkers only: at run time the envelope is a
plain ``dict``. Import it under ``typing.TYPE_CHECKING``.
"""

from collections.abc import Iterable
from typing import Any, Final, Literal, TypedDict, TypeGuard

import click

class Envelope(TypedDict):
    """The five-key document that every ``--json`` output is."""

    schema_version: int
    ok: bool
    data: Any
    errors: list[str]
    warnings: list[str]

SCHEMA_VERSION: Final[int]
ENVELOPE_KEYS: Final[
    tuple[
        Literal["schema_version"],
        Literal["ok"],
        Literal["data"],
        Literal["errors"],
        Literal["warnings"],
    ]
]

# errors and warnings: any iterable of str, copied into a new list.
def make_envelope(
    data: Any,
    *,
    ok: bool = True,
    errors: Iterable[str] | None = None,
    warnings: Iterable[str] | None = None,
) -> Envelope: ...
def emit_json(
    data: Any,
    *,
    ok: bool = True,
    errors: Iterable[str] | None = None,
    warnings: Iterable[str] | None = None,
    indent: int | None = 2,
) -> None: ...
def agent_mode_enabled(ctx: click.Context | None = None) -> bool: ...
def divert_console_to_stderr(ctx: click.Context | None = None) -> None: ...
def is_envelope(obj: Any) -> TypeGuard[Envelope]: ...
