"""The road every command of a click tool takes: agent mode, one envelope, exit statuses.

A tool's root group made with ``cls=Tool`` runs each of its commands so that

- agent mode is on when ``--agent`` appears on the command line (anywhere before
  a ``--``) or when the tool's environment variable holds an on-value;
- once an envelope is due (agent mode, or a command that asked for one with
  :func:`envelope_requested`), the shared console writes to standard error for
  the rest of the run, whatever reaches standard output is held until the run
  ends, and standard output then receives exactly one envelope: the command's
  own, or one written for it from the way the run ended;
- the exit status means one thing each (the ``EXIT_*`` constants), and an
  envelope's ``ok`` is true exactly when the status is ``EXIT_OK``;
- a closed or failing standard error loses prose only, and a closed or failing
  standard output ends the run with ``EXIT_OUTPUT`` and one line on standard
  error, never a traceback.
"""

from __future__ import annotations

import _signal  # the core of `signal`, loaded at start-up; `signal` would add 1% to a run for its enums
import errno
import io
import json
import os
import re
import sys

import click

from sdk.cli.console import console
from sdk.cli.output import agent_mode_enabled, divert_console_to_stderr, emit_json, is_envelope

EXIT_OK = 0  # the command did what it was asked; ok is true
EXIT_FAILED = 1  # the command ran and failed; ok is false
EXIT_USAGE = 2  # the command line, or input the command needs, cannot be used
EXIT_INTERNAL = 70  # an uncaught exception: a fault of the tool
EXIT_OUTPUT = 74  # standard output could not be written
EXIT_INTERRUPTED = 130  # Ctrl-C, SIGTERM or an abort
_STATUSES = frozenset({EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERNAL, EXIT_OUTPUT, EXIT_INTERRUPTED})

# The values of the agent-mode variable, as click reads a boolean; unset counts as off.
AGENT_ON = frozenset({"1", "true", "t", "yes", "y", "on"})
AGENT_OFF = frozenset({"", "0", "false", "f", "no", "n", "off"})

_current: _Run | None = None  # the run in progress: the streams are process-wide, so is it


class OutputError(OSError):
    """Standard output could not be written; the run ends with EXIT_OUTPUT."""


class Terminated(KeyboardInterrupt):
    """SIGTERM while an envelope is due: ended like Ctrl-C, so the envelope still goes out."""


def envelope_requested(as_json: bool = False) -> bool:
    """True when the running command is to answer with an envelope: ``--json``, or agent mode.

    From then on, for the rest of the run, console prose goes to standard error
    and the run ends with exactly one envelope on standard output. Outside a
    :class:`Tool` run this falls back on the command's own console diversion.
    """
    run = _current
    if run is None:
        if as_json or agent_mode_enabled():
            divert_console_to_stderr()
            return True
        return False
    if as_json or run.agent:
        run.envelope_due()
        return True
    return False


_stderr_console = None


def stderr_console():
    """A Rich console on standard error, for progress, warnings and errors in human mode."""
    global _stderr_console
    if _stderr_console is None:
        from rich.console import Console

        _stderr_console = Console(stderr=True)
    return _stderr_console


class Tool(click.Group):
    """A root group whose runs keep the agent-mode contract (see the module's text).

    ``agent_envvar`` names the environment variable that turns agent mode on;
    ``version_package`` adds ``--version``, reading the version of that
    installed distribution. Every command added to it accepts ``--agent`` as
    well, and ``-h`` is short for ``--help``.
    """

    group_class = type  # subgroups are Tools too, so their commands accept --agent

    def __init__(self, *args, agent_envvar: str | None = None, version_package: str | None = None, **kwargs):
        settings = kwargs.get("context_settings") or {}
        kwargs["context_settings"] = {"help_option_names": ["-h", "--help"], **settings}
        super().__init__(*args, **kwargs)
        self.agent_envvar = agent_envvar
        _accept_agent(self, agent_envvar)
        if version_package is not None:
            self.params.append(click.Option(
                ["--version"], is_flag=True, expose_value=False, is_eager=True,
                callback=lambda ctx, param, value: _show_version(ctx, value, version_package),
                help="Show the version and exit."))
        for command in self.commands.values():
            _accept_agent(command)

    def add_command(self, cmd: click.Command, name: str | None = None) -> None:
        _accept_agent(cmd)
        super().add_command(cmd, name)

    def invoke(self, ctx: click.Context):
        rv = super().invoke(ctx)
        if _current is not None and ctx.parent is None:
            _current.returned = True  # tells a normal end from click's returned exit code
        return rv

    def main(self, args=None, prog_name=None, complete_var=None, standalone_mode=True, **extra):
        args = sys.argv[1:] if args is None else list(args)
        prog = prog_name or os.path.basename(sys.argv[0]) or self.name or "cli"
        completing = os.environ.get(complete_var or f"_{prog}_COMPLETE".replace("-", "_").upper())
        if not standalone_mode or completing:
            return super().main(args, prog_name, complete_var, standalone_mode, **extra)
        run = _Run(prog, args, self.agent_envvar)
        if run.agent:
            obj = extra.get("obj")
            if obj is None:
                extra["obj"] = obj = {}
            if isinstance(obj, dict):
                obj["AGENT_MODE"] = True  # for agent_mode_enabled() in the commands
        sys.exit(run.execute(lambda: super(Tool, self).main(args, prog_name, complete_var, False, **extra)))


