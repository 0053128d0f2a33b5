"""The module's documentation texts, exactly as callers see them."""

MODULE_DOC = """\
Agent-consumable structured output for the Kestavon CLI (KSV-P2.765).

Every ``kv`` command that emits ``--json`` SHOULD wrap its payload in the
single envelope defined here, so an agent can chain commands without
parsing prose or reverse-engineering each command's ad-hoc dict shape.

The envelope::

    {
      "schema_version": 1,         # int — bump ONLY on a breaking change
      "ok": true,                  # bool — did the command succeed?
      "data": { ... } | [ ... ],   # command-specific payload (any JSON value)
      "errors": [ "..." ],         # human-readable error strings (empty on ok)
      "warnings": [ "..." ]        # non-fatal advisories (may be present on ok)
    }

Contract rules:

* ``schema_version`` is a single integer for the whole CLI.  Additive
  changes to a command's ``data`` do NOT bump it; only a change that an
  existing parser could choke on does.
* ``ok`` mirrors the process exit code: ``ok == (exit_code == 0)``.  A
  command that sets ``ok=False`` MUST also exit non-zero — the caller owns
  the exit; :func:`emit_json` never calls ``sys.exit``.
* ``data`` is whatever the command used to print bare.  Adopting the
  envelope is therefore an *additive* wrap (see the KSV-P2.765 decision):
  the ~30 commands that already emit ad-hoc JSON migrate opportunistically
  under KSV-P3.919 — they are NOT rewritten in one breaking sweep.

Usage::

    from sdk.cli.output import emit_json

    @click.option("--json", "as_json", is_flag=True)
    def mycmd(as_json):
        result = {"widgets": [...]}
        if as_json:
            emit_json(result)
            return
        # ... human-readable rendering ...
"""

SIGNATURE_LINES = {
    "make_envelope": "make_envelope(data: Any, *, ok: bool = True, errors: list[str] | None = None, "
    "warnings: list[str] | None = None) -> dict[str, Any]",
    "emit_json": "emit_json(data: Any, *, ok: bool = True, errors: list[str] | None = None, "
    "warnings: list[str] | None = None, indent: int | None = 2) -> None",
    "agent_mode_enabled": "agent_mode_enabled(ctx: click.Context | None = None) -> bool",
    "divert_console_to_stderr": "divert_console_to_stderr(ctx: click.Context | None = None) -> None",
    "is_envelope": "is_envelope(obj: Any) -> bool",
}

DESCRIPTIONS = {
    "make_envelope": """\
Wrap *data* in the standard agent-consumable envelope.

Returns the dict only; it does not serialise or print.  Use
:func:`emit_json` to write it to stdout.""",
    "emit_json": """\
Serialise *data* in the standard envelope and write it to stdout.

``indent=2`` (default) keeps piped output human-legible; pass
``indent=None`` for compact single-line output.  Non-JSON-native
values (``Path``, etc.) are stringified via ``default=str`` rather
than raising — matching the CLI's encoding-hardening posture.  Never
calls ``sys.exit``: the command owns its exit code.""",
    "agent_mode_enabled": """\
Return True when the root CLI requested agent-facing output.""",
    "divert_console_to_stderr": """\
KSV-P4.183: point the shared Rich console at stderr for this command.

For agent-mode commands whose work is deeply interleaved with progress
prose (``kv linting``, ``kv project archive``): stdout must carry exactly
one envelope, so every ``console.print`` on the path is diverted to
stderr.  Restoration happens when the click context closes (runs on the
``sys.exit`` paths too) and restores the console's RAW ``_file`` — which
is normally ``None``, meaning "dynamically follow ``sys.stdout``".
Capturing ``console.file`` instead would pin the console to whatever
stream ``sys.stdout`` happened to be at call time (e.g. a CliRunner test
buffer, closed by the time the next command runs).""",
    "is_envelope": """\
Return True if *obj* is a well-formed output envelope.

Used by the contract guard test and available to consumers that want
to validate a command's ``--json`` output before trusting it.""",
}

DOCS = {name: SIGNATURE_LINES[name] + "\n\n" + DESCRIPTIONS[name] for name in SIGNATURE_LINES}
