"""Every way into the module, as one table shared by the reliability checks.

A CallPath is one call into the module: `call(*args)` runs it, inside the
state that `setup()` makes and undoes. The setup runs outside whatever a check
measures or injects, so that only the module's own work is exercised. `raises`
is the exception the call documents, or None when it succeeds.

Where it can, a path's fixture is made of C callables (a deque's append as a
stream's write, functools.partial(divmod, 1, 0) as a callable that raises), so
that the only code running inside the call is the module's; `python_inside`
marks the paths where Python code of the interpreter's library, of click or of
a test class runs too.
"""

from __future__ import annotations

import collections
import contextlib
import functools
import io
import itertools
import pathlib
import sys
import types
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, ContextManager

import _testcapi
import click
from rich.console import Console

import sdk.cli.console
import sdk.cli.output as output
import sdk.cli.public_output
from support import FUNCTION_NAMES, Boom


@dataclass(frozen=True)
class CallPath:
    name: str
    call: Callable[..., Any]
    args: tuple = ()
    setup: Callable[[], ContextManager] = contextlib.nullcontext
    raises: type[BaseException] | None = None
    # False when the setup changes state that other threads would see.
    thread_safe: bool = field(default=True)
    python_inside: bool = False
    heavy: bool = False  # costly enough that the leak check makes fewer calls
    # Objects the call reads through its arguments or its setup (a context's
    # parents, the console's stream): their reference counts must not move
    # either, as the arguments' must not.
    held: tuple = ()



# ---------------------------------------------------------------------------
# State that paths set up


@contextlib.contextmanager
def rebound(**names):
    """Module names rebound for the call (a value of `missing` deletes the name)."""
    namespace = vars(output)
    saved = {name: namespace[name] for name in names if name in namespace}
    for name, value in names.items():
        if value is missing:
            namespace.pop(name, None)
        else:
            namespace[name] = value
    try:
        yield
    finally:
        for name in names:
            if name in saved:
                namespace[name] = saved[name]
            else:
                namespace.pop(name, None)


missing = object()


def c_stream(write=None, flush=int):
    """A stream of C callables: by default write keeps the last text, flush does nothing."""
    kept = collections.deque(maxlen=1)
    return types.SimpleNamespace(write=write or kept.append, flush=flush, kept=kept)


SINK = c_stream()
RAISES = functools.partial(divmod, 1, 0)  # a C callable that raises ZeroDivisionError


@contextlib.contextmanager
def attribute(obj, name, value):
    """obj.name set (or deleted, for `missing`) for the call."""
    had = hasattr(obj, name)
    old = getattr(obj, name, None)
    if value is missing:
        delattr(obj, name)
    else:
        setattr(obj, name, value)
    try:
        yield
    finally:
        if had:
            setattr(obj, name, old)
        elif hasattr(obj, name):
            delattr(obj, name)


def stream(target=SINK):
    return attribute(sdk.cli.public_output, "unfiltered_stdout", itertools.repeat(target).__next__)


def fresh_console(console=None):
    """A console of plain attributes, or the one given."""
    return attribute(sdk.cli.console, "console", console if console is not None else types.SimpleNamespace(_file=None))


@contextlib.contextmanager
def combined(*managers):
    with contextlib.ExitStack() as stack:
        for manager in managers:
            stack.enter_context(manager)
        yield


@contextlib.contextmanager
def module_entry(name, value):
    had, old = name in sys.modules, sys.modules.get(name)
    sys.modules[name] = value
    try:
        yield
    finally:
        if had:
            sys.modules[name] = old
        else:
            sys.modules.pop(name, None)


@contextlib.contextmanager
def quiet_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


# ---------------------------------------------------------------------------
# Arguments

PAYLOAD = {"widgets": [{"id": i, "name": f"widget-{i}", "weight": i * 1.5, "ok": i % 3 != 0} for i in range(5)]}
BIG_PAYLOAD = {"items": [{"id": i, "name": f"item-{i}", "tags": ["a", "b"], "score": i / 7} for i in range(2000)]}
EVERY_KIND = {
    "text": 'quote " backslash \\ control \x01 é € \U0001F600 \ud800', "ints": [0, -7, 2**63, -(10**40)],
    "floats": [0.0, -0.0, 1e16, 5e-324, 0.1, float("nan"), float("inf")], "tuple": (None, True, False),
    7: "int key", 2.5: "float key", True: "bool key", None: "null key", "nested": [{"a": [[], {}]}],
}
ERRORS = ["first error", "second error"]
WARNINGS = ["a warning"]
ENVELOPE = output.make_envelope(PAYLOAD)


