"""divert_console_to_stderr and its restore callable, with fakes and with real click contexts."""

import io
import sys
import types

import click
import pytest
from click.testing import CliRunner
from rich.console import Console

import sdk.cli.console
from conftest import module_entries, rebind
from paths import Boom, GuardedConsole
from sdk.cli.output import divert_console_to_stderr
from support import LINE


@pytest.fixture
def console(monkeypatch):
    """A fresh shared console, following sys.stdout."""
    fresh = Console()
    monkeypatch.setattr(sdk.cli.console, "console", fresh)
    return fresh


class Closing:
    """A context that runs its close callables in the order given."""

    def __init__(self, lifo=True):
        self.callbacks = []
        self.lifo = lifo

    def call_on_close(self, f):
        self.callbacks.append(f)
        return f

    def close(self):
        for f in reversed(self.callbacks) if self.lifo else self.callbacks:
            f()


def test_diverts_until_the_context_closes(console, monkeypatch):
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    ctx = Closing()
    assert divert_console_to_stderr(ctx) is None
    console.print("prose")
    assert console._file is err and err.getvalue() == "prose\n"
    later = io.StringIO()
    monkeypatch.setattr(sys, "stderr", later)  # not followed: pinned to the stream of the call
    console.print("more")
    assert later.getvalue() == "" and err.getvalue() == "prose\nmore\n"
    ctx.close()
    assert console._file is None and console.file is sys.stdout


def test_restores_a_pinned_target(console):
    pinned = io.StringIO()
    console.file = pinned
    ctx = Closing()
    divert_console_to_stderr(ctx)
    assert console._file is sys.stderr
    ctx.close()
    assert console._file is pinned


@pytest.mark.parametrize("lifo, end", [(True, None), (False, "first stderr")])
def test_two_diversions_end_as_the_close_order_says(console, monkeypatch, lifo, end):
    first, second = io.StringIO(), io.StringIO()
    ctx = Closing(lifo)
    monkeypatch.setattr(sys, "stderr", first)
    divert_console_to_stderr(ctx)
    monkeypatch.setattr(sys, "stderr", second)
    divert_console_to_stderr(ctx)
    ctx.close()
    assert console._file is (None if end is None else first)


def test_no_command_running_leaves_the_diversion(console):
    assert divert_console_to_stderr() is None
    assert console._file is sys.stderr


def test_explicit_context_never_looks_up_click(console, restore_namespace):
    del restore_namespace["click"]
    ctx = Closing()
    divert_console_to_stderr(ctx=ctx)
    assert len(ctx.callbacks) == 1


def test_console_imported_at_each_call(console, monkeypatch):
    other = Console()
    monkeypatch.setattr(sdk.cli.console, "console", other)
    ctx = Closing()
    divert_console_to_stderr(ctx)
    assert other._file is sys.stderr and console._file is None
    monkeypatch.setattr(sdk.cli.console, "console", console)  # the restore keeps its own console
    ctx.close()
    assert other._file is None


def test_restore_callable(console):
    ctx = Closing()
    divert_console_to_stderr(ctx)
    (restore,) = ctx.callbacks
    assert restore.__name__ == "lambda"
    assert restore.__qualname__ == "divert_console_to_stderr.<locals>.<lambda>"
    assert restore.__module__ == "sdk.cli.output"
    assert restore.__doc__ is None
    assert restore() is None and restore() is None  # runs again, no error
    assert console._file is None
    with pytest.raises(TypeError) as info:
        restore(1)
    assert str(info.value) == "lambda() takes no arguments (1 given)"
    with pytest.raises(TypeError) as info:
        restore(prev=1)
    assert str(info.value) == "lambda() takes no keyword arguments"


def test_restore_failure_carries_its_own_entry(monkeypatch):
    monkeypatch.setattr(sdk.cli.console, "console", GuardedConsole())
    ctx = Closing()
    divert_console_to_stderr(ctx)
    with pytest.raises(Boom) as info:
        ctx.close()
    assert module_entries(info.value) == [("sdk.cli.output.divert_console_to_stderr.lambda", LINE.divert_register)]


class FileRefused:
    _file = None

    def __setattr__(self, name, value):
        raise Boom("file")


