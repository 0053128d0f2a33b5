"""The five function objects: metadata, attribute rules, argument binding, method binding."""

import copy
import inspect
import pickle
import typing
import warnings

import _testcapi
import click
import pytest

import sdk.cli.output as output
from conftest import SOURCE, module_entries, traceback_entries
from support import FUNCTION_NAMES, LINE
from expected_texts import DOCS


# name: (parameters, keyword-only count, __defaults__, __kwdefaults__, annotations, line)
SIGNATURES = {
    "make_envelope": (
        ("data", "ok", "errors", "warnings"),
        3,
        None,
        {"ok": True, "errors": None, "warnings": None},
        {"data": "Any", "ok": "bool", "errors": "list[str] | None", "warnings": "list[str] | None",
         "return": "dict[str, Any]"},
        LINE.make_envelope,
    ),
    "emit_json": (
        ("data", "ok", "errors", "warnings", "indent"),
        4,
        None,
        {"ok": True, "errors": None, "warnings": None, "indent": 2},
        {"data": "Any", "ok": "bool", "errors": "list[str] | None", "warnings": "list[str] | None",
         "indent": "int | None", "return": "None"},
        LINE.emit_json,
    ),
    "agent_mode_enabled": (("ctx",), 0, (None,), None, {"ctx": "click.Context | None", "return": "bool"}, LINE.agent_mode_enabled),
    "divert_console_to_stderr": (("ctx",), 0, (None,), None, {"ctx": "click.Context | None", "return": "None"}, LINE.divert_console_to_stderr),
    "is_envelope": (("obj",), 0, None, None, {"obj": "Any", "return": "bool"}, LINE.is_envelope),
}


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_metadata(name):
    f = getattr(output, name)
    parameters, kwonly, defaults, kwdefaults, annotations, line = SIGNATURES[name]
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == "sdk.cli.output"
    assert f.__doc__ == DOCS[name]
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ == kwdefaults
    if kwdefaults is not None:
        assert list(f.__kwdefaults__) == list(kwdefaults)
        assert f.__kwdefaults__ is f.__kwdefaults__
    assert list(f.__annotations__.items()) == list(annotations.items())
    assert f.__annotations__ is f.__annotations__
    assert f.__globals__ is vars(output)
    assert f.__closure__ is None
    assert f.__dict__ == {}
    code = f.__code__
    assert code is f.__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (1, 0, kwonly)
    assert code.co_varnames == parameters
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert (code.co_name, code.co_filename, code.co_firstlineno) == (name, SOURCE, line)


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_introspection_sees_a_plain_function(name):
    f = getattr(output, name)
    parameters, kwonly, _, _, annotations, _ = SIGNATURES[name]
    signature = inspect.signature(f)
    kinds = [p.kind for p in signature.parameters.values()]
    assert list(signature.parameters) == list(parameters)
    assert kinds == [inspect.Parameter.POSITIONAL_OR_KEYWORD] + [inspect.Parameter.KEYWORD_ONLY] * kwonly
    assert {p.name: p.annotation for p in signature.parameters.values()} == {
        k: v for k, v in annotations.items() if k != "return"
    }
    assert signature.return_annotation == annotations["return"]
    hints = typing.get_type_hints(f)
    assert set(hints) == set(annotations)
    assert str(inspect.signature(f, eval_str=True)).startswith("(")


def test_signature_defaults_shown_by_inspect():
    signature = inspect.signature(output.emit_json)
    assert [p.default for p in signature.parameters.values()] == [inspect.Parameter.empty, True, None, None, 2]
    assert inspect.signature(output.agent_mode_enabled).parameters["ctx"].default is None


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_pickles_and_copies_by_reference(name):
    f = getattr(output, name)
    assert pickle.loads(pickle.dumps(f)) is f
    assert copy.copy(f) is f and copy.deepcopy(f) is f


def test_binds_as_a_method():
    class Holder(dict):
        check = output.is_envelope

    envelope = output.make_envelope(None)
    assert Holder.check is output.is_envelope
    assert Holder(envelope).check() is True  # the instance is the argument
    assert Holder().check() is False
    assert inspect.signature(Holder().check).parameters == {}


# ---------------------------------------------------------------------------
# Attribute assignment


@pytest.fixture
def fresh_function():
    """make_envelope with its attributes put back after the test."""
    f = output.make_envelope
    saved = {a: getattr(f, a) for a in ("__name__", "__qualname__", "__module__", "__doc__",
                                        "__defaults__", "__kwdefaults__", "__annotations__")}
    saved_kwdefaults = dict(f.__kwdefaults__)
    yield f
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for attribute, value in saved.items():
            setattr(f, attribute, value)
    f.__kwdefaults__.clear()
    f.__kwdefaults__.update(saved_kwdefaults)
    f.__dict__.clear()


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("__name__", 5, "__name__ must be set to a string object"),
        ("__qualname__", 5, "__qualname__ must be set to a string object"),
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", [("ok", False)], "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", "x", "__annotations__ must be set to a dict object"),
    ],
)
def test_assignment_of_a_wrong_type_is_refused(fresh_function, attribute, value, message):
    before = getattr(fresh_function, attribute)
    with pytest.raises(TypeError) as info:
        setattr(fresh_function, attribute, value)
    assert str(info.value) == message
    assert getattr(fresh_function, attribute) is before


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_names_cannot_be_deleted(fresh_function, attribute):
    with pytest.raises(TypeError, match=f"{attribute} must be set to a string object"):
        delattr(fresh_function, attribute)


