"""The module against its pure-Python twin, over generated arguments and generated calls."""

import pathlib
import types

import pytest
from hypothesis import given
from hypothesis import strategies as st

import reference_output as twin
import sdk.cli.output as output
import sdk.cli.public_output as public_output
from conftest import Recorder
from paths import Ctx


class Named:
    """A value JSON cannot hold, stringified by emit_json."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return f"<{self.text}>"

    def __eq__(self, other):
        return isinstance(other, Named) and other.text == self.text


class DictSubclass(dict):
    pass


class ListSubclass(list):
    pass


floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([0.0, -0.0, 5e-324, 1e16, 1e22, 1e-7])
scalars = st.none() | st.booleans() | st.integers() | floats | st.text(max_size=8)
not_native = (
    st.builds(pathlib.PurePosixPath, st.text(max_size=5))
    | st.sets(st.integers(), max_size=3)
    | st.decimals(allow_nan=False, places=2)
    | st.builds(Named, st.text(max_size=4))
    | st.complex_numbers(allow_nan=False, max_magnitude=10)
)
keys = st.text(max_size=5) | st.integers() | floats | st.booleans() | st.none()
bad_keys = st.tuples(st.integers()) | st.frozensets(st.integers(), max_size=2)
data = st.recursive(
    scalars | not_native,
    lambda children: (
        st.lists(children, max_size=4)
        | st.tuples(children, children)
        | st.dictionaries(keys, children, max_size=4)
        | st.dictionaries(keys | bad_keys, children, max_size=3)
        | st.builds(DictSubclass, st.dictionaries(st.text(max_size=3), children, max_size=3))
        | st.builds(ListSubclass, st.lists(children, max_size=3))
    ),
    max_leaves=12,
)
# errors and warnings: anything the truth-then-iterate rule has an answer for
messages = (
    st.none()
    | st.lists(st.text(max_size=5), max_size=3)
    | st.tuples(st.text(max_size=3))
    | st.text(max_size=4)
    | st.sampled_from([0, 1, True, False, (), b"ab", {"k": 1}])
    | st.frozensets(st.integers(), max_size=2)
)
indents = st.none() | st.integers(-3, 8) | st.text(max_size=3) | st.sampled_from([1.5, True, False, "\t", b" "])
oks = st.booleans() | st.sampled_from([None, 0, 1, "yes"])


def outcome(function, *args, **kwargs):
    try:
        return "returned", function(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return "raised", type(e)


@given(data, oks, messages, messages)
def test_make_envelope(payload, ok, errors, warnings):
    ours = outcome(output.make_envelope, payload, ok=ok, errors=errors, warnings=warnings)
    theirs = outcome(twin.make_envelope, payload, ok=ok, errors=errors, warnings=warnings)
    assert ours[0] == theirs[0]
    if ours[0] == "raised":
        assert ours[1] is theirs[1]
    else:
        assert list(ours[1].items()) == list(theirs[1].items())
        assert ours[1]["data"] is payload


def emitted(function, monkeypatch, *args, **kwargs):
    recorder = Recorder()
    monkeypatch.setattr(public_output, "unfiltered_stdout", lambda: recorder)
    return outcome(function, *args, **kwargs), recorder.calls


@given(data, oks, messages, indents)
def test_emit_json(payload, ok, errors, indent):
    with pytest.MonkeyPatch.context() as monkeypatch:
        ours = emitted(output.emit_json, monkeypatch, payload, ok=ok, errors=errors, indent=indent)
        theirs = emitted(twin.emit_json, monkeypatch, payload, ok=ok, errors=errors, indent=indent)
    assert ours == theirs


ENVELOPE_VALUES = {
    "schema_version": st.integers() | st.booleans() | floats | st.text(max_size=2) | st.none(),
    "ok": st.booleans() | st.integers(-1, 2) | st.none() | st.text(max_size=1),
    "data": data,
    "errors": st.lists(st.text(max_size=2), max_size=2) | st.builds(ListSubclass) | st.tuples() | st.none(),
    "warnings": st.lists(st.integers(), max_size=2) | st.builds(ListSubclass) | st.text(max_size=2) | st.none(),
}


@st.composite
def envelopes(draw):
    present = draw(st.lists(st.sampled_from(list(ENVELOPE_VALUES)), unique=True))
    envelope = {key: draw(ENVELOPE_VALUES[key]) for key in present}
    if draw(st.booleans()):
        envelope["extra"] = draw(scalars)
    container = draw(st.sampled_from([dict, DictSubclass, types.MappingProxyType, list]))
    return container(envelope) if container is not list else list(envelope.items())


@given(envelopes() | data)
def test_is_envelope(value):
    ours = output.is_envelope(value)
    assert ours is twin.is_envelope(value)


flags = st.none() | st.booleans() | st.integers(-1, 2) | st.text(max_size=2) | st.lists(st.none(), max_size=1)
levels = (
    st.none()
    | st.dictionaries(st.sampled_from(["AGENT_MODE", "other"]), flags, max_size=2)
    | st.builds(DictSubclass, st.dictionaries(st.just("AGENT_MODE"), flags, max_size=1))
    | st.builds(types.MappingProxyType, st.fixed_dictionaries({"AGENT_MODE": flags}))
    | st.integers()
)


@given(st.lists(levels, min_size=1, max_size=6))
def test_agent_mode_enabled(objs):
    ctx = None
    for obj in objs:
        ctx = Ctx(obj, ctx)
    assert output.agent_mode_enabled(ctx) is twin.agent_mode_enabled(ctx)


# ---------------------------------------------------------------------------
# Argument binding against plain Python functions with the same signatures


def make_envelope(data, *, ok=True, errors=None, warnings=None):
    pass


def emit_json(data, *, ok=True, errors=None, warnings=None, indent=2):
    pass


def agent_mode_enabled(ctx=None):
    pass


def divert_console_to_stderr(ctx=None):
    pass


def is_envelope(obj):
    pass


PLAIN = [make_envelope, emit_json, agent_mode_enabled, divert_console_to_stderr, is_envelope]
NAMES = ["data", "ok", "errors", "warnings", "indent", "ctx", "obj", "status"]


def binds(function, nargs, keywords):
    # Every value is None: each body then succeeds, and a TypeError can only
    # come from binding.
    try:
        function(*[None] * nargs, **dict.fromkeys(keywords))
    except TypeError:
        return False
    return True


@given(st.sampled_from(PLAIN), st.integers(0, 3), st.lists(st.sampled_from(NAMES), unique=True, max_size=5))
def test_binding(plain, nargs, keywords):
    ours = getattr(output, plain.__name__)
    with pytest.MonkeyPatch.context() as monkeypatch:
        recorder = Recorder()
        monkeypatch.setattr(public_output, "unfiltered_stdout", lambda: recorder)
        monkeypatch.setattr("sdk.cli.console.console", types.SimpleNamespace(_file=None))
        assert binds(ours, nargs, keywords) == binds(plain, nargs, keywords)
