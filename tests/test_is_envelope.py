"""is_envelope: the acceptance table, the order of checks, what it reads, its one translation."""

import json
import types

import pytest

import sdk.cli.output as output
from conftest import module_entries
from sdk.cli.output import is_envelope, make_envelope
from support import LINE, Boom


def base(**changes):
    envelope = {"schema_version": 1, "ok": True, "data": None, "errors": [], "warnings": []}
    envelope.update(changes)
    return envelope


def without(key):
    envelope = base()
    del envelope[key]
    return envelope


class ListSubclass(list):
    pass


class DictSubclass(dict):
    pass


class ClaimsDict:
    __class__ = dict


class StrSubclass(str):
    pass


EMITTED = json.dumps(make_envelope({"widgets": ["a", "b"]}), indent=2)

TABLE = [
    ("base", base(), True),
    ("made from data only", make_envelope([1]), True),
    ("made with ok False and a tuple of errors", make_envelope(None, ok=False, errors=("a", "b")), True),
    ("made with ok 1", make_envelope(None, ok=1), False),
    ("made with ok None", make_envelope(None, ok=None), False),
    ("emitted text parsed back", json.loads(EMITTED), True),
    ("emitted text unparsed", EMITTED, False),
    ("one more key", base(extra=1), True),
    ("version 2", base(schema_version=2), True),
    ("version 0", base(schema_version=0), True),
    ("version -1", base(schema_version=-1), True),
    ("version True", base(schema_version=True), True),
    ("version 1.0", base(schema_version=1.0), False),
    ("version '1'", base(schema_version="1"), False),
    ("ok 1", base(ok=1), False),
    ("ok 0", base(ok=0), False),
    ("ok None", base(ok=None), False),
    ("ok False with errors", base(ok=False, errors=["e"]), True),
    ("ok True with errors", base(errors=["e"]), True),
    ("errors of non-strings", base(errors=[1, None]), True),
    ("errors a tuple", base(errors=()), False),
    ("warnings a tuple", base(warnings=()), False),
    ("errors None", base(errors=None), False),
    ("warnings None", base(warnings=None), False),
    ("errors a list subclass", base(errors=ListSubclass()), True),
    *[(f"without {key}", without(key), False) for key in output.ENVELOPE_KEYS],
    ("data a list", base(data=[1]), True),
    ("data a number", base(data=3), True),
    ("data a dict", base(data={"x": {}}), True),
    ("dict subclass", DictSubclass(base()), True),
    ("read-only proxy", types.MappingProxyType(base()), False),
    ("None", None, False),
    ("empty dict", {}, False),
    ("a list", [base()], False),
    ("an integer", 1, False),
    ("claims dict through __class__", ClaimsDict(), False),
    # exact dicts of str keys are read in one pass; these shapes reach it or leave it
    ("keys in reverse order", dict(reversed(base().items())), True),
    ("keys not interned", {"".join(k): v for k, v in base().items()}, True),
    ("keys not interned, one missing", {"".join(k): v for k, v in without("warnings").items()}, False),
    ("keys not interned, errors a tuple", {"".join(k): v for k, v in base(errors=()).items()}, False),
    ("a key of another type too", base() | {1: "x"}, True),
    ("a str-subclass key too", base() | {StrSubclass("x"): 1}, True),
    ("more keys than one pass reads", base(**{f"k{i}": i for i in range(10)}), True),
    ("more keys, one missing", {f"k{i}": i for i in range(10)} | without("ok"), False),
]


@pytest.mark.parametrize("value, expected", [row[1:] for row in TABLE], ids=[row[0] for row in TABLE])
def test_acceptance(implementation, value, expected):
    assert implementation.is_envelope(value) is expected
    assert implementation.is_envelope(obj=value) is expected


