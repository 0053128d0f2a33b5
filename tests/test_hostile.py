"""Callers that fight back: raising protocol methods, rebound names, vanished modules, re-entry."""

import gc
import importlib
import sys
import types

import pytest

import sdk.cli
import sdk.cli.console
import sdk.cli.output as output
import sdk.cli.public_output as public_output
from conftest import Recorder, module_entries
from sdk.cli.output import agent_mode_enabled, divert_console_to_stderr, emit_json, is_envelope, make_envelope
from support import LINE, Boom



def boom(*args, **kwargs):
    raise Boom


def hostile(**methods):
    """An instance of a fresh class with the given special methods."""
    return type("Hostile", (), methods)()


def hostile_dict(**methods):
    envelope = make_envelope(None)
    return type("HostileDict", (dict,), methods)(envelope)


def envelope_call(**kwargs):
    return lambda: make_envelope(None, **kwargs)


CASES = [
    # call, exception, the module's entry
    (envelope_call(errors=hostile(__bool__=boom)), ("make_envelope", LINE.make_envelope_errors)),
    (envelope_call(warnings=hostile(__bool__=lambda s: True, __iter__=boom)), ("make_envelope", LINE.make_envelope_warnings)),
    (envelope_call(errors=hostile(__len__=boom)), ("make_envelope", LINE.make_envelope_errors)),  # truth through the length
    (envelope_call(errors=hostile(__bool__=lambda s: True, __iter__=lambda s: s, __next__=boom)),
     ("make_envelope", LINE.make_envelope_errors)),
    (lambda: is_envelope(hostile_dict(__contains__=boom)), ("is_envelope", LINE.is_envelope)),
    (lambda: is_envelope(hostile_dict(__getitem__=boom)), ("is_envelope", LINE.is_envelope)),
    (lambda: agent_mode_enabled(types.SimpleNamespace(obj=type("D", (dict,), {"get": boom})(), parent=None)),
     ("agent_mode_enabled", LINE.agent_mode_flag)),
    (lambda: agent_mode_enabled(types.SimpleNamespace(obj={"AGENT_MODE": hostile(__bool__=boom)}, parent=None)),
     ("agent_mode_enabled", LINE.agent_mode_flag)),
    (lambda: emit_json({"value": hostile(__str__=boom)}), ("emit_json", LINE.emit_json_write)),
    (lambda: emit_json({"value": hostile(__str__=lambda s: 5)}), ("emit_json", LINE.emit_json_write)),  # a str that is not one
]


@pytest.mark.parametrize("call, entry", CASES)
def test_raising_protocol_methods_pass_unchanged(stream, call, entry):
    with pytest.raises((Boom, TypeError)) as info:
        call()
    assert module_entries(info.value) == [(f"sdk.cli.output.{entry[0]}", entry[1])]
    assert stream.texts == []


def test_raising_write_reaches_the_caller(monkeypatch):
    stream = hostile(write=boom, flush=boom)
    monkeypatch.setattr(public_output, "unfiltered_stdout", lambda: stream)
    with pytest.raises(Boom):
        emit_json(1)


class Unraisable:
    """Records the exceptions that a __del__ could not raise."""

    def __init__(self, monkeypatch):
        self.seen = []
        monkeypatch.setattr(sys, "unraisablehook", lambda info: self.seen.append(info.exc_type))


def test_raising_del_inside_a_call_is_unraisable_only(monkeypatch):
    unraisable = Unraisable(monkeypatch)

    class Dying:
        def __iter__(self):
            return iter(["e"])

        def __del__(self):
            raise Boom

    def make_stream():
        return type("DyingStream", (Recorder,), {"__del__": boom})()

    assert make_envelope(None, errors=Dying())["errors"] == ["e"]
    monkeypatch.setattr(public_output, "unfiltered_stdout", make_stream)
    assert emit_json(1) is None  # the stream dies inside the call
    gc.collect()
    assert unraisable.seen == [Boom, Boom]