def _accept_agent(command: click.Command, envvar: str | None = None) -> None:
    # The flag's value is read from the command line before parsing (see _Run);
    # the option only lets click accept it in any place.
    if not any(isinstance(p, click.Option) and "--agent" in p.opts for p in command.params):
        also = f" Also {envvar}=1." if envvar else ""
        command.params.append(click.Option(
            ["--agent"], is_flag=True, expose_value=False,
            help=f"Agent mode: prose on standard error, exactly one JSON envelope on standard output.{also}"))


def _show_version(ctx: click.Context, value: bool, package: str) -> None:
    if not value or ctx.resilient_parsing:
        return
    from importlib.metadata import version

    number = version(package)
    if _current is not None:
        _current.data = {"version": number}
    click.echo(f"{ctx.find_root().info_name}, version {number}", err=_current is not None and _current.due)
    ctx.exit()


class _Closed:
    """What a closed standard stream answers; writes to it are dropped."""

    encoding = "utf-8"
    errors = "strict"
    closed = False

    def write(self, text):
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return False

    def fileno(self):
        raise io.UnsupportedOperation("the stream is closed")


_CLOSED = _Closed()


def _failed_write(e: BaseException) -> bool:
    # A stream that cannot take text: an I/O error, or a file object closed under us.
    # An encoding error is the text's fault, not the stream's.
    return isinstance(e, OSError) or (isinstance(e, ValueError) and not isinstance(e, UnicodeError))


class _Prose:
    """Standard error for a run: prose that cannot be written is dropped, never an error."""

    def __init__(self, stream):
        self._stream = _CLOSED if stream is None else stream

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        try:
            return self._stream.write(text)
        except Exception as e:
            if not _failed_write(e):
                raise
            self._stream = _CLOSED
            return len(text)

    def flush(self):
        try:
            self._stream.flush()
        except Exception as e:
            if not _failed_write(e):
                raise
            self._stream = _CLOSED

    def __getattr__(self, name):
        if name == "rich_proxied_file":  # the end of any chain of filters
            raise AttributeError(name)
        return getattr(self._stream, name)


class _Stdout:
    """Standard output for a run: held while an envelope is due, else passed through.

    A failure to write it is recorded on the run and raised as OutputError, so
    that the run ends with EXIT_OUTPUT even if a command catches the error.
    """

    def __init__(self, run: _Run, stream):
        self._run = run
        self._stream = stream

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        held = self._run.held
        if held is not None:
            held.append(text)
            return len(text)
        return self._run.pass_through(self._stream, "write", text)

    def flush(self):
        if self._run.held is None:
            self._run.pass_through(self._stream, "flush")

    def __getattr__(self, name):
        if name == "rich_proxied_file":
            raise AttributeError(name)
        return getattr(_CLOSED if self._stream is None else self._stream, name)


