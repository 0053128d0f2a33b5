"""make_envelope: fresh envelopes, the caller's payload, the list rules, the failing steps."""

import builtins

import pytest

import sdk.cli.output as output
from conftest import module_entries, traceback_entries
from sdk.cli.output import make_envelope
from support import LINE, Boom


def test_payload_only():
    payload = {"widgets": ["a"]}
    envelope = make_envelope(payload)
    assert type(envelope) is dict
    assert tuple(envelope) == output.ENVELOPE_KEYS
    assert envelope == {"schema_version": 1, "ok": True, "data": payload, "errors": [], "warnings": []}
    assert envelope["data"] is payload


def test_payload_is_shared_lists_are_not():
    payload, errors = {"n": 1}, ["e"]
    first = make_envelope(payload, errors=errors, warnings=errors)
    second = make_envelope(payload, errors=errors)
    payload["n"] = 2
    errors.append("later")
    assert first["data"] == {"n": 2}
    assert first["errors"] == second["errors"] == ["e"]
    lists = [first["errors"], first["warnings"], second["errors"], second["warnings"], errors]
    assert len({id(x) for x in lists}) == len(lists)


def generate():
    yield "x"
    yield "y"


class OwnList(list):
    """A list whose truth and iteration are its own, not those of the items it stores."""

    def __init__(self, stored, truth, items):
        super().__init__(stored)
        self.truth, self.items = truth, items

    def __bool__(self):
        return self.truth

    def __iter__(self):
        return iter(self.items)


class OwnTuple(tuple):
    """The same for a tuple."""

    def __new__(cls, stored, truth, items):
        made = super().__new__(cls, stored)
        made.truth, made.items = truth, items
        return made

    def __bool__(self):
        return self.truth

    def __iter__(self):
        return iter(self.items)


# `list(value or [])`, for errors and warnings alike.
LIST_RULES = [
    (None, []),
    ([], []),
    ((), []),
    ("", []),
    (0, []),
    (("a", "b"), ["a", "b"]),
    ("abcd", ["a", "b", "c", "d"]),
    ({"k1": 1, "k2": 2}, ["k1", "k2"]),
    ([1, None], [1, None]),  # elements are not checked
    # A subclass is true by its own truth value and gives the items of its own iteration.
    (OwnList(["stored"], True, ["iterated"]), ["iterated"]),
    (OwnList(["stored"], False, ["iterated"]), []),
    (OwnList([], True, ["iterated"]), ["iterated"]),
    (OwnTuple(("stored",), True, ("iterated",)), ["iterated"]),
    (OwnTuple(("stored",), False, ("iterated",)), []),
    (OwnTuple((), True, ("iterated",)), ["iterated"]),
]


@pytest.mark.parametrize("value, expected", LIST_RULES)
@pytest.mark.parametrize("key", ["errors", "warnings"])
def test_list_rules(implementation, key, value, expected):
    envelope = implementation.make_envelope(None, **{key: value})
    assert type(envelope[key]) is list and envelope[key] == expected
    assert envelope[key] is not value


def test_generator_is_consumed():
    items = generate()
    assert make_envelope(None, errors=items)["errors"] == ["x", "y"]
    assert list(items) == []


@pytest.mark.parametrize("ok", [False, 0, None, "yes", 1])
def test_ok_is_stored_unchanged(ok):
    assert make_envelope(None, ok=ok)["ok"] is ok


def test_no_agreement_between_ok_and_errors_is_required():
    assert make_envelope(None, ok=False)["errors"] == []
    assert make_envelope(None, ok=True, errors=["e"])["ok"] is True


def test_schema_version_read_at_each_call(restore_namespace):
    restore_namespace["SCHEMA_VERSION"] = 2
    assert make_envelope(None)["schema_version"] == 2
    restore_namespace["ENVELOPE_KEYS"] = ("other",)
    assert tuple(make_envelope(None)) == ("schema_version", "ok", "data", "errors", "warnings")


def refill(namespace):
    saved = dict(namespace)
    namespace.clear()
    namespace.update(saved, SCHEMA_VERSION=2)


