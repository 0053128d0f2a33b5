"""emit_json's native encoder: byte for byte json.dumps's text, and dumps itself wherever it cannot promise that."""

import builtins
import collections
import contextlib
import decimal
import enum
import itertools
import json
import json.encoder
import math
import os
import pathlib
import random
import struct
import sys

import _testcapi
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import sdk.cli.output as output
import sdk.cli.public_output as public_output
from conftest import Recorder, run_json
from test_environment import remove_watchers
from paths import deeply_nested, self_containing
from support import LIMIT_SWEEPS, assert_sweeps_agree

INDENTS = [None, 2, 0, -1, 4, 1, "\t", "", "->", True, False]


@contextlib.contextmanager
def watching_dumps():
    """Tells whether json.dumps ran: the profile hook sees every Python call."""
    seen = []

    def hook(frame, event, arg):
        if event == "call" and frame.f_code is json.dumps.__code__:
            seen.append(True)

    previous = sys.getprofile()
    sys.setprofile(hook)
    try:
        yield seen
    finally:
        sys.setprofile(previous)


def emitted(stream, data, indent):
    stream.calls.clear()
    with watching_dumps() as ran_dumps:
        try:
            output.emit_json(data, indent=indent)
            result = stream.texts
        except Exception as e:  # noqa: BLE001 - compared with what dumps raises
            result = (type(e), str(e))
    return result, bool(ran_dumps)


def expected(data, indent):
    try:
        return [json.dumps(output.make_envelope(data), indent=indent, default=str) + "\n"]
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e))


# ---------------------------------------------------------------------------
# Documents of exact built-in types: the encoder's own text


floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(
    [0.0, -0.0, 5e-324, -5e-324, 1e16, 1e22, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.1, 1.7976931348623157e308]
)
ints = st.integers() | st.integers(min_value=-(2**200), max_value=2**200) | st.sampled_from([2**63, -(2**63) - 1])
texts = st.text(
    st.characters(codec=None, exclude_categories=())  # every code point, lone surrogates included
    | st.sampled_from(list('"\\/\b\f\n\r\t\x00\x1f\x7f\x80') + ["\U0001F600", "\ud800", "\udfff", "é"]),
    max_size=12,
)
scalars = st.none() | st.booleans() | ints | floats | texts
keys = texts | ints | floats | st.booleans() | st.none()
documents = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=6)
    | st.tuples(children, children)
    | st.dictionaries(keys, children, max_size=6),
    max_leaves=40,
)
deep = st.recursive(scalars, lambda children: st.lists(children, min_size=1, max_size=2), max_leaves=120)

EXAMPLES = int(os.environ.get("ENCODER_EXAMPLES", "3000"))


@settings(max_examples=EXAMPLES, deadline=None)
@given(documents | deep)
def test_exact_types_give_dumps_text_without_calling_it(data):
    with pytest.MonkeyPatch.context() as monkeypatch:
        recorder = Recorder()
        monkeypatch.setattr(public_output, "unfiltered_stdout", lambda: recorder)
        for indent in INDENTS:
            result, ran_dumps = emitted(recorder, data, indent)
            assert result == expected(data, indent)
            assert not ran_dumps


@pytest.mark.parametrize("indent", INDENTS)
def test_the_hard_values(stream, indent):
    data = {
        "floats": [0.0, -0.0, 5e-324, 1e16, 1e22, 1e-5, 123.0, 2.5e-300, math.nan, math.inf, -math.inf],
        "ints": [0, -1, 2**63, -(2**64), 10**100],
        "text": 'quote " backslash \\ controls \x00\x1f\x7f bell \b\f\n\r\t é € \U0001F600 lone \ud800',
        1.5: "float key", 7: "int key", True: "bool key", None: "null key", math.inf: "inf key",
        "nested": [[], {}, (), [[]], {"a": {"b": []}}],
    }
    result, ran_dumps = emitted(stream, data, indent)
    assert result == expected(data, indent) and not ran_dumps
    assert result[0].isascii()


# An int is read from its storage while it fits one internal digit (below
# 2**30) and written by a digit writer of the module's own below 10,000;
# each side of every such bound, and of 64 bits, both signs.
BOUNDARY_INTS = sorted({sign * (bound + step) for bound in [10**k for k in range(21)] + [2**k for k in (30, 31, 63, 64)]
                        for step in (-1, 0, 1) for sign in (1, -1)})


@pytest.mark.parametrize("indent", [None, 2])
def test_ints_give_dumps_text_on_each_side_of_every_bound(stream, indent):
    data = {"values": BOUNDARY_INTS, "keys": dict.fromkeys(BOUNDARY_INTS, 0)}
    result, ran_dumps = emitted(stream, data, indent)
    assert result == expected(data, indent) and not ran_dumps


# Strings by the shape the writer meets them in: runs of plain characters
# between escapes in each width, and strings longer than what is written in
# one piece (across the first buffer's 4 KiB, and far past it).
STRING_SHAPES = {
    "two-byte script with ASCII words": "日本語 abcd テキスト efgh ijkl 中文 " * 40,
    "latin-1 with ASCII words": "café crème brûlée naïve " * 40,
    "astral with ASCII words": "\U0001F600 smile \U0001F680 rocket " * 40,
    "escapes between short plain runs": 'ab"cd\\ef\ngh\x00ij\x7fkl' * 40,
    **{f"{width} x {length}": (char * length) for width, char in (("ascii", "a"), ("latin-1", "é"),
                                                                  ("two-byte", "語"), ("astral", "\U0001F600"))
       for length in (4093, 4096, 4099, 30_000)},
}


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("text", STRING_SHAPES.values(), ids=STRING_SHAPES)
def test_strings_of_every_shape_give_dumps_text(stream, text, indent):
    data = {"value": text, "list": [text, "short"], text[:64]: 1}
    result, ran_dumps = emitted(stream, data, indent)
    assert result == expected(data, indent) and not ran_dumps