def test_names_rebound_while_a_call_runs(restore_namespace, stream):
    def rebinding(name, value):
        class Rebinding:
            def __bool__(self):
                restore_namespace[name] = value
                return False
        return Rebinding()

    # SCHEMA_VERSION was read before errors: this call keeps 1, the next sees 2
    assert make_envelope(None, errors=rebinding("SCHEMA_VERSION", 2))["schema_version"] == 1
    assert make_envelope(None)["schema_version"] == 2
    # _json is resolved after make_envelope ran: the rebinding counts at once
    fake = types.SimpleNamespace(dumps=lambda envelope, **kw: "REBOUND")
    emit_json(None, errors=rebinding("_json", fake))
    assert stream.texts == ["REBOUND\n"]


def test_make_envelope_rebound_to_itself_reentered(restore_namespace, stream):
    real, depth = output.make_envelope, []

    def nested(data, **kwargs):
        depth.append(data)
        if len(depth) < 3:
            emit_json(len(depth), indent=None)  # re-enters the module mid-call
        return real(data, **kwargs)

    restore_namespace["make_envelope"] = nested
    emit_json(0, indent=None)
    # inner emissions finish first; each is whole
    assert [eval_data(t) for t in stream.texts] == [2, 1, 0]


def eval_data(text):
    import json

    return json.loads(text)["data"]


def test_writes_that_reenter_emit_whole_documents(monkeypatch):
    texts = []

    class Echo:
        def write(self, text):
            texts.append(text)
            if len(texts) < 3:
                emit_json(len(texts), indent=None)

        def flush(self):
            pass

    stream = Echo()
    monkeypatch.setattr(public_output, "unfiltered_stdout", lambda: stream)
    emit_json(0, indent=None)
    assert [eval_data(t) for t in texts] == [0, 1, 2]


def test_membership_that_reenters_is_envelope():
    class Checking(dict):
        def __contains__(self, key):
            return is_envelope(make_envelope(key)) and super().__contains__(key)

    assert is_envelope(Checking(make_envelope(None))) is True


def test_get_that_reenters_agent_mode_enabled():
    inner = types.SimpleNamespace(obj={"AGENT_MODE": True}, parent=None)

    class Asking(dict):
        def get(self, key):
            return agent_mode_enabled(inner)

    assert agent_mode_enabled(types.SimpleNamespace(obj=Asking(), parent=None)) is True


@pytest.fixture
def package_attributes(monkeypatch):
    """Puts the submodule attributes of sdk.cli back, which a fresh import rebinds."""
    for name in ("console", "public_output", "output"):
        monkeypatch.setattr(sdk.cli, name, getattr(sdk.cli, name))


def test_removed_module_table_entries(monkeypatch, stream, package_attributes, capsys):
    monkeypatch.delitem(sys.modules, "sdk.cli.output")
    assert make_envelope(1)["data"] == 1 and is_envelope(make_envelope(1))
    assert importlib.import_module("sdk.cli.output") is output
    # The stream module is imported afresh by the next call, and its own
    # accessor (the real standard output) is the one used.
    monkeypatch.delitem(sys.modules, "sdk.cli.public_output")
    emit_json(1, indent=None)
    assert sys.modules["sdk.cli.public_output"] is not public_output
    assert capsys.readouterr().out == '{"schema_version": 1, "ok": true, "data": 1, "errors": [], "warnings": []}\n'
    assert stream.texts == []


def test_removed_console_module_is_imported_again(monkeypatch, package_attributes):
    original = sys.modules["sdk.cli.console"]
    monkeypatch.delitem(sys.modules, "sdk.cli.console")
    ctx = types.SimpleNamespace(callbacks=[])
    ctx.call_on_close = ctx.callbacks.append
    divert_console_to_stderr(ctx)
    reloaded = sys.modules["sdk.cli.console"]
    assert reloaded is not original and reloaded.console._file is sys.stderr
    ctx.callbacks[0]()
    assert reloaded.console._file is None