def self_containing():
    items = []
    items.append(items)
    return items


def deeply_nested(depth=100_000, innermost=None):
    value = [] if innermost is None else innermost
    for _ in range(depth):
        value = [value]
    return value


class RaisingTruth:
    def __bool__(self):
        raise Boom("truth")


class RaisingContains(dict):
    def __contains__(self, key):
        raise StopIteration


class RaisingItem(dict):
    def __getitem__(self, key):
        raise Boom(key)


class Holder(dict):
    check = output.is_envelope


class Ctx:
    def __init__(self, obj=None, parent=None):
        self.obj, self.parent = obj, parent


def chain(depth, flag_at_root=True):
    ctx = Ctx({"AGENT_MODE": True} if flag_at_root else {})
    for _ in range(depth - 1):
        ctx = Ctx({"other": 1}, ctx)
    return ctx


FIVE_LEVELS, FIVE_LEVELS_UNSET = chain(5), chain(5, False)


def parents(ctx):
    """The contexts above `ctx`, and their obj."""
    found = []
    while ctx.parent is not None:
        ctx = ctx.parent
        found += [ctx, ctx.obj]
    return tuple(found)


class RaisingGet(dict):
    def get(self, key):
        raise Boom("get")


class CollidingKey:
    """An instance-dict key that collides with a name and fails every comparison."""

    def __init__(self, name, error):
        self.name, self.error = name, error

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise self.error()


def failing_read(name, error=lambda: AttributeError("from a key's __eq__"), **attributes):
    """A context whose read of `name` fails inside the instance-dict lookup, raising error()."""
    ctx = types.SimpleNamespace(**attributes)
    vars(ctx)[CollidingKey(name, error)] = None
    return ctx


class RaisingParent:
    obj = None

    @property
    def parent(self):
        raise Boom("parent")


class Closing:
    """A context whose call_on_close is a list's append."""

    def __init__(self):
        self.callbacks = []
        self.call_on_close = self.callbacks.append

    def close(self):
        while self.callbacks:
            self.callbacks.pop()()


class RefusingContext:
    call_on_close = staticmethod(RAISES)  # divmod(1, 0, restore) refuses three arguments


class GuardedConsole:
    _file = None

    def __setattr__(self, name, value):
        if name == "_file":
            raise Boom("restore")
        object.__setattr__(self, name, value)


COMMAND = click.Command("command")


# ---------------------------------------------------------------------------
# Calls


CONSOLE_STREAM = io.StringIO()


def divert_and_close(ctx_factory=Closing):
    ctx = ctx_factory()
    output.divert_console_to_stderr(ctx)
    ctx.close()


def restore_with_an_argument():
    ctx = Closing()
    output.divert_console_to_stderr(ctx)
    ctx.callbacks.pop()(1)


def in_click_context(function):
    def call():
        with click.Context(COMMAND, obj={"AGENT_MODE": True}):
            return function()
    return call


def read_attributes(f):
    return (f.__name__, f.__qualname__, f.__module__, f.__doc__, f.__defaults__, f.__kwdefaults__,
            f.__annotations__, f.__globals__, f.__closure__, f.__code__, f.__dict__, repr(f), f.__reduce__())


def set_attributes(f):
    f.__name__ = f.__name__
    f.__qualname__ = f.__qualname__
    f.__doc__ = f.__doc__
    f.__annotations__ = f.__annotations__
    f.__kwdefaults__ = f.__kwdefaults__
    f.__defaults__ = f.__defaults__


SETTABLE = ("__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__kwdefaults__", "__annotations__",
            "__dict__")


def anew(value):
    """An object equal to `value` and not it: a new str, tuple or dict (None stays None)."""
    if isinstance(value, str):
        return value.encode().decode()
    if isinstance(value, (tuple, dict)):
        return type(value)(value)
    return value


def assign_anew(f):
    """Every settable attribute assigned an equal new object, so that a setter that keeps the value it
    replaces keeps one object a call."""
    for name in SETTABLE:
        setattr(f, name, anew(getattr(f, name)))


def bad_attribute(f):
    f.__defaults__ = [1]


m = output
FUNCTIONS = [getattr(m, name) for name in FUNCTION_NAMES]
NOT_CALLABLE_WITH_KEYWORDS = dict.fromkeys  # a C callable that refuses any keyword: TypeError

