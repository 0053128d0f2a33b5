"""emit_json: the text, the one write and flush, the order of steps, each failing step."""

import json
import math
import pathlib
import sys

import pytest

import sdk.cli.output as output
import sdk.cli.public_output as public_output
from conftest import Recorder, module_entries, rebind, run_json, run_python
from paths import self_containing
from support import LINE, Boom
from sdk.cli.output import emit_json
from test_make_envelope import LIST_RULES

INDENTED = """\
{
  "schema_version": 1,
  "ok": true,
  "data": {
    "widgets": [
      "a",
      "b"
    ]
  },
  "errors": [],
  "warnings": []
}
"""

ONE_LINE = '{"schema_version": 1, "ok": true, "data": {"widgets": ["a", "b"]}, "errors": [], "warnings": []}\n'


def test_default_is_the_indented_document_in_one_write_then_flush(implementation, stream):
    assert implementation.emit_json({"widgets": ["a", "b"]}) is None
    assert stream.calls == [("write", INDENTED), ("flush",)]


def test_indent_none_gives_one_document_per_line(implementation, stream):
    implementation.emit_json({"widgets": ["a", "b"]}, indent=None)
    implementation.emit_json({"widgets": ["a", "b"]}, indent=None)
    assert stream.text == ONE_LINE * 2
    assert [c[0] for c in stream.calls] == ["write", "flush", "write", "flush"]


@pytest.mark.parametrize(
    "indent, text",
    [
        (0, '{\n"schema_version": 1,\n"ok": true,\n"data": [\n1\n],\n"errors": [],\n"warnings": []\n}\n'),
        (-3, '{\n"schema_version": 1,\n"ok": true,\n"data": [\n1\n],\n"errors": [],\n"warnings": []\n}\n'),
        ("\t", '{\n\t"schema_version": 1,\n\t"ok": true,\n\t"data": [\n\t\t1\n\t],\n\t"errors": [],\n'
               '\t"warnings": []\n}\n'),
        (1, '{\n "schema_version": 1,\n "ok": true,\n "data": [\n  1\n ],\n "errors": [],\n "warnings": []\n}\n'),
    ],
)
def test_indent_forms(implementation, stream, indent, text):
    implementation.emit_json([1], indent=indent)
    assert stream.text == text


@pytest.mark.parametrize(
    "data, text",
    [
        (pathlib.PurePosixPath("/tmp/x"), '"/tmp/x"'),
        ((1, "two"), '[1, "two"]'),
        ("café", '"caf\\u00e9"'),
        ("\U0001F600", '"\\ud83d\\ude00"'),
        ([math.nan, math.inf, -math.inf], "[NaN, Infinity, -Infinity]"),
        ({7: "a", 2.5: "b", True: "c", None: "d"}, '{"7": "a", "2.5": "b", "true": "c", "null": "d"}'),
        ({"nested": {}, "list": []}, '{"nested": {}, "list": []}'),
    ],
)
def test_values(implementation, stream, data, text):
    implementation.emit_json(data, indent=None)
    assert stream.text == f'{{"schema_version": 1, "ok": true, "data": {text}, "errors": [], "warnings": []}}\n'
    assert stream.text.isascii()


def test_ok_false_is_written_and_returns(implementation, stream):
    assert implementation.emit_json(None, ok=False, errors=["bad"], indent=None) is None
    assert json.loads(stream.text) == {"schema_version": 1, "ok": False, "data": None, "errors": ["bad"],
                                       "warnings": []}


@pytest.mark.parametrize("value, expected", LIST_RULES)
@pytest.mark.parametrize("key", ["errors", "warnings"])
def test_errors_and_warnings_follow_the_list_rules(implementation, stream, key, value, expected):
    implementation.emit_json(None, indent=None, **{key: value})
    assert json.loads(stream.text)[key] == expected


@pytest.mark.parametrize(
    "data, exception",
    [({(1, 2): "tuple key"}, TypeError), (self_containing(), ValueError)],
)
def test_serialisation_failure_writes_nothing(stream, data, exception):
    with pytest.raises(exception) as info:
        emit_json(data)
    assert stream.calls == [] and stream.accessed == 1
    assert module_entries(info.value) == [("sdk.cli.output.emit_json", LINE.emit_json_write)]


