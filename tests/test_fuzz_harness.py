"""The encoder fuzzer's harness (fuzz/fuzz_encoder.py), without atheris: the
calls it builds reach what it claims to, and its check fails on a wrong text,
an exception dumps would not raise, and a call left to dumps."""

import json
import json.encoder
import math
import pathlib
import random
import sys

import pytest

import reference_output
import sdk.cli.output as output

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fuzz"))
import fuzz_encoder as harness  # noqa: E402


def random_inputs(count, seed=15, longest=400):
    rng = random.Random(seed)
    return [rng.randbytes(rng.randrange(longest + 1)) for _ in range(count)]


@pytest.fixture(scope="module")
def cases():
    return [harness.build(data) for data in random_inputs(3000)]


def test_random_inputs_match_dumps_and_are_written_by_the_encoder():
    checker = harness.Checker(watch_every=1)
    for data in random_inputs(300):
        checker.check(harness.build(data))
    stats = checker.stats
    assert stats.checked == 300
    # Most calls are ones the encoder must write, and each was seen not to reach dumps.
    assert stats.verified_native == stats.native_expected > 200


def test_the_empty_input_is_a_call_too():
    case = harness.build(b"")
    assert case.data is None and case.native
    harness.Checker(watch_every=1).check(case)


def walk(value):
    stack = [value]
    seen = set()
    while stack:
        v = stack.pop()
        yield v
        if type(v) in (list, tuple, dict) and id(v) not in seen:
            seen.add(id(v))
            stack.extend(v.values() if type(v) is dict else v)
            if type(v) is dict:
                stack.extend(v.keys())


def test_the_builder_reaches_every_kind_of_value(cases):
    values = [v for case in cases for v in walk(case.data)]
    strings = {id(v): v for v in values if type(v) is str}.values()  # each str once: many are placed again
    code_points = {ord(c) for c in set().union(*map(set, strings))}
    for name, (low, high) in {"control": (0, 0x1F), "ascii": (0x20, 0x7E), "del": (0x7F, 0x7F),
                              "latin1": (0x80, 0xFF), "bmp": (0x100, 0xD7FF), "surrogate": (0xD800, 0xDFFF),
                              "astral": (0x10000, 0x10FFFF)}.items():
        assert any(low <= c <= high for c in code_points), name
    assert {ord('"'), ord("\\")} <= code_points
    assert any(len(v) > 4096 for v in values if type(v) is str)

    ints = [v for v in values if type(v) is int]
    assert any(v in (2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 2**64 - 1) for v in ints)
    assert any(abs(v) >= 2**64 for v in ints) and any(abs(v) > 10**100 for v in ints)

    floats = [v for v in values if type(v) is float]
    assert any(math.isnan(v) for v in floats) and math.inf in floats and -math.inf in floats
    assert any(v == 0 and math.copysign(1, v) < 0 for v in floats)
    assert any(0 < abs(v) < 2.2250738585072014e-308 for v in floats)  # subnormal
    assert any(abs(v) >= 1e16 for v in floats) and any(0 < abs(v) < 1e-4 for v in floats)

    keys = [k for case in cases for v in walk(case.data) if type(v) is dict for k in v]
    assert {str, int, float, bool, type(None)} <= {type(k) for k in keys}
    # The same key object in two dicts.
    key_ids = [id(k) for case in cases for v in walk(case.data) if type(v) is dict for k in v if type(k) is str and k]
    assert len(key_ids) > len(set(key_ids))


def test_paths_are_built_with_their_str_made(cases):
    # Made by the first of the two calls compared instead, near the C
    # recursion limit it can cost that call alone more.
    paths = [v for case in cases for v in walk(case.data) if isinstance(v, pathlib.PurePath)]
    assert paths and all(hasattr(p, "_str") for p in paths)


def test_the_builder_reaches_every_kind_of_call(cases):
    assert {repr(c.indent) for c in cases} >= {repr(i) for i in harness.INDENTS}
    assert any(c.depth is not None and c.depth >= 300 and c.native for c in cases)
    assert any(c.depth is not None and c.depth > harness.NATIVE_DEPTH for c in cases)
    assert any(c.depth is None for c in cases)  # a container holding itself
    assert any(c.rebound for c in cases) and any(not c.rebound for c in cases)
    assert any(c.foreign_type for c in cases) and any(c.unprintable_int for c in cases)
    for field in ("errors", "warnings"):
        kinds = {type(getattr(c, field)) for c in cases}
        assert kinds == {type(None), list, tuple}, field
        assert any(getattr(c, field) and all(type(m) is str for m in getattr(c, field)) for c in cases)
    assert {True, False} <= {c.ok for c in cases if type(c.ok) is bool}
    assert sum(c.native for c in cases) > len(cases) // 2


def a_native_case():
    for data in random_inputs(200, seed=3):
        case = harness.build(data)
        if case.native and case.data not in (None, True, False):
            return case
    raise AssertionError("no native case")