PATHS = [
    # make_envelope
    CallPath("make_envelope(data)", m.make_envelope, (PAYLOAD,)),
    CallPath("make_envelope(data, all keywords)",
             lambda d, e, w: m.make_envelope(d, ok=False, errors=e, warnings=w), (PAYLOAD, ERRORS, WARNINGS)),
    CallPath("make_envelope(errors=iterator)", lambda e: m.make_envelope(None, errors=iter(e)), (ERRORS,)),
    CallPath("make_envelope(errors=tuple, warnings=str)", lambda: m.make_envelope(1, errors=("a", "b"), warnings="ab")),
    CallPath("make_envelope errors not iterable", lambda: m.make_envelope(1, errors=True), raises=TypeError),
    CallPath("make_envelope warnings truth raises", lambda w: m.make_envelope(1, warnings=w), (RaisingTruth(),),
             raises=Boom, python_inside=True),
    CallPath("make_envelope without SCHEMA_VERSION", m.make_envelope, (1,),
             setup=lambda: rebound(SCHEMA_VERSION=missing), raises=NameError, thread_safe=False),
    CallPath("make_envelope() binding", lambda: m.make_envelope(), raises=TypeError),
    CallPath("make_envelope(1, 2) binding", lambda: m.make_envelope(1, 2), raises=TypeError),
    CallPath("make_envelope(1, data=) binding", lambda: m.make_envelope(1, data=2), raises=TypeError),
    CallPath("make_envelope(1, bad=) binding", lambda: m.make_envelope(1, bad=2), raises=TypeError),
    CallPath("make_envelope non-str keyword", lambda: _testcapi.pyobject_vectorcall(m.make_envelope, (1, 2), (5,)),
             raises=TypeError),
    CallPath("make_envelope keywords in a dict",
             lambda: _testcapi.pyvectorcall_call(m.make_envelope, (1,), {"ok": False, "warnings": ["w"]})),
    # emit_json: its own encoder, and the standard json module (Python code) for what that leaves to dumps
    CallPath("emit_json(small)", m.emit_json, (PAYLOAD,), setup=stream),
    CallPath("emit_json(small, indent=None)", lambda d: m.emit_json(d, indent=None), (PAYLOAD,), setup=stream),
    CallPath("emit_json(small, all keywords)",
             lambda d, e: m.emit_json(d, ok=False, errors=e, warnings=e, indent="\t"), (PAYLOAD, ERRORS),
             setup=stream),
    CallPath("emit_json(2000 items)", m.emit_json, (BIG_PAYLOAD,), setup=stream),
    CallPath("emit_json(2000 items, indent=None)", lambda d: m.emit_json(d, indent=None), (BIG_PAYLOAD,),
             setup=stream),
    CallPath("emit_json(every kind of value)", m.emit_json, (EVERY_KIND,), setup=stream),
    CallPath("emit_json(default=str values)", lambda: m.emit_json({"p": pathlib.PurePosixPath("/x"), "s": {1}}),
             setup=stream, python_inside=True),
    CallPath("emit_json tuple key", lambda: m.emit_json({(1, 2): 3}), setup=stream, raises=TypeError,
             python_inside=True),
    CallPath("emit_json self-containing list", m.emit_json, (self_containing(),), setup=stream, raises=ValueError,
             python_inside=True),
    CallPath("emit_json too deep", lambda d: m.emit_json(d, indent=None), (deeply_nested(),), setup=stream,
             raises=RecursionError, python_inside=True, heavy=True),
    CallPath("emit_json too deep, indented", m.emit_json, (deeply_nested(),), setup=stream, raises=RecursionError,
             python_inside=True, heavy=True),
    CallPath("emit_json make_envelope raises", m.emit_json, (1,),
             setup=lambda: combined(stream(), rebound(make_envelope=NOT_CALLABLE_WITH_KEYWORDS)), raises=TypeError,
             thread_safe=False),
    CallPath("emit_json without make_envelope", m.emit_json, (1,),
             setup=lambda: rebound(make_envelope=missing), raises=NameError, thread_safe=False),
    CallPath("emit_json without SCHEMA_VERSION", m.emit_json, (1,),
             setup=lambda: combined(stream(), rebound(SCHEMA_VERSION=missing)), raises=NameError, thread_safe=False),
    CallPath("emit_json without unfiltered_stdout", m.emit_json, (1,),
             setup=lambda: attribute(sdk.cli.public_output, "unfiltered_stdout", missing), raises=ImportError,
             thread_safe=False, python_inside=True),  # the import system's Python code looks for it
    CallPath("emit_json stream module unloadable", m.emit_json, (1,),
             setup=lambda: module_entry("sdk.cli.public_output", None), raises=ImportError, thread_safe=False,
             python_inside=True),
    CallPath("emit_json accessor raises", m.emit_json, (1,),
             setup=lambda: attribute(sdk.cli.public_output, "unfiltered_stdout", RAISES), raises=ZeroDivisionError,
             thread_safe=False),
    CallPath("emit_json without _json", m.emit_json, (1,),
             setup=lambda: combined(stream(), rebound(_json=missing)), raises=NameError, thread_safe=False),
    CallPath("emit_json dumps raises", m.emit_json, (1,),
             setup=lambda: combined(stream(), rebound(_json=types.SimpleNamespace(dumps=NOT_CALLABLE_WITH_KEYWORDS))),
             raises=TypeError, thread_safe=False),
    CallPath("emit_json with a native dumps", m.emit_json, (PAYLOAD,),
             setup=lambda: combined(stream(), rebound(_json=types.SimpleNamespace(dumps="{0}".format))),
             thread_safe=False),  # str.format takes indent= and default= and ignores them
    CallPath("emit_json unusable indent", lambda: m.emit_json(1, indent=1.5), setup=stream, raises=TypeError,
             python_inside=True),
    CallPath("emit_json write raises", m.emit_json, (1,), setup=lambda: stream(c_stream(write=RAISES)),
             raises=TypeError, thread_safe=False),
    CallPath("emit_json flush raises", m.emit_json, (1,), setup=lambda: stream(c_stream(flush=RAISES)),
             raises=ZeroDivisionError, thread_safe=False),
    CallPath("emit_json stream without write", m.emit_json, (1,), setup=lambda: stream(object()),
             raises=AttributeError, thread_safe=False),
    CallPath("emit_json() binding", lambda: m.emit_json(), raises=TypeError),
    # is_envelope
    CallPath("is_envelope(envelope)", m.is_envelope, (ENVELOPE,)),
    CallPath("is_envelope(None)", m.is_envelope, (None,)),
    CallPath("is_envelope(missing key)", m.is_envelope, ({"schema_version": 1},)),
    CallPath("is_envelope(ok not bool)", m.is_envelope, ({**ENVELOPE, "ok": 1},)),
    CallPath("is_envelope(dict subclass)", m.is_envelope, (Holder(ENVELOPE),)),
    CallPath("is_envelope(keys not interned)", m.is_envelope, ({"".join(k): v for k, v in ENVELOPE.items()},)),
    CallPath("is_envelope(a key of another type)", m.is_envelope, ({**ENVELOPE, 1: 2},)),
    CallPath("is_envelope(obj=) keyword", lambda e: m.is_envelope(obj=e), (ENVELOPE,)),
    CallPath("is_envelope StopIteration translated", m.is_envelope, (RaisingContains(),), raises=RuntimeError,
             python_inside=True),
    CallPath("is_envelope item lookup raises", m.is_envelope, (RaisingItem(ENVELOPE),), raises=Boom,
             python_inside=True),
    CallPath("is_envelope empty key set", m.is_envelope, ({},), setup=lambda: rebound(ENVELOPE_KEYS=()),
             raises=KeyError, thread_safe=False),
    CallPath("is_envelope without ENVELOPE_KEYS", m.is_envelope, (ENVELOPE,),
             setup=lambda: rebound(ENVELOPE_KEYS=missing), raises=NameError, thread_safe=False),
    CallPath("is_envelope() binding", lambda: m.is_envelope(), raises=TypeError),
    CallPath("is_envelope bound as a method", lambda h: h.check(), (Holder(ENVELOPE),)),
    # agent_mode_enabled
    CallPath("agent_mode_enabled() outside a command", m.agent_mode_enabled, python_inside=True),  # click's code
    CallPath("agent_mode_enabled(one level)", m.agent_mode_enabled, (chain(1),)),
    CallPath("agent_mode_enabled(five levels)", m.agent_mode_enabled, (FIVE_LEVELS,), held=parents(FIVE_LEVELS)),
    CallPath("agent_mode_enabled(five levels, no flag)", m.agent_mode_enabled, (FIVE_LEVELS_UNSET,),
             held=parents(FIVE_LEVELS_UNSET)),
    CallPath("agent_mode_enabled() in a click context", in_click_context(m.agent_mode_enabled), python_inside=True),
    CallPath("agent_mode_enabled without click", m.agent_mode_enabled, setup=lambda: rebound(click=missing),
             raises=NameError, thread_safe=False),
    CallPath("agent_mode_enabled ctx without obj", m.agent_mode_enabled, (object(),), raises=AttributeError),
    CallPath("agent_mode_enabled ctx without parent", m.agent_mode_enabled, (types.SimpleNamespace(obj=None),),
             raises=AttributeError),
    CallPath("agent_mode_enabled ctx read fails", m.agent_mode_enabled, (failing_read("obj", parent=None),),
             raises=AttributeError),
    CallPath("agent_mode_enabled get raises", m.agent_mode_enabled, (Ctx(RaisingGet()),), raises=Boom,
             python_inside=True),
    CallPath("agent_mode_enabled truth raises", m.agent_mode_enabled, (Ctx({"AGENT_MODE": RaisingTruth()}),),
             raises=Boom, python_inside=True),
    CallPath("agent_mode_enabled parent raises", m.agent_mode_enabled, (RaisingParent(),), raises=Boom,
             python_inside=True),
    CallPath("agent_mode_enabled(1, 2) binding", lambda: m.agent_mode_enabled(1, 2), raises=TypeError),
    # divert_console_to_stderr and its restore
    CallPath("divert and restore", divert_and_close, setup=fresh_console, thread_safe=False),
    CallPath("divert a console writing to a stream and restore", divert_and_close,
             setup=lambda: fresh_console(types.SimpleNamespace(_file=CONSOLE_STREAM)), thread_safe=False,
             held=(CONSOLE_STREAM,)),
    CallPath("divert a Rich console and restore", divert_and_close, setup=lambda: fresh_console(Console()),
             thread_safe=False, python_inside=True),
    CallPath("divert outside a command", m.divert_console_to_stderr, setup=fresh_console, thread_safe=False,
             python_inside=True),  # click's code
    CallPath("divert in a click context", in_click_context(m.divert_console_to_stderr), setup=fresh_console,
             thread_safe=False, python_inside=True),
    CallPath("divert console module unloadable", m.divert_console_to_stderr,
             setup=lambda: module_entry("sdk.cli.console", None), raises=ImportError, thread_safe=False,
             python_inside=True),
    CallPath("divert without a console", m.divert_console_to_stderr,
             setup=lambda: module_entry("sdk.cli.console", types.ModuleType("sdk.cli.console")),
             raises=ImportError, thread_safe=False, python_inside=True),
    CallPath("divert console without _file", m.divert_console_to_stderr, setup=lambda: fresh_console(object()),
             raises=AttributeError, thread_safe=False),
    CallPath("divert without sys", m.divert_console_to_stderr,
             setup=lambda: combined(fresh_console(), rebound(sys=missing)), raises=NameError, thread_safe=False),
    CallPath("divert without click", m.divert_console_to_stderr,
             setup=lambda: combined(fresh_console(), rebound(click=missing)), raises=NameError, thread_safe=False),
    CallPath("divert call_on_close raises", lambda: divert_and_close(RefusingContext), setup=fresh_console,
             raises=TypeError, thread_safe=False),
    CallPath("restore fails", divert_and_close, setup=lambda: fresh_console(GuardedConsole()), raises=Boom,
             thread_safe=False, python_inside=True),
    CallPath("restore called with an argument", restore_with_an_argument, setup=fresh_console, raises=TypeError,
             thread_safe=False),
    CallPath("divert(1, 2) binding", lambda: m.divert_console_to_stderr(1, 2), raises=TypeError),
    # the function objects themselves
    *[CallPath(f"{f.__name__} attributes", read_attributes, (f,)) for f in FUNCTIONS],
    *[CallPath(f"{f.__name__} attributes assigned", set_attributes, (f,), setup=quiet_warnings, thread_safe=False,
               python_inside=True)  # the warnings machinery
      for f in FUNCTIONS],
    *[CallPath(f"{f.__name__} attributes assigned anew", assign_anew, (f,), setup=quiet_warnings, thread_safe=False,
               python_inside=True)
      for f in FUNCTIONS],
    CallPath("attribute of a wrong type", bad_attribute, (m.make_envelope,), raises=TypeError),
]

BY_NAME = {path.name: path for path in PATHS}
assert len(BY_NAME) == len(PATHS), "path names must be unique"


def outcome(path):
    """('ok', None) or ('raised', exception type) of one call, inside its setup."""
    with path.setup():
        try:
            path.call(*path.args)
        except BaseException as e:  # noqa: BLE001 - the outcome is what is compared
            return "raised", type(e)
    return "ok", None