def test_make_envelope_is_called_with_data_by_position_then_ok_errors_warnings(stream, restore_namespace):
    seen = []

    def spy(*args, **kwargs):
        seen.append((args, list(kwargs.items())))
        return {"replaced": True}

    restore_namespace["make_envelope"] = spy
    emit_json("d", warnings=["w"], errors=("e",), ok=0, indent=None)
    assert seen == [(("d",), [("ok", 0), ("errors", ("e",)), ("warnings", ["w"])])]
    assert stream.text == '{"replaced": true}\n'


def test_dumps_gets_exactly_indent_and_the_str_type(stream, restore_namespace):
    seen = []

    class FakeJson:
        @staticmethod
        def dumps(*args, **kwargs):
            seen.append((args, list(kwargs.items())))
            return "TEXT"

    restore_namespace["_json"] = FakeJson
    restore_namespace["str"] = repr  # the default is the type itself, not a name lookup
    emit_json([1], indent="x")
    (args, kwargs), = seen
    assert args == (output.make_envelope([1]),)
    assert kwargs == [("indent", "x"), ("default", str)] and kwargs[1][1] is str
    assert stream.calls == [("write", "TEXT\n"), ("flush",)]


def test_replacements_take_effect_at_the_next_call(stream, restore_namespace, monkeypatch):
    first = json.dumps(output.make_envelope(1))
    emit_json(1, indent=None)
    restore_namespace["make_envelope"] = lambda data, **kw: ["made", data]
    emit_json(2, indent=None)
    other = Recorder()
    monkeypatch.setattr(public_output, "unfiltered_stdout", lambda: other)
    emit_json(3, indent=None)
    assert stream.text.splitlines() == [first, '["made", 2]']
    assert other.calls == [("write", '["made", 3]\n'), ("flush",)]



def raise_boom(*args, **kwargs):
    raise Boom


class NoWrite:
    def flush(self):
        raise AssertionError("flushed")


class RaisingWrite(Recorder):
    def write(self, text):
        super().write(text)
        raise Boom


class NoFlush:
    def __init__(self):
        self.written = []

    def write(self, text):
        self.written.append(text)


class RaisingFlush(Recorder):
    def flush(self):
        super().flush()
        raise Boom


class Unprintable:
    def __str__(self):
        raise Boom


def patch_public_output(attribute, value):
    def apply(namespace, monkeypatch):
        if value is None:
            monkeypatch.delattr(public_output, attribute)
        else:
            monkeypatch.setattr(public_output, attribute, value)
    return apply


def stream_of(factory):
    return patch_public_output("unfiltered_stdout", lambda: factory())


def unloadable_stream_module(namespace, monkeypatch):
    monkeypatch.setitem(sys.modules, "sdk.cli.public_output", None)


FAILURES = [
    # setup, data, indent, exception, message, line
    (unloadable_stream_module, 1, 2, ModuleNotFoundError,
     "import of sdk.cli.public_output halted; None in sys.modules", LINE.emit_json_import),
    (rebind("make_envelope", None), 1, 2, NameError, "name 'make_envelope' is not defined", LINE.emit_json_envelope),
    (rebind("make_envelope", raise_boom), 1, 2, Boom, "", LINE.emit_json_envelope),
    (patch_public_output("unfiltered_stdout", None), 1, 2, ImportError, "cannot import name unfiltered_stdout", LINE.emit_json_import),
    (patch_public_output("unfiltered_stdout", raise_boom), 1, 2, Boom, "", LINE.emit_json_stream),
    (rebind("_json", None), 1, 2, NameError, "name '_json' is not defined", LINE.emit_json_write),
    (rebind("_json", object()), 1, 2, AttributeError, "'object' object has no attribute 'dumps'", LINE.emit_json_write),
    (stream_of(Recorder), Unprintable(), 2, Boom, "", LINE.emit_json_write),
    (stream_of(Recorder), 1, 1.5, TypeError, "can't multiply sequence by non-int of type 'float'", LINE.emit_json_write),
    (stream_of(NoWrite), 1, 2, AttributeError, "'NoWrite' object has no attribute 'write'", LINE.emit_json_write),
    (stream_of(RaisingWrite), 1, 2, Boom, "", LINE.emit_json_write),
    (stream_of(NoFlush), 1, 2, AttributeError, "'NoFlush' object has no attribute 'flush'", LINE.emit_json_flush),
    (stream_of(RaisingFlush), 1, 2, Boom, "", LINE.emit_json_flush),
]