def raise_boom(*args, **kwargs):
    raise Boom


def console_module(value):
    def apply(namespace, monkeypatch):
        monkeypatch.setitem(sys.modules, "sdk.cli.console", value)
    return apply


def console_object(value):
    def apply(namespace, monkeypatch):
        monkeypatch.setattr(sdk.cli.console, "console", value)
    return apply


class RefusingContext:
    def call_on_close(self, f):
        raise Boom("registration")


# setup, ctx, exception, message, line, console left on stderr
FAILURES = [
    (console_module(None), None, ModuleNotFoundError, "import of sdk.cli.console halted; None in sys.modules", LINE.divert_import,
     False),
    (console_module(types.ModuleType("sdk.cli.console")), None, ImportError, "cannot import name console", LINE.divert_import,
     False),
    (console_object(object()), None, AttributeError, "'object' object has no attribute '_file'", LINE.divert_previous, False),
    (rebind("sys", None), None, NameError, "name 'sys' is not defined", LINE.divert_to_stderr, False),
    (rebind("sys", types.SimpleNamespace()), None, AttributeError,
     "'types.SimpleNamespace' object has no attribute 'stderr'", LINE.divert_to_stderr, False),
    (console_object(FileRefused()), None, Boom, "file", LINE.divert_to_stderr, False),
    (rebind("click", None), None, NameError, "name 'click' is not defined", LINE.divert_context, True),
    (rebind("click", types.SimpleNamespace(get_current_context=raise_boom)), None, Boom, "", LINE.divert_context, True),
    (lambda ns, mp: None, RefusingContext(), Boom, "registration", LINE.divert_register, True),
]


@pytest.mark.parametrize("setup, ctx, exception, message, line, diverted", FAILURES)
def test_failing_steps(console, restore_namespace, monkeypatch, setup, ctx, exception, message, line, diverted):
    setup(restore_namespace, monkeypatch)
    with pytest.raises(exception) as info:
        divert_console_to_stderr(ctx)
    assert str(info.value) == message
    assert module_entries(info.value) == [("sdk.cli.output.divert_console_to_stderr", line)]
    assert console._file is (sys.stderr if diverted else None)


# ---------------------------------------------------------------------------
# Real click contexts


def make_command(body):
    @click.command()
    def command():
        divert_console_to_stderr()
        sdk.cli.console.console.print("prose")
        body()

    return command


def exit_with_3():
    sys.exit(3)


def raise_boom_now():
    raise Boom


@pytest.mark.parametrize(
    "body, exit_code",
    [(lambda: None, 0), (exit_with_3, 3), (raise_boom_now, 1), (lambda: click.get_current_context().exit(4), 4)],
)
def test_restored_on_every_way_out_of_a_command(console, body, exit_code):
    result = CliRunner().invoke(make_command(body), [])
    assert result.exit_code == exit_code
    assert result.stdout == "" and result.stderr == "prose\n"
    assert console._file is None


def test_nested_command_restores_when_its_own_context_closes(console):
    states = []

    @click.group(chain=True)
    def root():
        pass

    @root.command()
    def first():
        divert_console_to_stderr()

    @root.command()
    def second():
        states.append(sdk.cli.console.console._file)

    CliRunner().invoke(root, ["first", "second"], catch_exceptions=False)
    assert states == [None]  # first's context closed before second ran
    assert console._file is None


def test_restore_is_registered_on_the_running_context(console, monkeypatch):
    registered = []
    real = click.Context.call_on_close
    monkeypatch.setattr(click.Context, "call_on_close", lambda ctx, f: registered.append((ctx, f)) or real(ctx, f))

    @click.command()
    @click.pass_context
    def command(ctx):
        divert_console_to_stderr()
        registered.append(ctx)

    CliRunner().invoke(command, [], catch_exceptions=False)
    (on, restore), ctx = registered
    assert on is ctx and restore.__name__ == "lambda"


def test_real_console_follows_stdout_again_after_the_command():
    assert sdk.cli.console.console._file is None
    result = CliRunner().invoke(make_command(lambda: None), [])
    assert result.stderr == "prose\n"
    assert sdk.cli.console.console._file is None