@pytest.mark.parametrize(
    "attribute, value",
    [("__name__", "renamed"), ("__qualname__", "A.renamed"), ("__doc__", 42), ("__module__", None),
     ("__annotations__", {"x": "int"})],
)
def test_assignment_is_kept(fresh_function, attribute, value):
    setattr(fresh_function, attribute, value)
    assert getattr(fresh_function, attribute) == value


def test_renaming_keeps_the_messages_and_entries_of_the_signature(fresh_function):
    fresh_function.__name__ = "renamed"
    with pytest.raises(TypeError, match=r"^make_envelope\(\) takes exactly 1"):
        output.make_envelope()


def test_deleting_doc_and_dropping_annotations(fresh_function):
    del fresh_function.__doc__
    assert fresh_function.__doc__ is None
    old = fresh_function.__annotations__
    fresh_function.__annotations__ = None
    new = fresh_function.__annotations__
    assert new == {} and new is not old and fresh_function.__annotations__ is new
    del fresh_function.__annotations__
    assert fresh_function.__annotations__ == {}


def test_free_attributes_live_in_dict(fresh_function):
    fresh_function.marker = 1
    assert fresh_function.__dict__ == {"marker": 1}
    fresh_function.__dict__ = {"other": 2}
    assert fresh_function.other == 2 and not hasattr(fresh_function, "marker")


@pytest.mark.parametrize("value", [5, None])
def test_dict_must_stay_a_dict(fresh_function, value):
    # A non-dict __dict__ would break every attribute lookup on the function.
    with pytest.raises(TypeError):
        fresh_function.__dict__ = value


@pytest.mark.parametrize("attribute", ["__globals__", "__closure__", "__code__"])
def test_read_only_attributes(fresh_function, attribute):
    with pytest.raises(AttributeError):
        setattr(fresh_function, attribute, getattr(fresh_function, attribute))


class Defaults(tuple):
    pass


class KeywordDefaults(dict):
    pass


@pytest.mark.parametrize(
    "attribute, value",
    [("__kwdefaults__", {"ok": False}), ("__kwdefaults__", None), ("__defaults__", (False,)), ("__defaults__", None),
     # Subclasses are taken, as a Python function's setters take them.
     ("__kwdefaults__", KeywordDefaults(ok=False)), ("__defaults__", Defaults((False,)))],
)
def test_assigned_defaults_warn_and_do_not_change_calls(fresh_function, attribute, value):
    with pytest.warns(RuntimeWarning):
        setattr(fresh_function, attribute, value)
    assert getattr(fresh_function, attribute) == value
    assert output.make_envelope(1)["ok"] is True


def test_assigned_defaults_fail_when_warnings_are_errors(fresh_function):
    before = fresh_function.__kwdefaults__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            fresh_function.__kwdefaults__ = {"ok": False}
    assert fresh_function.__kwdefaults__ is before


def test_defaults_changed_in_place_do_not_change_calls(fresh_function):
    fresh_function.__kwdefaults__["ok"] = False
    assert fresh_function.__kwdefaults__["ok"] is False
    assert output.make_envelope(1)["ok"] is True


# ---------------------------------------------------------------------------
# Argument binding, through each calling convention


def call_python(f, args, kwargs):
    return f(*args, **kwargs)


def call_vectorcall(f, args, kwargs):
    # keyword names apart from their values
    return _testcapi.pyobject_vectorcall(f, tuple(args) + tuple(kwargs.values()), tuple(kwargs) or None)


def call_with_dict(f, args, kwargs):
    # keyword arguments in a dict, through tp_call
    return _testcapi.pyvectorcall_call(f, tuple(args), kwargs)


CONVENTIONS = [call_python, call_vectorcall, call_with_dict]