REBINDINGS = {
    "item assignment": lambda ns: ns.__setitem__("SCHEMA_VERSION", 2),
    "module attribute": lambda ns: setattr(output, "SCHEMA_VERSION", 2),
    "update": lambda ns: ns.update(SCHEMA_VERSION=2),
    "pop and setdefault": lambda ns: (ns.pop("SCHEMA_VERSION"), ns.setdefault("SCHEMA_VERSION", 2)),
    "exec in the namespace": lambda ns: exec("SCHEMA_VERSION = 2", ns),
    "clear and refill": refill,
}


@pytest.mark.parametrize("rebind", REBINDINGS.values(), ids=REBINDINGS)
def test_every_way_of_rebinding_is_seen_by_the_next_call(restore_namespace, rebind):
    assert make_envelope(None)["schema_version"] == 1  # read before the change as well
    rebind(restore_namespace)
    assert make_envelope(None)["schema_version"] == 2


def test_a_namespace_key_that_runs_code_is_met_by_every_read(restore_namespace):
    class Colliding:
        compared = 0

        def __hash__(self):
            return hash("SCHEMA_VERSION")

        def __eq__(self, other):
            Colliding.compared += 1
            return False

    make_envelope(None)
    value = restore_namespace.pop("SCHEMA_VERSION")
    restore_namespace[Colliding()] = None  # ahead of the name on its probe sequence
    restore_namespace["SCHEMA_VERSION"] = value
    # Each read compares the name with the key as often as the probe sequence
    # passes the key's slot: once for most hash seeds, more for some.
    counts = []
    for _ in range(2):
        before = Colliding.compared
        assert make_envelope(None)["schema_version"] == 1
        counts.append(Colliding.compared - before)
    assert counts[0] == counts[1] >= 1


def test_schema_version_falls_back_to_builtins(restore_namespace, monkeypatch):
    del restore_namespace["SCHEMA_VERSION"]
    monkeypatch.setattr(builtins, "SCHEMA_VERSION", "from builtins", raising=False)
    assert make_envelope(None)["schema_version"] == "from builtins"



class RaisingTruth:
    def __bool__(self):
        raise Boom("truth")


class RaisingIteration:
    def __iter__(self):
        raise Boom("iteration")


@pytest.mark.parametrize(
    "kwargs, exception, message, line",
    [
        ({"errors": True}, TypeError, "'bool' object is not iterable", LINE.make_envelope_errors),
        ({"errors": 3}, TypeError, "'int' object is not iterable", LINE.make_envelope_errors),
        ({"warnings": True}, TypeError, "'bool' object is not iterable", LINE.make_envelope_warnings),
        ({"errors": RaisingTruth()}, Boom, "truth", LINE.make_envelope_errors),
        ({"warnings": RaisingIteration()}, Boom, "iteration", LINE.make_envelope_warnings),
    ],
)
def test_failing_list_steps(kwargs, exception, message, line):
    with pytest.raises(exception) as info:
        make_envelope(None, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [("sdk.cli.output.make_envelope", line)]


def test_errors_made_before_warnings():
    items = generate()
    with pytest.raises(TypeError):
        make_envelope(None, errors=items, warnings=5)
    assert list(items) == []  # consumed although the warnings step failed


def test_missing_schema_version(restore_namespace):
    del restore_namespace["SCHEMA_VERSION"]
    with pytest.raises(NameError) as info:
        make_envelope(None)
    assert str(info.value) == "name 'SCHEMA_VERSION' is not defined"
    assert info.value.name == "SCHEMA_VERSION"
    assert module_entries(info.value) == [("sdk.cli.output.make_envelope", LINE.make_envelope_build)]


def test_entry_stands_between_caller_and_callee():
    with pytest.raises(Boom) as info:
        make_envelope(None, errors=RaisingTruth())
    names = [entry[1] for entry in traceback_entries(info.value)]
    assert names[-3:] == ["test_entry_stands_between_caller_and_callee", "sdk.cli.output.make_envelope", "__bool__"]
    assert traceback_entries(info.value)[-2][3] is vars(output)