# A short ASCII string with nothing to escape is copied whole, in two pieces
# that may overlap; one escape anywhere sends it a byte at a time. Each
# escape at every place of every length, to past the longest copied whole,
# as values and as keys.
SHORT_STRING_ESCAPES = {"quote": '"', "backslash": "\\", "NUL": "\x00", "U+001F": "\x1f", "newline": "\n",
                        "DEL": "\x7f"}


@pytest.mark.parametrize("escape", SHORT_STRING_ESCAPES.values(), ids=SHORT_STRING_ESCAPES)
def test_short_ascii_strings_give_dumps_text_wherever_an_escape_falls(stream, escape):
    texts = [" ~" * (length // 2) + "x" * (length % 2) for length in range(34)]
    texts += ["x" * at + escape + "y" * (length - at - 1) for length in range(1, 34) for at in range(length)]
    data = {"values": texts, "keys": dict.fromkeys(texts, 0)}
    for indent in (None, 2):
        result, ran_dumps = emitted(stream, data, indent)
        assert result == expected(data, indent) and not ran_dumps


# Two-byte text, where the processor allows, is written sixteen units at a
# time (AVX2): each unit as itself (plain ASCII) or as \uXXXX (from U+0100),
# four units at a time by a shuffle chosen by which of the four are escaped;
# any other unit sends its block one unit at a time, and a string's last units
# are written as its last sixteen, over what is written already. With AVX-512
# a string of thirty-two units or more goes thirty-two at a time, eight units
# by a permute chosen by which of the eight are escaped (from U+007F here),
# its last units as its last thirty-two, and a block holding any other unit
# goes sixteen at a time. Each kind of unit at every place of two and a half
# blocks of either size, among units of each kind:
UNIT_KINDS = {
    "a letter": "a", "space": " ", "tilde": "~", "U+0100": "\u0100", "omega": "Ω", "U+7FFF": "\u7fff",
    "U+8000": "\u8000", "lone high surrogate": "\ud800", "lone low surrogate": "\udfff", "U+FFFF": "\uffff",
    "quote": '"', "backslash": "\\", "line feed": "\n", "NUL": "\x00", "U+001F": "\x1f", "DEL": "\x7f",
    "U+0080": "\x80", "e acute": "é", "U+00FF": "\xff",
}
BACKGROUNDS = {f"{name}, {length} units": (text * length)[:length - 1] + "Ω" for length in (24, 40, 80)
               for name, text in {"another script": "Ω", "ASCII": "b", "alternating": "Ωb", "in twos": "ΩΩbb"}.items()}
HALF_BLOCKS = ["".join("Ω" if pattern >> unit & 1 else "a" for unit in range(8)) for pattern in range(256)]
OTHER_HALVES = ("a" * 8, "Ω" * 8)
TWO_BYTE_BLOCKS = {
    **{f"{kind} among {background}": [text[:place] + unit + text[place + 1:] for place in range(len(text))]
       for kind, unit in UNIT_KINDS.items() for background, text in BACKGROUNDS.items()},
    "every pattern of a half block, in either half": [half + other for half in HALF_BLOCKS for other in OTHER_HALVES]
                                                     + [other + half for half in HALF_BLOCKS for other in OTHER_HALVES],
    "every pattern of eight units, in each eighth of thirty-two": [other * place + eight + other * (3 - place)
                                                                   for eight in HALF_BLOCKS for other in OTHER_HALVES
                                                                   for place in range(4)],
    "every length to three blocks": [("Ωμέγα λόγος κείμενο " * 5)[:length] for length in range(1, 97)],
    "a quote among the last sixteen": [("Ωb" * 24)[:length] + '"' for length in range(15, 48)],
    "a quote among the last thirty-two": [("Ωb" * 48)[:length] + '"' for length in range(31, 96)],
    "ASCII after another script, the last sixteen plain": ["Ω" * lead + "b" * length for lead in (1, 5, 16, 17)
                                                           for length in range(16, 34)],
    "ASCII after another script, the last thirty-two plain": ["Ω" * lead + "b" * length for lead in (1, 9, 32, 33)
                                                              for length in range(32, 66)],
}


@pytest.mark.parametrize("texts", TWO_BYTE_BLOCKS.values(), ids=TWO_BYTE_BLOCKS)
def test_two_byte_text_gives_dumps_text_whatever_units_meet_in_a_block(stream, texts):
    result, ran_dumps = emitted(stream, texts, None)
    assert result == expected(texts, None) and not ran_dumps


# Four-byte text (a str with a character past U+FFFF) is written as the
# two-byte text of its UTF-16, made on the stack 512 code points at a time:
# sixteen at a time where the processor allows (a step with a character past
# U+FFFF made whole by a compress), the last ones eight at a time (AVX2),
# then one at a time, as is a step of eight with one past U+FFFF. Each kind
# of code point at every place of 21, 40 and 61 code points (whose last ones
# go one at a time, eight at a time, and both), among code points of each
# kind; and every length across a piece's end.
POINT_KINDS = {
    **{kind: UNIT_KINDS[kind] for kind in ("a letter", "omega", "U+FFFF", "lone high surrogate", "lone low surrogate",
                                           "quote", "backslash", "line feed", "NUL", "DEL", "e acute")},
    "U+10000": "\U00010000", "an emoji": "\U0001F600", "U+10FFFF": "\U0010FFFF",
}
POINT_BACKGROUNDS = {f"{name}, {length} code points": (text * length)[:length - 1] + "\U0001F389"
                     for length in (21, 40, 61) for name, text in {"emoji": "\U0001F600", "ASCII": "b",
                                                                  "alternating": "\U0001F600b", "another script": "Ω",
                                                                  "emoji in twos": "\U0001F600\U0001F600bb"}.items()}
FOUR_BYTE_TEXTS = {
    **{f"{kind} among {background}": [text[:place] + point + text[place + 1:] for place in range(len(text))]
       for kind, point in POINT_KINDS.items() for background, text in POINT_BACKGROUNDS.items()},
    "every length to four steps": [("Fix \U0001F389 ok " * 8)[:length] + "\U0001F600" for length in range(64)],
    "a lone pair of surrogates beside an emoji": ["\ud83d\ude00\U0001F600", "\U0001F600\udbff\udc00", "\udc00\ud800\U0001F600"],
    "every length across a piece's end": [("b\U0001F600" * 600)[:length] for length in range(1016, 1034)]
                                         + ["b" * length + "\U0001F600" for length in range(505, 519)],
}


@pytest.mark.parametrize("texts", FOUR_BYTE_TEXTS.values(), ids=FOUR_BYTE_TEXTS)
def test_four_byte_text_gives_dumps_text_whatever_code_points_meet(stream, texts):
    result, ran_dumps = emitted(stream, texts, None)
    assert result == expected(texts, None) and not ran_dumps


# A block's last store reaches past its text into the room its string
# reserved, furthest when every plain unit of the string is in its last group
# of four (AVX2), and by as much whatever the last eight units are (AVX-512);
# and the 64-byte store of a one-byte string's last bytes, when they have an
# escape, furthest when they are the fewest it takes and the bytes before
# them took their worst case (\u0000 each); and the 64 bytes stored for the
# shortest ASCII checked under a mask (AVX-512). Each such string is
# moved across the end of the text's first 4 KiB buffer (three bytes an int
# before it, then a pad of none to two characters), so that its room ends at
# every offset there, past which a store would write over what follows the
# buffer.
@pytest.mark.parametrize("text", ["Ω" * 16, "Ω" * 15 + "a", "Ω" * 12 + "abcd", "Ω" * 32, "Ω" * 24 + "abcdefgh", "Ω" * 41,
                                  "\x00" * 64 + "c" * 7 + "\n", "\x00" * 64 + "\t" * 8, "\x00" * 71 + '"',
                                  "\x00" * 64 + "c" * 6 + "\n", "\x00" * 64 + "\n", "c" * 33])
def test_text_stays_in_the_room_it_reserves(stream, text):
    for ints in range(1150, 1340):
        for pad in ("", "p", "pq"):
            data = [0] * ints + [pad, text]
            result, ran_dumps = emitted(stream, data, None)
            assert result == expected(data, None) and not ran_dumps, (ints, pad)


# One-byte text of 32 bytes or more, where the processor allows, is scanned
# thirty-two bytes at a time (sixty-four with AVX-512, the last bytes checked
# as part of the last 64 and copied whole when plain, else left to the
# thirty-two): a block is copied up to its first escape, which is written over
# the copy, or goes through the table whole when it holds more than a few; a
# string's last bytes are checked as part of its last 32. With AVX-512 a block
# of more than two escapes, all of them Latin-1, is written as two-byte units
# instead, and so are the last bytes when the blocks of 32 that hold them hold
# nothing escaped but Latin-1; a block of up to sixteen escapes, all of them a
# backslash and a letter, is written by one permute, as many of its bytes as
# 64 bytes of text hold, and so are eight or more last bytes. Each kind of
# byte at every place of two and a half blocks of either size, among bytes
# with no escape, as many Latin-1 escapes as still go one at a time, a few
# more, as many as are taken one at a time in either size, and more, and
# among escapes of a backslash and a letter, one a block, as many as one
# permute takes, and more; then the last bytes, plain or with an escape at
# every place, or plain after one written before them (stored alone under a
# mask); two such escapes at every two places, and runs of them ending
# at every place, so that a block's text ends at every place of an escape.
# Shorter text goes sixteen bytes at a time, as all one-byte text does on
# other processors. ASCII of 33 to 128 bytes, with AVX-512, is checked in one
# load under a mask or in its first and last 64, and copied whole when plain:
# each ASCII escape at every place of the lengths that end or pass a load.
BYTE_KINDS = {
    "a letter": "a", "space": " ", "tilde": "~", "quote": '"', "backslash": "\\", "line feed": "\n", "NUL": "\x00",
    "U+001F": "\x1f", "DEL": "\x7f", "U+0080": "\x80", "e acute": "é", "U+00FF": "\xff",
}
# Escapes a block of 32 and of 64: 1 and 2, 2 and 4, 4 and 8 (as many as go
# one at a time in 64), 5 and 10, 8 and 16 (as many as go one at a time in
# 32), 10 and 21, all; then escapes of a backslash and a letter, one a block
# of 64, sixteen (as many as its permute takes), twenty-one.
BYTE_BACKGROUNDS = {"ASCII": "b" * 160, "one escape a block": ("b" * 31 + "é") * 5,
                    "two escapes a block": ("b" * 15 + "é") * 10, "four a block": ("b" * 7 + "é") * 20,
                    "five a block": ("b" * 5 + "é") * 27, "eight a block": "bbbé" * 40, "ten a block": "bbé" * 54,
                    "Latin-1": "é" * 160, "a line feed a block": ("b" * 63 + "\n") * 3,
                    "sixteen quotes a block": 'bbb"' * 40, "twenty-one tabs a block": "bb\t" * 54}
ONE_BYTE_BLOCKS = {
    **{f"{kind} among {background}": [text[:place] + byte + text[place + 1:] for place in range(len(text))]
       for kind, byte in BYTE_KINDS.items() for background, text in BYTE_BACKGROUNDS.items()},
    "every length to past three blocks": [("/srv/project/file_" * 12)[:length] for length in range(28, 201)],
    "each ASCII escape at every place of a text checked in one or two loads": [
        "b" * at + escape + "c" * (length - at - 1) for length in (33, 40, 63, 64, 65, 100, 127, 128, 129)
        for escape in ('"', "\\", "\n", "\x00", "\x1f", "\x7f") for at in range(length)],
    "an escape at every place of the last bytes": ["b" * at + '"' + "c" * (length - at - 1)
                                                   for length in range(32, 136) for at in range(length)],
    "an escape written before plain last bytes, at every place": [
        "b" * at + escape + "c" * (length - at - 1) for length in (65, 100, 127, 129, 191)
        for escape in ("é", "\x80", "\xff", "\x01", "\x7f", '"') for at in range(length)],
    "Latin-1 in the last bytes, at every length": [("Le café était très agréable " * 8)[:length]
                                                   for length in range(64, 200)],
    "a quote at every place of Latin-1 last bytes": [text[:at] + '"' + text[at + 1:] for length in range(64, 140)
                                                     for text in [("bé" * 70)[:length]]
                                                     for at in range(length - 64, length)],
    "Latin-1 shorter than a block, sixteen bytes at a time": ["b" * at + "é" + "c" * (length - at - 1)
                                                             for length in range(1, 32) for at in range(length)],
    "a line feed and a quote at every two places": ["b" * first + "\n" + "c" * (second - first - 1) + '"'
                                                    + "d" * (length - second - 1)
                                                    for length in (64, 72, 100, 128, 136)
                                                    for first in range(length) for second in range(first + 1, length)],
    "runs of backslashes ending at every place": ["b" * (stop - run) + "\\" * run + "c" * (length - stop)
                                                  for length in (64, 100, 130) for run in range(1, 21)
                                                  for stop in range(run, length + 1)],
}


@pytest.mark.parametrize("texts", ONE_BYTE_BLOCKS.values(), ids=ONE_BYTE_BLOCKS)
def test_one_byte_text_gives_dumps_text_wherever_escapes_fall_in_a_block(stream, texts):
    result, ran_dumps = emitted(stream, texts, None)
    assert result == expected(texts, None) and not ran_dumps


def floats_at(exponent):
    return [float(f"{mantissa}e{exponent}") for mantissa in ("1", "-1.5", "9.999999999999999", "1.2345678901234567")]


# Floats at every exponent from -20 to +20, and at the edges of repr's
# shortest form: where it switches between plain and scientific notation
# (below 1e-4, from 1e16), where the exponent gains a digit, the ends of the
# double range.
FLOAT_TABLE = {f"1e{exponent:+d}": floats_at(exponent) for exponent in range(-20, 21)} | {
    "last plain ones below 1": [0.0001, 0.00012345, 0.00099],
    "first scientific ones below 1": [0.00009999999999999999, 9.999e-05, 1e-05],
    "last plain ones above 1": [9999999999999998.0, 1234567890123456.8, 1e15],
    "first scientific ones above 1": [1e16, 12345678901234568.0, 1.5e16],
    "seventeen significant digits": [0.30000000000000004, 2.718281828459045, 1.0000000000000002],
    "three-digit exponents": [1e100, 1e-100, 1e308, 1e-308],
    "ends of the range": [5e-324, 2.2250738585072014e-308, 1.7976931348623157e308],
    "zeros and integral values": [0.0, -0.0, 1.0, 100.0, 123456789.0],
}


@pytest.mark.parametrize("floats", FLOAT_TABLE.values(), ids=FLOAT_TABLE)
def test_floats_are_written_as_dumps_writes_them(stream, floats):
    data = {"values": floats, "as keys": {value: 0 for value in floats}}
    for indent in (None, 2):
        result, ran_dumps = emitted(stream, data, indent)
        assert result == expected(data, indent) and not ran_dumps


def random_doubles(count):
    bits = random.Random(20261223).getrandbits
    values = (struct.unpack("<d", struct.pack("<Q", bits(64)))[0] for _ in range(count))
    return [value for value in values if math.isfinite(value)]


def random_doubles_from(low, high, per_binade):
    bits = random.Random(low).getrandbits
    return [math.ldexp(1 + bits(52) / 2**52, exponent) for exponent in range(low, high) for _ in range(per_binade)]


# The shortest digits over the whole range: doubles of random bits, and each
# power of ten with the doubles on either side of it. From 2^47 to 2^70 a
# double has at most five binary places after the point (none from 2^52), so
# the ends of the interval that reads back as it are decimals about as short
# as the shortest digits: whether an end counts, and ties between two
# candidates, decide the digits there.
MANY_FLOATS = {
    "random bits": random_doubles(50_000),
    "from 2^47 to 2^70, few binary places": random_doubles_from(47, 70, 2_000),
    "powers of ten and their neighbours": [value for exponent in range(-323, 309)
                                           for power in [float(f"1e{exponent}")]
                                           for value in (math.nextafter(power, 0), power, math.nextafter(power, math.inf))],
}


@pytest.mark.parametrize("floats", MANY_FLOATS.values(), ids=MANY_FLOATS)
def test_floats_of_the_whole_range_are_written_as_dumps_writes_them(stream, floats):
    result, ran_dumps = emitted(stream, floats, None)
    assert result == expected(floats, None) and not ran_dumps


@pytest.mark.parametrize("indent", [None, 2])
def test_deep_nesting_within_reach_is_encoded(stream, indent):
    result, ran_dumps = emitted(stream, deeply_nested(100), indent)
    assert result == expected(deeply_nested(100), indent) and not ran_dumps


def stack_depth():
    frame, depth = sys._getframe(1), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    return depth


def at_depth(levels, call):
    """What `call()` gives when made `levels` frames further down the stack."""
    if levels:
        return at_depth(levels - 1, call)
    try:
        return call()
    except RecursionError:
        return RecursionError


NEAR_THE_LIMIT = [[[[]]], {"a": [{}]}, deeply_nested(10), deeply_nested(40), [deeply_nested(5), {"b": [[], {}]}]]


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("data", NEAR_THE_LIMIT, ids=["three levels", "dicts", "ten", "forty", "mixed"])
def test_near_the_recursion_limit_emit_json_fails_where_dumps_fails(stream, data, indent):
    def emit():
        output.emit_json(data, indent=indent)
        return stream.texts.pop()

    def dumps():
        return json.dumps(output.make_envelope(data), indent=indent, default=str) + "\n"

    room, limit = 80, sys.getrecursionlimit()
    sys.setrecursionlimit(stack_depth() + room)
    try:
        outcomes = [(at_depth(levels, emit), at_depth(levels, dumps)) for levels in range(room)]
    finally:
        sys.setrecursionlimit(limit)
    assert [ours for ours, _ in outcomes] == [theirs for _, theirs in outcomes]
    assert {RecursionError, dumps()} == {ours for ours, _ in outcomes}  # the sweep crosses the limit


# Without an indent dumps spends a unit of C recursion a level: a shallow
# document meets the limit with almost none left, one 300 levels deep with
# hundreds left, where the walk must still enter the guard as it goes.
@pytest.mark.parametrize("depth", [20, 300])
@pytest.mark.parametrize("indent", [None, 2])
def test_near_the_c_recursion_limit_emit_json_fails_where_its_dumps_fails(indent, depth):
    # Called from C, dumps spends more C recursion than called from Python, so
    # the reference is emit_json's own call of dumps.
    # Where the limit is met first (in emit_json, or on the way down to it)
    # is the interpreter's affair; whether the document is written is not.
    cases = [(100000, "calls_from_c", depth, indent)]  # a limit so high that the C one is met
    assert_sweeps_agree(run_json("import io, json, sys\nimport sdk.cli.output as m\n" + LIMIT_SWEEPS.format(cases=cases)))


UNDER_A_MEMORY_LIMIT = """
import ctypes, io, json, resource, sys
if hasattr(ctypes.CDLL(None), "__asan_init"):
    print(json.dumps(None))  # AddressSanitizer reserves more address space than any limit
    sys.exit()
import sdk.cli.output as o, sdk.cli.public_output as po
po.unfiltered_stdout = io.StringIO
# A list holding itself after a str whose text is 12 MB, through {length}
# lists (1: directly), inside {levels} more lists: dumps writes the text once
# and then meets the cycle.
data = ["\\U0010ffff" * 1_000_000]
repeat = data
for _ in range({length} - 1):
    repeat = [repeat]
data.append(repeat)
for _ in range({levels}):
    data = [data]
resource.setrlimit(resource.RLIMIT_AS, (int(open("/proc/self/statm").read().split()[0]) * 4096 + (400 << 20),) * 2)
outcomes = []
for emit in (o.emit_json, lambda d, indent: json.dumps(o.make_envelope(d), indent=indent, default=str)):
    for indent in (None, 2):
        try:
            emit(data, indent=indent)
            outcomes.append("written")
        except (ValueError, MemoryError) as e:
            outcomes.append(repr(e))
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("length", [1, 2, 100])
@pytest.mark.parametrize("levels", [0, 300])
def test_a_container_holding_itself_is_declined_where_it_repeats(levels, length):
    # Walked down to the encoder's depth bound, the text before the cycle
    # would be written at every level: gigabytes, and a MemoryError where
    # dumps, needing 12 MB, raises its ValueError.
    outcomes = run_json(UNDER_A_MEMORY_LIMIT.format(levels=levels, length=length))
    if outcomes is None:
        pytest.skip("no address space limit under AddressSanitizer")
    assert outcomes == ["ValueError('Circular reference detected')"] * 4


KEYS = ["", "k", "id", "ok", "name", "score", "a-b-c-d", "eight ch", "sixteen chars ab", "seventeen chars a", "é", "Ω key",
        "\U0001F600", 'q"uote', "tab\t", "\x00", "a" * 40, "Ωμέγα" * 20]

RECORDS = {
    # The same key objects in every record: after the first, each key's text
    # is copied from where it was written, also once the text has moved from
    # the stack into a str of its own and that str has grown.
    "a few keys, many records": [dict.fromkeys(KEYS[:6], 1) for _ in range(400)],
    "every kind of key": [{key: i for key in KEYS} for i in range(300)],
    # More keys than the encoder remembers: slots taken over, keys written again.
    "hundreds of keys": [{f"key {k}": k for k in range(300)} for _ in range(20)],
    "keys nested in keys": [{key: {key: [key, {key: None}]} for key in KEYS} for _ in range(50)],
}


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("records", RECORDS.values(), ids=RECORDS)
def test_keys_repeated_across_records_give_dumps_text(stream, records, indent):
    result, ran_dumps = emitted(stream, records, indent)
    assert result == expected(records, indent) and not ran_dumps


# A remembered key is written with the separator before it in one
# reservation, a line break as one fixed-size copy, and a small int after a
# reservation of its own four bytes. Runs of values that reserve no more than
# they write, shifted a byte at a time over more than one value's length, so
# that each such token meets the end of the first buffer and of each size the
# str grows to at every offset; then with the first or the second growth of
# the text failing at each offset, where that token's reservation is often
# the one that fails: MemoryError, and nothing written. (The interpreter's
# allocation hooks count a block too large for its small-object allocator
# twice, in the object domain and again in the raw one it passes to: each
# growth is two allocations.)
AT_THE_END_OF_THE_BUFFER = {
    "remembered keys": lambda: [{"k": True, "key": None} for _ in range(1200)],
    "small ints": lambda: [7, 42, 512, 9999] * 600,
    # These reserve their worst case, more than they write: the growth they
    # meet fails at their own reservation.
    "short strings": lambda: ["a", "bc", "def"] * 800,
    "two-byte strings": lambda: ["Ωμέγα λόγος Ελληνικά κείμενο 1234"] * 200,
    "one-byte strings of one piece": lambda: ["/srv/project/src/module/file_name.py", "café crème brûlée naïve"] * 200,
    "floats": lambda: [0.5, 1e-07, 12345.678] * 600,
}


def forget_the_last_text():
    """A text just past the stack's 4 KiB: the next text to outgrow the stack
    then grows from it, as a process's first does, not from the room of the
    text before."""
    output.emit_json("x" * 4200)


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("make", AT_THE_END_OF_THE_BUFFER.values(), ids=AT_THE_END_OF_THE_BUFFER)
def test_tokens_meet_the_end_of_the_buffer_at_every_offset(stream, monkeypatch, make, indent):
    values = make()
    shifted = [["x" * shift, values] for shift in range(64)]
    for shift, data in enumerate(shifted):
        forget_the_last_text()
        result, ran_dumps = emitted(stream, data, indent)
        assert result == expected(data, indent) and not ran_dumps, shift
    # An accessor that allocates nothing, so that the allocations failed are the text's.
    monkeypatch.setattr(public_output, "unfiltered_stdout", itertools.repeat(stream).__next__)
    for shift, data in enumerate(shifted):
        for growth in range(4):
            forget_the_last_text()
            stream.calls.clear()
            with pytest.raises(MemoryError):
                _testcapi.set_nomemory(growth, growth + 1)
                try:
                    output.emit_json(data, indent=indent)
                finally:
                    _testcapi.remove_mem_hooks()
            assert stream.texts == [], (shift, growth)


# A text that outgrows the stack is given the room of the last one that did
# at once: texts of each size after one another, longer and shorter than
# that room.
def lines_of(characters):
    return {"lines": ["Ωμέγα λόγος " * 10] * (characters // 120)}


@pytest.mark.parametrize("indent", [None, 2])
def test_texts_after_a_large_one_give_dumps_text_whatever_their_size(stream, indent):
    sizes = [400_000, 40_000, 400_000, 3_000_000, 150_000, 200, 600_000, 620_000, 5_000]
    for size in sizes:
        data = lines_of(size)
        result, ran_dumps = emitted(stream, data, indent)
        assert result == expected(data, indent) and not ran_dumps, size


AFTER_A_LARGE_TEXT_UNDER_A_MEMORY_LIMIT = """
import ctypes, io, json, resource, sys
if hasattr(ctypes.CDLL(None), "__asan_init"):
    print(json.dumps(None))  # AddressSanitizer reserves more address space than any limit
    sys.exit()
import sdk.cli.output as o, sdk.cli.public_output as po
texts = []
po.unfiltered_stdout = lambda: type("Sink", (), {{"write": staticmethod(texts.append), "flush": staticmethod(int)}})
o.emit_json(["x" * 64_000_000], indent={indent})
texts.clear()
# Less address space left than the large text's room: a small text must not need it.
resource.setrlimit(resource.RLIMIT_AS, (int(open("/proc/self/statm").read().split()[0]) * 4096 + (16 << 20),) * 2)
data = ["Ωμέγα"] * 2000
o.emit_json(data, indent={indent})
print(json.dumps(texts == [json.dumps(o.make_envelope(data), indent={indent}, default=str) + "\\n"]))
"""


@pytest.mark.parametrize("indent", [None, 2])
def test_a_text_after_a_large_one_is_written_where_the_large_ones_room_cannot_be_had(indent):
    written = run_json(AFTER_A_LARGE_TEXT_UNDER_A_MEMORY_LIMIT.format(indent=indent))
    if written is None:
        pytest.skip("no address space limit under AddressSanitizer")
    assert written is True


SHARED_ALONG_THE_PATH = {
    # One value at several places is no cycle: each time the walk leaves it,
    # it must leave the containers it remembers as on the path.
    "a deep chain twice": [deeply_nested(60, "x")] * 2,
    "below a shallow one twice": (lambda shallow: [deeply_nested(30, shallow), deeply_nested(30, shallow)])([["x"]]),
    "a shallow list under deep chains": (lambda shallow: [shallow, deeply_nested(40, shallow), [deeply_nested(40, shallow)], shallow])([1]),
    "back and forth at the edge": [deeply_nested(level, "x") for level in range(10, 24)] * 3,
    "near the bound": [deeply_nested(480, "x")] * 2,
}


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("data", SHARED_ALONG_THE_PATH.values(), ids=SHARED_ALONG_THE_PATH)
def test_a_value_placed_again_is_not_a_cycle(stream, data, indent):
    result, ran_dumps = emitted(stream, data, indent)
    assert result == expected(data, indent) and not ran_dumps


# ---------------------------------------------------------------------------
# Documents the encoder must leave to dumps, from the start


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class Number(float):
    def __repr__(self):
        return "number"


class NotItself(float):
    """A float that, like NaN, is unequal to itself: dumps' own encoder writes it as NaN."""

    def __ne__(self, other):
        return True


class Mapping(dict):
    pass


class Items(list):
    pass


Point = collections.namedtuple("Point", "x y")


FALLBACKS = [
    ("a path object", {"path": pathlib.PurePosixPath("/tmp/x")}),
    ("a set", {"s": {1}}),
    ("a decimal", [decimal.Decimal("1.10")]),
    ("an IntEnum", [Color.RED]),
    ("a str subclass", [Text("x")]),
    ("a str subclass key", {Text("k"): 1}),
    ("a float subclass", [Number(1.5)]),
    ("a float subclass key", {NotItself(2.5): 1}),
    ("a dict subclass", [Mapping(a=1)]),
    ("a list subclass", [Items([1])]),
    ("a tuple subclass", [Point(1, 2)]),
    ("a value stringified late", list(range(50)) + [pathlib.PurePosixPath("/last")]),
    ("a tuple key", {(1, 2): "x"}),
    ("a self-containing list", self_containing()),
    ("an int past the digit limit", [10**5000]),
    ("nesting past the bound", deeply_nested(600)),
    ("nesting past the recursion limit", deeply_nested(5000)),
]


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("name, data", FALLBACKS, ids=[f[0] for f in FALLBACKS])
def test_falls_back_with_the_same_result_or_exception(stream, name, data, indent):
    result, ran_dumps = emitted(stream, data, indent)
    assert ran_dumps
    assert result == expected(data, indent)


@pytest.mark.parametrize("indent", [1.5, "→", " " * 2000, 2**70, Color.RED, Text("  ")])
def test_indents_the_encoder_does_not_know_go_to_dumps(stream, indent):
    result, ran_dumps = emitted(stream, {"a": [1]}, indent)
    assert ran_dumps
    assert result == expected({"a": [1]}, indent)


def changes():
    """Changes to the json machinery; each must send emit_json to dumps, whose own text then shows the change."""
    yield "dumps replaced", lambda mp: mp.setattr(json, "dumps", lambda o, **kw: "REPLACED")
    yield "dumps's code replaced", lambda mp: mp.setattr(
        json.dumps, "__code__", (lambda obj, *, skipkeys=False, ensure_ascii=True, check_circular=True,
                                 allow_nan=True, cls=None, indent=None, separators=None, default=None,
                                 sort_keys=False, **kw: "NEW CODE").__code__)
    yield "a keyword default changed in place", lambda mp: mp.setitem(json.dumps.__kwdefaults__, "sort_keys", True)
    yield "the keyword defaults replaced", lambda mp: mp.setattr(
        json.dumps, "__kwdefaults__", {**json.dumps.__kwdefaults__, "ensure_ascii": False})
    yield "JSONEncoder replaced", lambda mp: mp.setattr(json, "JSONEncoder", type("Enc", (json.JSONEncoder,), {
        "key_separator": " = "}))
    yield "a separator changed", lambda mp: mp.setattr(json.JSONEncoder, "key_separator", ":")
    yield "a method replaced", lambda mp: mp.setattr(json.JSONEncoder, "encode", lambda self, o: "ENCODED")
    yield "INFINITY changed", lambda mp: mp.setattr(json.encoder, "INFINITY", 1.0)
    yield "INFINITY deleted", lambda mp: mp.delattr(json.encoder, "INFINITY")
    # The namespace changed through each of a dict's own ways, monkeypatch only noting what to restore
    namespace = vars(json.encoder)
    yield "INFINITY updated", lambda mp: (mp.setitem(namespace, "INFINITY", namespace["INFINITY"]),
                                          namespace.update(INFINITY=1.0))
    yield "INFINITY merged in", lambda mp: (mp.setitem(namespace, "INFINITY", namespace["INFINITY"]),
                                            namespace.__ior__({"INFINITY": 1.0}))
    yield "INFINITY set by a global statement", lambda mp: (
        mp.setitem(namespace, "INFINITY", namespace["INFINITY"]), exec("global INFINITY\nINFINITY = 1.0", namespace))
    yield "INFINITY popped", lambda mp: (mp.setitem(namespace, "INFINITY", namespace["INFINITY"]),
                                         namespace.pop("INFINITY"))
    yield "a builtin shadowed by setdefault", lambda mp: (mp.setitem(namespace, "float", None),
                                                          namespace.pop("float"),
                                                          namespace.setdefault("float", lambda o: 0.0))
    kwdefaults = json.dumps.__kwdefaults__
    yield "a keyword default updated", lambda mp: (mp.setitem(kwdefaults, "sort_keys", False),
                                                   kwdefaults.update(sort_keys=True))
    yield "the C encoder removed", lambda mp: mp.setattr(json.encoder, "c_make_encoder", None)
    yield "the string escaper replaced", lambda mp: mp.setattr(json.encoder, "encode_basestring_ascii", repr)
    yield "a builtin shadowed", lambda mp: mp.setattr(json.encoder, "isinstance", lambda o, t: False, raising=False)
    real_isinstance = builtins.isinstance
    yield "a builtin replaced", lambda mp: mp.setattr(builtins, "isinstance", lambda o, t: real_isinstance(o, t))
    # What the encoder class does without its dict's values changing: descriptors and attribute access
    encoder = json.JSONEncoder
    yield "a property on the class", lambda mp: mp.setattr(
        encoder, "ensure_ascii", property(lambda self: False, lambda self, value: None), raising=False)
    yield "a data descriptor for default", lambda mp: mp.setattr(
        encoder, "default", property(lambda self: repr, lambda self, value: None))
    yield "__getattribute__ on the class", lambda mp: mp.setattr(
        encoder, "__getattribute__",
        lambda self, name: False if name == "check_circular" else object.__getattribute__(self, name), raising=False)
    yield "__setattr__ on the class", lambda mp: mp.setattr(
        encoder, "__setattr__",
        lambda self, name, value: object.__setattr__(self, name, " " if name == "indent" and value else value),
        raising=False)
    yield "iterencode's code replaced", lambda mp: mp.setattr(
        encoder.iterencode, "__code__", (lambda self, o, _one_shot=False: ["ITER"]).__code__)
    yield "_make_iterencode's defaults replaced", lambda mp: mp.setattr(
        json.encoder._make_iterencode, "__defaults__",
        (ValueError, dict, float, id, int, isinstance, list, str, tuple, lambda i: "INT"))
    c_encoder = json.encoder.c_make_encoder
    yield "the C encoder class changed", lambda mp: mp.setattr(c_encoder, "__call__", lambda self, o, level: ["C"])
    yield "the C encoder replaced", lambda mp: mp.setattr(
        json.encoder, "c_make_encoder", lambda *args: lambda o, level: ["REPLACED"])


@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("watchers", ["in place", "removed"])
@pytest.mark.parametrize("name, change", list(changes()), ids=[c[0] for c in changes()])
def test_a_changed_json_module_is_used_as_it_is(stream, name, change, watchers, indent):
    data = {"b": [1.5, "x", "é", math.inf], "a": 1.0, "c": {"z": [], "y": {}}}
    with pytest.MonkeyPatch.context() as monkeypatch:
        emitted(stream, data, indent)  # whatever the guard keeps, it has had the chance to
        if watchers == "removed":
            remove_watchers()
        change(monkeypatch)
        result, ran_dumps = emitted(stream, data, indent)
        assert result == expected(data, indent)
        assert ran_dumps or name in ("dumps replaced", "dumps's code replaced")
    result, ran_dumps = emitted(stream, data, indent)  # changed back: the encoder again
    assert result == expected(data, indent) and not ran_dumps


class Collider:
    """A key with the hash of a name that dumps reads: a lookup of that name compares the two. Compared by the
    guard (called from emitted() through emit_json, no Python frame between), it makes a change."""

    def __init__(self, name, change):
        self.name, self.change = name, change

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if sys._getframe(1).f_code is emitted.__code__:
            self.change()
        return False


def collide_with_absent(mp, collider):
    """In json.encoder's namespace, beside the names that must stay absent there: every check looks them up."""
    mp.setitem(vars(json.encoder), collider, None)


def collide_with_moved(mp, collider):
    """In json's namespace, ahead of JSONEncoder's entry, which is moved to the end: found by a lookup, not where it
    was last seen. json.encoder's namespace is left alone, so nothing else is looked up."""
    namespace = vars(json)
    mp.setitem(namespace, "JSONEncoder", namespace["JSONEncoder"])
    encoder = namespace.pop("JSONEncoder")
    mp.setitem(namespace, collider, None)
    namespace["JSONEncoder"] = encoder


def changes_made_while_checked():
    """What a comparison run by the guard's own lookup may change that the guard has checked already."""
    kwdefaults = json.dumps.__kwdefaults__
    yield "a keyword default", lambda mp: mp.setitem(kwdefaults, "sort_keys", False), \
        lambda: kwdefaults.__setitem__("sort_keys", True)
    encoder = json.JSONEncoder
    yield "a class attribute", lambda mp: mp.setattr(encoder, "key_separator", encoder.key_separator), \
        lambda: setattr(encoder, "key_separator", " = ")
    iterencode = encoder.iterencode
    yield "a function's code", lambda mp: mp.setattr(iterencode, "__code__", iterencode.__code__), \
        lambda: setattr(iterencode, "__code__", (lambda self, o, _one_shot=False: ["ITER"]).__code__)


@pytest.mark.skipif(sys.version_info[:2] != (3, 12), reason="only the interpreter the module is built for shows "
                    "the guard, in its dicts' tags, what its own lookups changed")
@pytest.mark.parametrize("indent", [None, 2])
@pytest.mark.parametrize("collide, colliding", [(collide_with_absent, "list"), (collide_with_moved, "JSONEncoder")],
                         ids=["an absent name", "a moved entry"])
@pytest.mark.parametrize("name, note, change", list(changes_made_while_checked()),
                         ids=[c[0] for c in changes_made_while_checked()])
def test_a_change_made_by_the_guards_own_lookup_is_seen(stream, name, note, change, collide, colliding, indent):
    data = {"b": [1.5, "x"], "a": 1}
    unchanged, _ = emitted(stream, data, indent)
    with pytest.MonkeyPatch.context() as monkeypatch:
        note(monkeypatch)
        collide(monkeypatch, Collider(colliding, change))
        result, ran_dumps = emitted(stream, data, indent)
        assert ran_dumps
        assert result == expected(data, indent) != unchanged
    result, ran_dumps = emitted(stream, data, indent)
    assert result == unchanged and not ran_dumps


def test_another_json_module_is_used_as_it_is(stream, restore_namespace):
    calls = []
    restore_namespace["_json"] = type(sys)("fake_json")
    restore_namespace["_json"].dumps = lambda o, **kw: calls.append(kw) or "FAKE"
    output.emit_json([1])
    assert stream.texts == ["FAKE\n"] and calls == [{"indent": 2, "default": str}]


def test_a_json_module_patched_before_load_is_never_trusted():
    result = run_json(
        """
        import json, sys
        real = json.dumps
        json.dumps = lambda obj, **kw: real(obj, **kw).replace("true", "TRUE")
        import sdk.cli.public_output, sdk.cli.output as m
        texts = []
        class S:
            write = texts.append
            def flush(self): pass
        sdk.cli.public_output.unfiltered_stdout = S
        m.emit_json(None, indent=None)
        print(json.dumps(texts[0]))
        """
    )
    assert result == '{"schema_version": 1, "ok": TRUE, "data": null, "errors": [], "warnings": []}\n'