class _Run:
    """One run of a Tool: its mode, its streams, and how it ended."""

    def __init__(self, prog: str, args: list[str], envvar: str | None):
        self.prog = prog
        self.env_error = None
        self.agent = "--agent" in args[: args.index("--")] if "--" in args else "--agent" in args
        if envvar is not None and not self.agent:
            value = os.environ.get(envvar, "").strip()
            if value.lower() in AGENT_ON:
                self.agent = True
            elif value.lower() not in AGENT_OFF:
                # Someone meant to set agent mode: the error is reported as agent mode would.
                self.agent = True
                self.env_error = f"Invalid value for {envvar}: {value!r} is not a valid boolean (use 1 or 0)."
        self.held: list[str] | None = None  # what reached standard output while an envelope is due
        self.failure: BaseException | None = None  # why standard output could not be written
        self.data = None  # the data of an envelope that the run writes itself
        self.returned = False
        self.stdout = None
        self._sigterm = None

    @property
    def due(self) -> bool:
        return self.held is not None

    def envelope_due(self) -> None:
        if self.held is not None:
            return
        self.held = []
        console.file = sys.stderr  # the run's standard error, until the run ends
        try:
            self._sigterm = (_signal.signal(_signal.SIGTERM, _terminate),)
        except ValueError:  # not the main thread: signals stay as they are
            pass

    def pass_through(self, stream, method, *args):
        if self.failure is None:
            try:
                if stream is None:
                    raise OutputError(errno.EBADF, "it is closed")
                return getattr(stream, method)(*args)
            except Exception as e:
                if not _failed_write(e):
                    raise
                self.failure = e
        raise OutputError(getattr(self.failure, "errno", None), _reason(self.failure))

    def execute(self, call) -> int:
        global _current
        saved = sys.stdout, sys.stderr, console._file, _current
        self.stdout = saved[0]
        try:
            sys.stderr = _Prose(saved[1])
            sys.stdout = guard = _Stdout(self, saved[0])
            _current = self
            status, errors, replace = self._invoke(call)
            sys.stdout = guard  # in case a command left another stream in its place
            return self._finish(status, errors, replace)
        except KeyboardInterrupt:  # a second interrupt while the run ends: nothing more is written
            return EXIT_INTERRUPTED
        finally:
            sys.stdout, sys.stderr, console._file, _current = saved
            if self._sigterm is not None:
                _signal.signal(_signal.SIGTERM, self._sigterm[0])

    def _invoke(self, call) -> tuple[int, list[str], bool]:
        """Runs the command; returns the exit status, the errors for an envelope the run
        writes itself, and whether such an envelope replaces the command's own."""
        try:
            if self.agent:
                self.envelope_due()
            if self.env_error is not None:
                raise click.UsageError(self.env_error)
            code = call()
            status, message = (EXIT_OK, None) if self.returned else _status(code)
            return status, [message or f"exited with status {code}"] if status else [], False
        except SystemExit as e:
            status, message = _status(e.code)
            if message is not None:
                click.echo(message, err=True)
            return status, [message or f"exited with status {e.code}"] if status else [], False
        except click.exceptions.Abort as e:
            click.echo("Aborted!", err=True)
            return EXIT_INTERRUPTED, [_interruption(e.__cause__)], True
        except KeyboardInterrupt as e:  # outside click's own handling of it
            click.echo(err=True)
            click.echo("Aborted!", err=True)
            return EXIT_INTERRUPTED, [_interruption(e)], True
        except click.ClickException as e:
            e.show()
            status = e.exit_code if e.exit_code in _STATUSES and e.exit_code else EXIT_FAILED
            # A group run without a command shows its help; the envelope needs one line.
            message = "Missing command." if isinstance(e, click.exceptions.NoArgsIsHelpError) else e.format_message()
            return status, [message], True
        except Exception as e:
            if self.failure is not None and isinstance(e, OSError):
                return EXIT_OUTPUT, [], True
            import traceback

            traceback.print_exc()
            return EXIT_INTERNAL, [f"internal error: {_summary(e)}"], True

    def _finish(self, status: int, errors: list[str], replace: bool) -> int:
        held, self.held = self.held, None
        if held is None:  # human mode: what is still buffered must get out too
            try:
                if self.failure is None:
                    self.pass_through(self.stdout, "flush")
            except OutputError:
                pass
            return self._failed("to standard output") if self.failure is not None else status
        if self.failure is not None:
            return self._failed("the envelope to standard output")
        text, envelope, prose = _sort_out(held)
        if prose.strip():  # help, or a stray print: prose, whose place is standard error
            sys.stderr.write(prose if prose.endswith("\n") else prose + "\n")
        if envelope is not None and envelope is not _SEVERAL and not replace:
            if status == EXIT_OK and not envelope.ok:
                status = EXIT_FAILED  # the command reported a failure: its status must say so too
            elif status != EXIT_OK and envelope.ok:
                full = envelope.parsed()
                if full is None:  # too deep to parse again: the run's own envelope instead
                    return self._write(_envelope_text(None, False, [f"exited with status {status}"], []), status)
                text = _envelope_text(full["data"], False, [*full["errors"], f"exited with status {status}"],
                                      full["warnings"])
            return self._write(text, status)
        if envelope is _SEVERAL:
            status, errors = EXIT_INTERNAL, ["internal error: the command wrote more than one envelope"]
        return self._write(_envelope_text(self.data, status == EXIT_OK, errors, []), status)

    def _write(self, text: str, status: int) -> int:
        try:
            if self.stdout is None:
                raise OutputError(errno.EBADF, "it is closed")
            self.stdout.write(text)
            self.stdout.flush()
        except Exception as e:
            if not _failed_write(e):
                raise
            self.failure = e
            return self._failed("the envelope to standard output")
        return status

    def _failed(self, what: str) -> int:
        e = self.failure
        if getattr(e, "errno", None) != errno.EPIPE:  # a reader that went away needs no telling
            sys.stderr.write(f"{self.prog}: cannot write {what}: {_reason(e)}\n")
            sys.stderr.flush()
        if self.stdout is not None and self.stdout is sys.__stdout__:
            # What is still buffered would fail again when the interpreter exits,
            # with a message and another status: let it go nowhere instead.
            try:
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, self.stdout.fileno())
                os.close(null)
            except OSError:
                pass
        return EXIT_OUTPUT