@pytest.mark.parametrize("setup, data, indent, exception, message, line", FAILURES)
def test_failing_steps(restore_namespace, monkeypatch, setup, data, indent, exception, message, line):
    setup(restore_namespace, monkeypatch)
    with pytest.raises(exception) as info:
        emit_json(data, indent=indent)
    assert str(info.value) == message
    assert module_entries(info.value) == [("sdk.cli.output.emit_json", line)]


def test_write_failure_means_no_flush(monkeypatch):
    recorder = RaisingWrite()
    monkeypatch.setattr(public_output, "unfiltered_stdout", lambda: recorder)
    with pytest.raises(Boom):
        emit_json([1])
    assert [c[0] for c in recorder.calls] == ["write"]


def test_flush_failure_after_the_whole_document(monkeypatch):
    recorder = NoFlush()
    monkeypatch.setattr(public_output, "unfiltered_stdout", lambda: recorder)
    with pytest.raises(AttributeError):
        emit_json({"widgets": ["a", "b"]})
    assert recorder.written == [INDENTED]


def test_accessor_falls_back_to_a_loaded_submodule(monkeypatch):
    submodule = type(sys)("sdk.cli.public_output.unfiltered_stdout")
    monkeypatch.delattr(public_output, "unfiltered_stdout")
    monkeypatch.setitem(sys.modules, "sdk.cli.public_output.unfiltered_stdout", submodule)
    # The import finds the submodule; calling a module is what fails.
    with pytest.raises(TypeError, match="'module' object is not callable") as info:
        emit_json(1)
    assert module_entries(info.value) == [("sdk.cli.output.emit_json", LINE.emit_json_stream)]


FRESH_IMPORT_ORDER = """
import json, sys
import sdk.cli.output as output
def fail(*args, **kwargs):
    raise KeyError("no envelope")
output.make_envelope = fail
try:
    output.emit_json(1)
except KeyError:
    pass
after_failure = "sdk.cli.public_output" in sys.modules
del output.make_envelope  # falls back to nothing: NameError, still no import
try:
    output.emit_json(1)
except NameError:
    pass
print(json.dumps([after_failure, "sdk.cli.public_output" in sys.modules]))
"""


def test_failed_envelope_means_no_import_of_the_stream_module():
    assert run_json(FRESH_IMPORT_ORDER) == [False, False]


def test_real_process_stdout_carries_exactly_the_documents():
    proc = run_python(
        """
        from pathlib import PurePosixPath
        from sdk.cli.output import emit_json
        emit_json({"widgets": ["a", "b"]})
        emit_json({"path": PurePosixPath("/x")}, ok=False, errors=["e"], indent=None)
        """
    )
    assert proc.stdout == INDENTED + (
        '{"schema_version": 1, "ok": false, "data": {"path": "/x"}, "errors": ["e"], "warnings": []}\n'
    )
    assert proc.stderr == ""


def test_real_process_bypasses_a_rich_live_display():
    # While a live display redirects stdout, the envelope still reaches the
    # real standard output as one intact document.
    proc = run_python(
        """
        from rich.console import Console
        from rich.live import Live
        import sys
        from sdk.cli.output import emit_json
        console = Console(file=sys.stderr)
        with Live("working", console=console, redirect_stdout=True, transient=True):
            emit_json({"n": 1}, indent=None)
        """
    )
    assert proc.stdout == '{"schema_version": 1, "ok": true, "data": {"n": 1}, "errors": [], "warnings": []}\n'