def test_a_wrong_text_is_a_mismatch_with_its_place():
    def off_by_one(data, **kwargs):
        envelope = output.make_envelope(data, ok=kwargs["ok"], errors=kwargs["errors"], warnings=kwargs["warnings"])
        text = json.dumps(envelope, indent=kwargs["indent"], default=str) + "\n"
        stream = harness.public_output.unfiltered_stdout()
        stream.write(text[:-2] + "?" + text[-1:])
        stream.flush()

    with pytest.raises(harness.Mismatch, match="first difference at character"):
        harness.Checker(emit=off_by_one).check(a_native_case())


@pytest.mark.parametrize("fault", ["two writes", "no flush", "raises", "returns", "recursion"])
def test_other_differences_are_mismatches(fault):
    def faulty(data, **kwargs):
        envelope = output.make_envelope(data, ok=kwargs["ok"], errors=kwargs["errors"], warnings=kwargs["warnings"])
        text = json.dumps(envelope, indent=kwargs["indent"], default=str) + "\n"
        stream = harness.public_output.unfiltered_stdout()
        if fault == "raises":
            raise ValueError("Circular reference detected")
        if fault == "recursion":  # far from every limit: never the interpreter's
            raise RecursionError("maximum recursion depth exceeded while encoding a JSON object")
        if fault == "two writes":
            stream.write(text[:5])
            stream.write(text[5:])
        else:
            stream.write(text)
        if fault != "no flush":
            stream.flush()
        return 0 if fault == "returns" else None

    with pytest.raises(harness.Mismatch):
        harness.Checker(emit=faulty).check(a_native_case())


def nested(levels):
    data = []
    for _ in range(levels - 1):
        data = [data]
    return data


def test_at_the_c_recursion_limit_the_reference_is_emit_jsons_own_call_of_dumps():
    # Without an indent, dumps' C encoder spends C recursion at every level,
    # and more of it called from C (by emit_json) than called from Python:
    # deepening the document crosses the depth where one fails and the other
    # does not, and then where both fail.
    def direct(levels):
        return harness.outcome(json.dumps, (output.make_envelope(nested(levels)),), {"default": str},
                               harness.Recorder())[0]

    # Where dumps called from Python first fails: the interpreter's C
    # recursion limit decides it (3.12's and 3.13's differ).
    low, high = 1, 1
    while direct(high) == "returned":
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if direct(middle) == "returned" else (low, middle)
    checker = harness.Checker(watch_every=1)
    seen = set()
    for levels in range(max(1, high - 600), high + 1):
        case = harness.Case(nested(levels), True, None, None, None, False, levels, True,
                            harness.Builder(harness.Source(b"")))
        checker.check(case)
        seen.add((direct(levels), checker.stats.raised > 0))
    assert checker.stats.at_recursion_limit > 0
    assert {("returned", False), ("returned", True), ("raised", True)} <= seen


def test_the_input_of_an_out_of_memory_report_makes_a_small_text():
    # ok nested 901 deep, indent 1024: once 845 MB of spaces.
    case = harness.build(bytes.fromhex("797e2c21ff7e00ff7e00000000000000e9c0ebeaaa7f000000a02c"))
    assert harness.nesting(case.ok) == 901 and case.indent is None
    assert len(json.dumps(output.make_envelope(case.data, ok=case.ok), indent=case.indent)) < 2_000_000
    harness.Checker(watch_every=1).check(case)


def test_a_call_left_to_dumps_is_caught():
    # The pure-Python twin writes the same text, through dumps.
    case = a_native_case()
    with pytest.raises(harness.EncoderNotUsed):
        harness.Checker(watch_every=1, emit=reference_output.emit_json).check(case)


def test_the_module_declining_is_caught(monkeypatch):
    # An unstandard json.encoder: emit_json leaves every call to dumps.
    monkeypatch.setattr(json.encoder, "INFINITY", float("inf"))
    with pytest.raises(harness.EncoderNotUsed):
        harness.Checker(watch_every=1).check(a_native_case())


def test_unsampled_calls_are_not_watched():
    checker = harness.Checker(watch_every=4, emit=reference_output.emit_json)
    case = a_native_case()
    with pytest.raises(harness.EncoderNotUsed):
        checker.check(case)  # the first call is watched
    for _ in range(3):
        checker.check(case)
    assert checker.stats.verified_native == 0 and checker.stats.checked == 4


def test_calls_the_encoder_declines_still_match():
    checker = harness.Checker(watch_every=1)
    declined = [c for c in (harness.build(d) for d in random_inputs(600, seed=7)) if not c.native]
    assert len(declined) > 10
    for case in declined:
        checker.check(case)
    assert checker.stats.verified_native == 0 and checker.stats.raised > 0


def test_the_report_shows_the_call_and_both_texts():
    case = harness.Case([1.5], True, None, None, 2, False, 1, True, harness.Builder(harness.Source(b"")))
    expected = ("returned", None, [("write", '{\n  "a": 1\n}\n'), ("flush",)])
    got = ("returned", None, [("write", '{\n  "a": 2\n}\n'), ("flush",)])
    text = harness.report(case, got, expected)
    assert "emit_json([1.5], ok=True" in text and "first difference at character 9" in text
    assert '-  "a": 1' in text and '+  "a": 2' in text