_SEVERAL = object()  # stands for "more than one envelope" in _sort_out

# How an envelope's text begins, as emit_json writes it at any indent: the
# version, then ok. Telling an envelope by this needs no parse of what may be
# a very large text.
_ENVELOPE_START = re.compile(r'\{\s*"schema_version":\s*-?\d+,\s*"ok":\s*(true|false)[,\s]')


class _Emitted:
    """An envelope's text as it reached standard output, and its ok."""

    def __init__(self, text: str, ok: bool):
        self.text, self.ok = text, ok

    def parsed(self):
        """The envelope itself, parsed only when it must be rewritten; None when it cannot be."""
        try:
            value = json.loads(self.text)
        except (ValueError, RecursionError):  # emit_json gives up on deep nesting before the parser does
            return None
        return value if is_envelope(value) else None


def _emitted(text: str):
    match = _ENVELOPE_START.match(text.lstrip())
    return _Emitted(text, match.group(1) == "true") if match and text.rstrip().endswith("}") else None


def _sort_out(held: list[str]):
    """What reached standard output while an envelope was due: (the envelope's text,
    the envelope or None or _SEVERAL, the rest)."""
    found = [(i, value) for i, piece in enumerate(held) if (value := _emitted(piece)) is not None]
    if not found:
        # An envelope may have come in several writes (json.dump to the stream).
        text = "".join(held)
        envelope = _emitted(text)
        return (text, envelope, "") if envelope is not None else (None, None, text)
    if len(found) > 1:
        return None, _SEVERAL, "".join(held)
    index, envelope = found[0]
    return envelope.text, envelope, "".join(piece for i, piece in enumerate(held) if i != index)


def _envelope_text(data, ok: bool, errors: list[str], warnings: list[str]) -> str:
    run = _current
    saved, run.held = run.held, []
    try:
        emit_json(data, ok=ok, errors=errors, warnings=warnings)  # held, through the run's standard output
        return "".join(run.held)
    finally:
        run.held = saved


def _status(code) -> tuple[int, str | None]:
    """The exit status for a command's own exit code, and its message if it gave one."""
    if code is None:
        return EXIT_OK, None
    if isinstance(code, int):
        return (code if code in _STATUSES else EXIT_FAILED), None
    return EXIT_FAILED, str(code)


def _interruption(cause: BaseException | None) -> str:
    if isinstance(cause, Terminated):
        return "terminated"
    if isinstance(cause, KeyboardInterrupt):
        return "interrupted"
    if isinstance(cause, EOFError):
        return "aborted: end of input"
    return "aborted"


def _summary(e: BaseException) -> str:
    name = type(e).__qualname__
    module = type(e).__module__
    if module not in ("builtins", "__main__"):
        name = f"{module}.{name}"
    text = " ".join(str(e).split())
    return f"{name}: {text}" if text else name


def _reason(e: BaseException | None) -> str:
    return (getattr(e, "strerror", None) or str(e) or type(e).__name__) if e is not None else "unknown"


def _terminate(signum, frame):
    raise Terminated()