BINDING_ERRORS = [
    ("make_envelope", (), {}, "make_envelope() takes exactly 1 positional argument (0 given)"),
    ("make_envelope", (1, 2), {}, "make_envelope() takes exactly 1 positional argument (2 given)"),
    ("make_envelope", (), {"ok": True}, "make_envelope() takes exactly 1 positional argument (0 given)"),
    ("make_envelope", (), {"status": 1}, "make_envelope() takes exactly 1 positional argument (0 given)"),
    ("make_envelope", (), {"status": 1, "data": 2}, "make_envelope() got an unexpected keyword argument 'status'"),
    ("make_envelope", (1,), {"data": 2}, "make_envelope() got multiple values for keyword argument 'data'"),
    ("make_envelope", (1,), {"status": 2}, "make_envelope() got an unexpected keyword argument 'status'"),
    ("make_envelope", (1, 2), {"status": 3}, "make_envelope() takes exactly 1 positional argument (2 given)"),
    ("make_envelope", (1,), {"status": 1, "data": 2}, "make_envelope() got an unexpected keyword argument 'status'"),
    ("make_envelope", (1,), {"data": 2, "status": 1}, "make_envelope() got multiple values for keyword argument 'data'"),
    ("emit_json", (1, 2, 3), {}, "emit_json() takes exactly 1 positional argument (3 given)"),
    ("emit_json", (1,), {"indent": 3, "sort_keys": True}, "emit_json() got an unexpected keyword argument 'sort_keys'"),
    ("emit_json", (), {"indent": None}, "emit_json() takes exactly 1 positional argument (0 given)"),
    ("agent_mode_enabled", (1, 2), {}, "agent_mode_enabled() takes at most 1 positional argument (2 given)"),
    ("agent_mode_enabled", (1,), {"ctx": 2}, "agent_mode_enabled() got multiple values for keyword argument 'ctx'"),
    ("agent_mode_enabled", (), {"context": 2}, "agent_mode_enabled() got an unexpected keyword argument 'context'"),
    ("divert_console_to_stderr", (1, 2), {},
     "divert_console_to_stderr() takes at most 1 positional argument (2 given)"),
    ("divert_console_to_stderr", (None,), {"ctx": None},
     "divert_console_to_stderr() got multiple values for keyword argument 'ctx'"),
    ("is_envelope", (), {}, "is_envelope() takes exactly 1 positional argument (0 given)"),
    ("is_envelope", (), {"ok": 1}, "is_envelope() takes exactly 1 positional argument (0 given)"),
    ("is_envelope", (1, 2), {}, "is_envelope() takes exactly 1 positional argument (2 given)"),
]


@pytest.mark.parametrize("call", CONVENTIONS)
@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(call, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(getattr(output, name), args, kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [(f"sdk.cli.output.{name}", SIGNATURES[name][-1])]


def test_binding_error_entry_is_framed_like_an_interpreted_frame():
    def caller():
        output.is_envelope()

    with pytest.raises(TypeError) as info:
        caller()
    entries = traceback_entries(info.value)
    # test function, caller, then the module's entry, innermost last
    assert [e[1] for e in entries[-2:]] == ["caller", "sdk.cli.output.is_envelope"]
    assert entries[-1][3] is vars(output)


@pytest.mark.parametrize("call", CONVENTIONS)
@pytest.mark.parametrize(
    "name, args, kwargs, expected",
    [
        ("is_envelope", (), {"obj": {}}, False),
        ("agent_mode_enabled", (), {"ctx": None}, False),
        ("agent_mode_enabled", (), {}, False),
        ("make_envelope", (), {"data": 7}, output.make_envelope(7)),
        ("make_envelope", (7,), {"warnings": ["w"], "ok": False}, output.make_envelope(7, ok=False, warnings=["w"])),
    ],
)
def test_keyword_forms_bind_like_positional_ones(call, name, args, kwargs, expected):
    assert call(getattr(output, name), args, kwargs) == expected


def test_keyword_of_a_str_subclass_binds_as_the_equal_string():
    class Name(str):
        def __eq__(self, other):
            raise AssertionError("compared through __eq__")

        __hash__ = str.__hash__

    envelope = _testcapi.pyobject_vectorcall(output.make_envelope, (1, False), (Name("ok"),))
    assert envelope["ok"] is False


def test_keyword_names_must_be_strings():
    with pytest.raises(TypeError) as info:
        _testcapi.pyobject_vectorcall(output.make_envelope, (1, 2), (5,))
    assert str(info.value) == "make_envelope() keywords must be strings"
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        output.make_envelope(1, **{5: 2})


def test_spread_mapping_binds_ok():
    assert output.make_envelope(1, **{"ok": False})["ok"] is False


def test_failed_binding_runs_nothing(restore_namespace):
    errors = iter(["e"])
    del restore_namespace["SCHEMA_VERSION"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'bad'"):
        output.make_envelope(1, errors=errors, bad=1)
    assert list(errors) == ["e"]


def test_help_shows_the_documented_texts():
    import pydoc

    from expected_texts import DESCRIPTIONS, MODULE_DOC

    page = pydoc.render_doc(output, renderer=pydoc.plaintext)
    assert MODULE_DOC.splitlines()[0] in page and "Contract rules:" in page
    for name, description in DESCRIPTIONS.items():
        function_page = pydoc.render_doc(getattr(output, name), renderer=pydoc.plaintext)
        assert description.splitlines()[0] in function_page and description.splitlines()[0] in page