class Spy(dict):
    """An envelope that records how it is read."""

    def __init__(self, *args, missing=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []
        self.missing = missing

    def __contains__(self, key):
        self.reads.append(("in", key))
        return key not in self.missing and super().__contains__(key)

    def __getitem__(self, key):
        self.reads.append(("get", key))
        return super().__getitem__(key)

    def __iter__(self):
        raise AssertionError("iterated")

    def __len__(self):
        raise AssertionError("counted")

    def keys(self):
        raise AssertionError("keys read")


class Unreadable(list):
    def __iter__(self):
        raise AssertionError("list iterated")

    def __len__(self):
        raise AssertionError("list counted")


def test_reads_each_key_once_in_order_and_nothing_else():
    spy = Spy(base(errors=Unreadable([1] * 1000), warnings=Unreadable(), extra=1))
    assert is_envelope(spy) is True
    assert spy.reads == [("in", k) for k in output.ENVELOPE_KEYS] + [
        ("get", "schema_version"), ("get", "ok"), ("get", "errors"), ("get", "warnings")
    ]


def test_first_missing_key_ends_the_call():
    spy = Spy(base(), missing=("ok",))
    assert is_envelope(spy) is False
    assert spy.reads == [("in", "schema_version"), ("in", "ok")]


@pytest.mark.parametrize(
    "changes, reads",
    [
        ({"schema_version": "1"}, ["schema_version"]),
        ({"ok": 1}, ["schema_version", "ok"]),
        ({"errors": ()}, ["schema_version", "ok", "errors"]),
    ],
)
def test_first_failing_value_ends_the_call(changes, reads):
    spy = Spy(base(**changes))
    assert is_envelope(spy) is False
    assert [key for op, key in spy.reads if op == "get"] == reads


class CountingKeys:
    def __init__(self, keys):
        self.keys = keys
        self.iterations = 0

    def __iter__(self):
        self.iterations += 1
        return iter(self.keys)


def test_key_set_resolved_once_and_only_after_the_container_test(restore_namespace):
    keys = CountingKeys(("data",))
    restore_namespace["ENVELOPE_KEYS"] = keys
    assert is_envelope(None) is False and keys.iterations == 0
    assert is_envelope(without("data") | {"data": 1}) is True and keys.iterations == 1


def test_rebinding_during_a_call_affects_only_later_calls(restore_namespace):
    class Rebinding(dict):
        def __contains__(self, key):
            restore_namespace["ENVELOPE_KEYS"] = ("absent",)
            return super().__contains__(key)

    assert is_envelope(Rebinding(base())) is True
    assert is_envelope(base()) is False


@pytest.mark.parametrize(
    "keys, value, result",
    [
        ((), without("data"), True),
        (("data", "more"), base(more=1), True),
        (("data", "more"), base(), False),
        (["ok", "data"], base(), True),  # any iterable, in its own order
    ],
)
def test_key_set_is_whatever_envelope_keys_holds(restore_namespace, keys, value, result):
    restore_namespace["ENVELOPE_KEYS"] = keys
    assert is_envelope(value) is result


@pytest.mark.parametrize(
    "keys, value, exception, message",
    [
        ((), {}, KeyError, "'schema_version'"),
        (5, base(), TypeError, "'int' object is not iterable"),
        (([],), base(), TypeError, "unhashable type: 'list'"),
    ],
)
def test_host_errors_from_the_key_set(restore_namespace, keys, value, exception, message):
    restore_namespace["ENVELOPE_KEYS"] = keys
    with pytest.raises(exception) as info:
        is_envelope(value)
    assert str(info.value) == message
    assert module_entries(info.value) == [("sdk.cli.output.is_envelope", LINE.is_envelope)]


def test_missing_key_set(restore_namespace):
    del restore_namespace["ENVELOPE_KEYS"]
    assert is_envelope(None) is False
    with pytest.raises(NameError, match="^name 'ENVELOPE_KEYS' is not defined$"):
        is_envelope(base())



def raising(method, exception):
    class Raising(dict):
        pass

    def raise_it(self, key):
        raise exception

    setattr(Raising, method, raise_it)
    return Raising(base())


def test_stop_iteration_from_membership_becomes_runtime_error():
    stop = StopIteration("from __contains__")
    with pytest.raises(RuntimeError) as info:
        is_envelope(raising("__contains__", stop))
    assert str(info.value) == "generator raised StopIteration"
    assert info.value.__cause__ is stop


@pytest.mark.parametrize(
    "method, exception",
    [("__getitem__", StopIteration("x")), ("__contains__", Boom()), ("__getitem__", Boom())],
)
def test_other_exceptions_pass_unchanged(method, exception):
    with pytest.raises(type(exception)) as info:
        is_envelope(raising(method, exception))
    assert info.value is exception
    assert module_entries(info.value) == [("sdk.cli.output.is_envelope", LINE.is_envelope)]


class Colliding:
    """A key hashing like "errors" whose comparison removes "warnings" from its dict."""

    def __init__(self):
        self.envelope = None
        self.compared = 0

    def __hash__(self):
        return hash("errors")

    def __eq__(self, other):
        if self.envelope is not None:  # not while the envelope is being built
            self.compared += 1
            self.envelope.pop("warnings", None)
        return False


def test_code_run_by_a_membership_test_is_seen_by_the_later_tests():
    # The key is inserted first, so the probe for "errors" meets it: "warnings" is gone by its own test.
    key = Colliding()
    envelope = {key: 0, **base()}
    key.envelope = envelope
    assert is_envelope(envelope) is False
    assert key.compared >= 1 and "warnings" not in envelope
