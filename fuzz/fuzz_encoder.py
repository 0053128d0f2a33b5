"""Coverage-guided fuzzing of emit_json's native encoder against json.dumps.

Each input is read as a recipe for one call: a document of exact dict, list,
tuple, str, int, float, bool and None, the errors and warnings, ok, the indent,
and whether make_envelope is the module's own (emit_json then encodes the
envelope's values) or a Python function in its place (emit_json then encodes
the dict it returns). emit_json's writes to the stream are recorded and must be
exactly one write of

    json.dumps(make_envelope(data, ok=ok, errors=errors, warnings=warnings),
               indent=indent, default=str) + "\\n"

and a flush; where dumps raises, emit_json must raise the same exception and
write nothing. Any difference raises Mismatch with a diff of the two texts.
One difference is the interpreter's: called from C, as emit_json calls it,
dumps meets the C recursion limit sooner than called from Python, so where
one of the two raised RecursionError the reference is emit_json's own call of
dumps instead (see Checker.check).

A fuzzer that only ever saw dumps' own text would prove nothing, so on a sample
of the calls a profile hook watches for json.dumps' code object: a document the
encoder is meant to write itself (see Case.native) must not reach dumps, or the
run stops with EncoderNotUsed.

Run by scripts/fuzz, under atheris, against the module built with clang,
AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
instrumentation. Imported without atheris (tests/test_fuzz_harness.py), it
offers the same builder and check to run over any bytes.
"""

from __future__ import annotations

import collections
import decimal
import difflib
import json
import math
import os
import pathlib
import signal
import struct
import sys
import time

import sdk.cli.output as output
import sdk.cli.public_output as public_output

# ---------------------------------------------------------------------------
# Reading the input


class Source:
    """The fuzz input as a stream of choices; past its end every read is 0,
    and 0 is always the choice that ends a structure soonest."""

    __slots__ = ("data", "pos")

    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        pos = self.pos
        if pos < len(self.data):
            self.pos = pos + 1
            return self.data[pos]
        return 0

    def uint(self, size: int) -> int:
        """An unsigned int of `size` bytes, little-endian, zero-padded."""
        chunk = self.data[self.pos : self.pos + size]
        self.pos += len(chunk)
        return int.from_bytes(chunk, "little")

    def below(self, n: int) -> int:
        """A choice in range(n)."""
        if n <= 256:
            return self.byte() % n
        return self.uint((n.bit_length() + 7) // 8) % n

    def pick(self, items):
        return items[self.below(len(items))]

    def chance(self, one_in: int) -> bool:
        """True for one byte value in `one_in`; False past the end."""
        return self.byte() % one_in == one_in - 1

    def take(self, size: int) -> bytes:
        chunk = self.data[self.pos : self.pos + size]
        self.pos += len(chunk)
        return chunk.ljust(size, b"\0")


# ---------------------------------------------------------------------------
# Values

# Code point classes: how each is written differs (itself, a short escape,
# \u00XX, \uXXXX, a surrogate pair), and so does the kind of str they make.
NOTABLE = {
    "ascii": [0x20, 0x21, 0x2F, 0x30, 0x41, 0x5B, 0x5D, 0x7B, 0x7D, 0x7E],
    "control": [0x00, 0x01, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1B, 0x1F],
    "quote": [0x22, 0x5C, 0x2F],
    "del": [0x7F],
    "latin1": [0x80, 0x85, 0x9F, 0xA0, 0xAD, 0xE9, 0xFF],
    "bmp": [0x100, 0x7FF, 0x800, 0x2028, 0x2029, 0x20AC, 0xD7FF, 0xE000, 0xFEFF, 0xFFFD, 0xFFFE, 0xFFFF],
    "surrogate": [0xD800, 0xDBFF, 0xDC00, 0xDFFF],
    "astral": [0x10000, 0x1F600, 0x10FFFF, 0xE0001],
}
RANGES = {
    "ascii": (0x20, 0x7E),
    "control": (0x00, 0x1F),
    "quote": None,
    "del": None,
    "latin1": (0x80, 0xFF),
    "bmp": (0x100, 0xFFFF),
    "surrogate": (0xD800, 0xDFFF),
    "astral": (0x10000, 0x10FFFF),
}
CLASSES = list(NOTABLE)

# Lengths around the encoder's blocks (8, 16, 32 and 64 characters) and the
# pieces long strings are written in (4096).
LENGTHS = [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 63, 64, 65, 127, 128, 129, 4095, 4096, 4097,
           8192, 8193]

# The least int whose text the interpreter refuses to make (dumps raises).
UNPRINTABLE = 10 ** sys.get_int_max_str_digits() if sys.get_int_max_str_digits() else math.inf

INTEGERS_NEAR = [2**7, 2**8, 2**15, 2**16, 2**31, 2**32, 2**53, 2**62, 2**63, 2**64, 10**18, 10**19, 2**127, 2**128]

SPECIAL_FLOATS = [
    math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 1e-323, 2.225073858507201e-308,
    2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308, 1e16, 1e17, 9999999999999998.0,
    1e15, 123456789012345680.0, 1e-4, 1e-5, 0.0001234, 0.00001234, 1e22, 1e23, 0.1, 0.2, 0.30000000000000004,
    1 / 3, 2.0**53, 2.0**53 + 2, 2.0**63, 2.0**64, 1.5, 100.0, 1e100, 1e-100, 5e-310, 4.9406564584124654e-324,
]

COMMON_STRINGS = ["", "a", "schema_version", "ok", "data", "errors", "warnings", "null", "true", "NaN",
                  "Infinity", "0", "-1", "1e5", "\u00e9", "\\", '"', "\u20ac", "\U0001f600", "\ud800"]

# Depths of the deep chains: around the encoder's own bound (500 levels), and
# rarely near the interpreter's recursion limit, where dumps itself fails.
DEPTHS = [1, 2, 3, 5, 8, 16, 32, 64, 100, 128, 200, 256, 300, 399, 400, 401, 450, 495, 497, 498, 499, 500,
          501, 502, 505, 512, 600, 700]
DEPTHS_NEAR_LIMIT = [900, 980, 985, 990, 993, 995, 997, 1000, 1010]

# Containers at most this deep are ones dumps can write from the harness's
# frames, comfortably under the recursion limit: the encoder must take them.
NATIVE_DEPTH = 400

# What one document may grow to, so that a few input bytes cannot build a
# document that takes seconds to write: its values, counted at every place
# they are written, the characters of its strings and long ints, and the
# indentation of its lines (the width of the indent times the levels of all
# lines, see pick_indent).
MAX_NODES = 20_000
MAX_CHARS = 300_000
MAX_INDENTATION = 16_000_000
# With an indent, dumps' pure-Python encoder passes every piece of text up
# through a generator at every level around it, so its time grows with the
# levels of all lines: a chain 990 deep takes it 70 ms, most calls under a
# millisecond. Past this bound (a chain of about 750) the call has no
# indent: the encoder takes nothing deeper than 500 from the harness's
# shallow stack, so a deeper document at an indent would only compare dumps
# with itself.
MAX_LEVELS = 600_000
# A long int takes time quadratic in its digits to print: each of them is
# counted as this many characters.
DIGIT_COST = 30


def text_cost(value) -> int:
    """What writing `value`, a str or int, once more adds to the characters
    of a document."""
    if isinstance(value, str):
        return len(value)
    if type(value) is int and not -(2**64) <= value <= 2**64:
        return value.bit_length() * 3 // 10 * DIGIT_COST
    return 0


class Text(str):
    pass


class Number(int):
    pass


class Real(float):
    pass


class Items(list):
    pass


class Builder:
    """Builds one call's arguments from a Source."""

    def __init__(self, source: Source):
        self.src = source
        self.nodes = 0  # values made, shared ones counted at every place
        self.chars = 0
        self.pool = []  # values made so far, to be placed again
        self.cost = {}  # id of each of them: the nodes and chars it added, to add again at each place
        self.keys = []  # str keys made so far, to be used again
        self.cyclic = False
        self.foreign_type = False  # a value or key of a type the encoder declines
        self.unprintable_int = False  # an int dumps cannot write (digit limit)

    def room(self) -> bool:
        return self.nodes < MAX_NODES and self.chars < MAX_CHARS

    # -- scalars -------------------------------------------------------------

    def code_point(self, cls=None) -> int:
        src = self.src
        if cls is None:
            cls = CLASSES[src.below(len(CLASSES))]
        notable = NOTABLE[cls]
        bounds = RANGES[cls]
        if bounds is None or src.chance(3):
            return notable[src.below(len(notable))]
        low, high = bounds
        cp = low + src.below(high - low + 1)
        if cls == "bmp" and 0xD800 <= cp <= 0xDFFF:
            cp += 0x800  # the surrogates are a class of their own
        return cp

    def text(self, length: int, cls=None) -> str:
        return "".join([chr(self.code_point(cls)) for _ in range(length)])

    def length(self) -> int:
        src = self.src
        if src.chance(4):
            return LENGTHS[src.below(len(LENGTHS))]
        return src.below(20)

    def string(self) -> str:
        src = self.src
        mode = src.below(8)
        if mode == 0:  # short, any characters
            s = self.text(src.below(6))
        elif mode == 1:  # one class throughout (one kind of str), of a block-sized length
            cls = CLASSES[src.below(len(CLASSES))]
            n = self.length()
            s = self.text(min(n, 300), cls)
            if n > 300 and s:
                s = (s * (n // len(s) + 1))[:n]
        elif mode == 2:  # plain ASCII with a few characters placed in it
            n = self.length()
            chars = ["abcdefghijklmnopqrstuvwxyz0123456789 "[(i * 7) % 37] for i in range(n)]
            for _ in range(src.below(4)):
                if n:
                    chars[src.below(n)] = chr(self.code_point())
            s = "".join(chars)
        elif mode == 3 and self.pool_strings():
            s = self.src.pick(self.pool_strings())
        elif mode == 4:  # a short run repeated, now and then into a long one
            seed = self.text(1 + src.below(8))
            times = 1 + src.below(64)
            if src.chance(8):
                times = src.pick([255, 511, 512, 513, 1024, 4096, 20000, 100000])
            s = seed * times
        elif mode == 5:
            s = COMMON_STRINGS[src.below(len(COMMON_STRINGS))]
        elif mode == 7:  # two classes mixed, as text of another script with ASCII words between it
            classes = (src.pick(CLASSES), src.pick(CLASSES))
            n = self.length() if src.chance(2) else src.below(160)
            s = "".join([chr(self.code_point(classes[src.below(2)])) for _ in range(n)])
        else:
            s = self.text(self.length() if src.chance(2) else src.below(64))
        if len(s) + self.chars > MAX_CHARS:
            s = s[: max(0, MAX_CHARS - self.chars)]
        self.chars += len(s)
        return s

    def pool_strings(self):
        return [v for v in self.pool if type(v) is str]

    def integer(self) -> int:
        value = self.any_integer()
        self.chars += text_cost(value)
        return value

    def any_integer(self) -> int:
        src = self.src
        mode = src.below(7)
        if mode == 0:
            return src.below(600) - 300
        if mode == 1:  # near a power of two or ten that bounds a machine integer
            base = INTEGERS_NEAR[src.below(len(INTEGERS_NEAR))]
            value = base + src.below(7) - 3
            return -value if src.chance(2) else value
        if mode == 2:  # any 64-bit pattern, signed
            return int.from_bytes(src.take(8), "little", signed=True)
        if mode == 3:  # past 64 bits
            size = 9 + src.below(48)
            return int.from_bytes(src.take(size), "little", signed=True)
        if mode == 4:  # powers of ten, up to past the interpreter's digit limit
            if src.chance(8):
                exponent = 4290 + src.below(20)
            else:
                exponent = src.below(400)
            value = 10**exponent + src.below(5) - 2
            if value >= UNPRINTABLE:
                self.unprintable_int = True
            return -value if src.chance(2) else value
        if mode == 5:  # as many bits as a byte says
            bits = src.byte() * 4
            return src.uint((bits + 7) // 8) >> (src.below(8))
        return src.uint(src.below(9))

    def floating(self) -> float:
        src = self.src
        mode = src.below(8)
        sign = -1.0 if src.chance(2) else 1.0
        if mode == 0:
            return SPECIAL_FLOATS[src.below(len(SPECIAL_FLOATS))]
        if mode == 1:  # any bit pattern: NaN payloads, subnormals, all exponents
            return struct.unpack("<d", src.take(8))[0]
        if mode == 2:  # powers of ten across the exponents, and their neighbours
            value = float(f"{1 + src.below(9)}e{src.below(650) - 330}")
            for _ in range(src.below(4)):
                value = math.nextafter(value, math.inf if src.chance(2) else 0.0)
            return sign * value
        if mode == 3:  # subnormals
            mantissa = src.uint(7) & ((1 << 52) - 1)
            return sign * struct.unpack("<d", mantissa.to_bytes(8, "little"))[0]
        if mode == 4:  # where repr changes layout: around 1e16 and 1e-4, 1e-5
            digits = 1 + src.below(17)
            mantissa = src.uint(8) % (10**digits)
            exponent = src.pick([-21, -20, -6, -5, -4, -3, 0, 14, 15, 16, 17, 18, 21, 22]) - digits + 1
            return sign * float(f"{mantissa}e{exponent}")
        if mode == 5:  # integral values, exact and not
            return sign * float(src.uint(src.below(10)))
        if mode == 6:  # the 17-digit values that need every digit
            return sign * float(f"0.{src.uint(8) % 10**17:017d}e{src.below(40) - 20}")
        return sign * (src.below(10000) / (1 + src.below(1000)))

    def key(self):
        src = self.src
        mode = src.below(10)
        if mode <= 2 and self.keys:
            k = self.keys[src.below(len(self.keys))]  # the same key object again
            self.chars += text_cost(k)
            return k
        if mode <= 5:
            k = self.string()
            self.keys.append(k)
            return k
        if mode == 6:
            return self.integer()
        if mode == 7:
            return self.floating()
        if mode == 8:
            return src.chance(2)
        if src.chance(16):
            self.foreign_type = True
            # A str subclass dumps writes as a key; a tuple it refuses.
            return src.pick([Text("subclass key"), (1, 2), Number(3)])
        return None

    def foreign(self):
        """A value of a type the encoder leaves to dumps: a subclass of a type
        it writes, or one that default=str turns into its str."""
        self.foreign_type = True
        src = self.src
        kind = src.below(8)
        if kind == 0:
            return Text(self.string())
        if kind == 1:
            return Number(self.integer())
        if kind == 2:
            return Real(self.floating())
        if kind == 3:
            return collections.OrderedDict([(self.key(), self.value(12))])
        if kind == 4:
            return Items([self.value(12)])
        if kind == 5:
            return decimal.Decimal(src.below(100000)) / 1000
        if kind == 6:
            # A path makes its str on first use and keeps it; made here, so
            # that the calls compared see the same path (near the C recursion
            # limit, making it can cost the first of them more).
            path = pathlib.PurePosixPath("/", self.string().replace("\0", ""))
            str(path)
            return path
        return bytes(src.take(src.below(8)))

    # -- containers ----------------------------------------------------------

    def count(self) -> int:
        src = self.src
        if src.chance(16):
            return src.pick([16, 33, 100, 257, 1000, 2000])
        return src.below(6)

    def value(self, level: int):
        src = self.src
        self.nodes += 1
        tag = src.below(16)
        if tag == 0:
            return None
        if tag == 1:
            return True
        if tag == 2:
            return False
        if tag in (3, 4):
            return self.integer()
        if tag in (5, 6):
            return self.floating()
        if tag in (7, 8):
            return self.string()
        if not self.room() or level > 12:
            return self.string() if tag % 2 else self.integer()
        if tag == 13 and self.pool:
            made = self.pool[src.below(len(self.pool))]  # shared: the same object at two places
            nodes, chars = self.cost[id(made)]
            self.nodes += nodes
            self.chars += chars
            return made
        nodes, chars = self.nodes, self.chars
        if tag == 9:
            made = self.sequence(level, list)
        elif tag == 10:
            made = self.sequence(level, tuple)
        elif tag == 11:
            made = self.mapping(level)
        elif tag == 12 and src.chance(2):
            made = self.chain(level)
        elif tag == 14:
            made = self.records(level)
        elif src.chance(8):
            made = self.foreign()
        else:
            made = src.pick([[], (), {}, [[]], [{}], {"": []}, ((),), [[], {}, ()]])
        self.pool.append(made)
        self.cost[id(made)] = (self.nodes - nodes, self.chars - chars)
        return made

    def sequence(self, level: int, kind):
        items = []
        for _ in range(self.count()):
            if not self.room():
                break
            items.append(self.value(level + 1))
        if kind is list and items and self.src.chance(64):
            items.append(items)  # a list holding itself: dumps' ValueError
            self.cyclic = True
        return kind(items)

    def mapping(self, level: int):
        made = {}
        for _ in range(self.count()):
            if not self.room():
                break
            made[self.key()] = self.value(level + 1)
        if made and self.src.chance(64):
            made[self.key()] = made
            self.cyclic = True
        return made

    def records(self, level: int):
        """Rows of one shape: dicts with the same key objects."""
        keys = [self.key() for _ in range(1 + self.src.below(6))]
        key_chars = sum(map(text_cost, keys))
        rows = []
        for _ in range(self.count()):
            if not self.room():
                break
            if rows:
                self.chars += key_chars  # the keys are written again in every row
            rows.append({k: self.value(level + 2) for k in keys})
        return rows

    def chain(self, level: int):
        """Containers nested `depth` deep, built from the inside out."""
        src = self.src
        if src.chance(16):
            depth = DEPTHS_NEAR_LIMIT[src.below(len(DEPTHS_NEAR_LIMIT))]
        else:
            depth = DEPTHS[src.below(len(DEPTHS))]
        # A short pattern of container kinds and siblings, repeated down the chain.
        pattern = [src.below(6) for _ in range(1 + src.below(4))]
        # Siblings at the deepest levels and now and then further out: dumps'
        # generators pass every token up through every level, so a sibling at
        # each would cost it depth squared.
        steps = [pattern[i % len(pattern)] for i in range(depth)]
        steps = [step - 3 if step >= 3 and i >= 8 and i % 64 else step for i, step in enumerate(steps)]
        nodes, chars = self.nodes, self.chars
        sibling = self.value(level + 1) if src.chance(2) else None
        # The sibling is written again at every level that holds it, unless
        # that would outgrow the document.
        again = sum(step >= 3 for step in steps) - 1
        nodes, chars = again * (self.nodes - nodes), again * (self.chars - chars)
        if self.nodes + nodes > MAX_NODES or self.chars + chars > MAX_CHARS:
            sibling = None
        elif again > 0:
            self.nodes += nodes
            self.chars += chars
        made = self.value(level + 1) if src.chance(2) else []
        key = self.key()
        # The key is written again at every level that is a dict.
        key_chars = (sum(step in (2, 4) for step in steps) - 1) * text_cost(key)
        if self.chars + key_chars > MAX_CHARS:
            key = ""
        elif key_chars > 0:
            self.chars += key_chars
        for step in steps:
            if step == 0:
                made = [made]
            elif step == 1:
                made = (made,)
            elif step == 2:
                made = {key: made}
            elif step == 3:
                made = [sibling, made]
            elif step == 4:
                made = {key: sibling, "": made} if key != "" else {key: made}
            else:
                made = [made, sibling]
        self.nodes += 2 * depth
        return made

    # -- the call ------------------------------------------------------------

    def messages(self):
        src = self.src
        mode = src.below(6)
        if mode == 0:
            return None
        if mode == 1:
            return []
        if mode == 2:
            return ()
        items = [self.string() for _ in range(src.below(5))]
        return tuple(items) if mode == 3 else items

    def case(self) -> Case:
        src = self.src
        rebound = src.chance(8)
        ok_choice = src.below(16)
        ok = (True, False)[ok_choice % 2] if ok_choice < 14 else self.value(12)
        errors = self.messages()
        warnings = self.messages()
        data = self.value(0)
        # data and ok are written one level in, inside the envelope.
        deepest, lines = layout(data, 1, self.cyclic)
        depth = deepest if not self.cyclic else None
        indent, known = pick_indent(src, lines + layout(ok, 1, self.cyclic)[1])
        return Case(data, ok, errors, warnings, indent, rebound, depth, known, self)


# The indents emit_json is called with; each must be written by the encoder.
INDENTS = [None, 0, -1, 1, 2, 4, True, False, "\t", "", "->"]
# More of them, at the edges of the encoder's indentation runs (32 bytes) and
# bounds (1024); None where the encoder may leave them to dumps.
EXTRA_INDENTS = [(3, True), (8, True), (31, True), (32, True), (33, True), (" " * 33, True), ("\t\t", True),
                 ("ab" * 20, True), (-(2**70), None), (1024, True), (1025, None), ("\u00e9", None),
                 ("\u2028", None), (" " * 1025, None)]


def pick_indent(src: Source, levels: int):
    """The call's indent. `levels` is how many indents the text has (the sum
    of its lines' levels); an indent that would make more than
    MAX_INDENTATION characters of them is replaced by a narrower one, and
    past MAX_LEVELS by None."""
    choice = src.byte()
    if choice < 224:
        indent, known = INDENTS[choice % len(INDENTS)], True
    else:
        indent, known = EXTRA_INDENTS[choice % len(EXTRA_INDENTS)]
    width = len(indent) if type(indent) is str else max(0, indent or 0)
    if indent is not None and levels > MAX_LEVELS:
        return None, True
    if width * levels > MAX_INDENTATION:
        return 2, True
    return indent, known


def layout(value, level: int = 0, cyclic: bool = False):
    """The deepest level of containers in `value` (a scalar is 0, [] is 1),
    and the sum of the levels its lines are indented to when `value` is
    written at `level`: every value starts a line, every container ends one.
    Read a level at a time; where `value` may hold a container holding
    itself, a container at a time instead, not going into one met again
    inside itself: dumps stops there."""
    if cyclic:
        return cyclic_layout(value, level)
    deepest = lines = 0
    frontier = [value]
    while True:
        containers = [v for v in frontier if isinstance(v, (list, tuple, dict))]
        lines += (level + deepest) * (len(frontier) + len(containers))
        if not containers:
            return deepest, lines
        deepest += 1
        frontier = [item for v in containers for item in (v.values() if isinstance(v, dict) else v)]


def cyclic_layout(value, level: int):
    deepest = lines = 0
    inside = set()  # ids of the containers around the one being read
    stack = [(value, level, False)]
    while stack:
        v, at, leaving = stack.pop()
        if leaving:
            inside.discard(id(v))
            continue
        lines += at
        if isinstance(v, (list, tuple)):
            items = v
        elif isinstance(v, dict):
            items = v.values()
        else:
            continue
        if id(v) in inside:
            continue
        lines += at
        deepest = max(deepest, at - level + 1)
        inside.add(id(v))
        stack.append((v, at, True))
        stack.extend((item, at + 1, False) for item in items)
    return deepest, lines


def nesting(value) -> int:
    return layout(value)[0]


class Case:
    __slots__ = ("data", "ok", "errors", "warnings", "indent", "rebound", "depth", "known_indent",
                 "unprintable_int", "foreign_type")

    def __init__(self, data, ok, errors, warnings, indent, rebound, depth, known_indent, builder):
        self.data = data
        self.ok = ok
        self.errors = errors
        self.warnings = warnings
        self.indent = indent
        self.rebound = rebound
        self.depth = depth
        self.known_indent = known_indent
        self.unprintable_int = builder.unprintable_int
        self.foreign_type = builder.foreign_type

    @property
    def native(self) -> bool:
        """Whether the encoder must write this call's text itself: exact types
        only (a foreign one anywhere declines the whole call), no cycle, within reach of dumps' recursion, every int printable,
        an indent it knows."""
        return (self.depth is not None and self.depth <= NATIVE_DEPTH and not self.unprintable_int
                and not self.foreign_type
                and self.known_indent is True and (type(self.ok) is bool or nesting(self.ok) <= NATIVE_DEPTH))

    def describe(self, limit: int = 2000) -> str:
        def short(value):
            text = repr(value)
            return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"

        return (f"emit_json({short(self.data)}, ok={short(self.ok)}, errors={short(self.errors)}, "
                f"warnings={short(self.warnings)}, indent={self.indent!r})"
                f"{'  [make_envelope rebound to a Python function]' if self.rebound else ''}"
                f"  [nesting {self.depth}, native expected: {self.native}]")


def build(data: bytes) -> Case:
    return Builder(Source(data)).case()


# ---------------------------------------------------------------------------
# The check


class Mismatch(AssertionError):
    """emit_json's writes or exception differ from dumps'."""


class EncoderNotUsed(AssertionError):
    """A call the encoder must write itself went to json.dumps."""


class Recorder:
    """The stream emit_json writes to: every call, in order."""

    def __init__(self):
        self.calls = []

    def write(self, text):
        self.calls.append(("write", text))
        return len(text)

    def flush(self):
        self.calls.append(("flush",))


ORIGINAL_MAKE_ENVELOPE = output.make_envelope
ITEM_SEPARATOR = json.JSONEncoder.item_separator
DUMPS_CODE = json.dumps.__code__


def python_make_envelope(data, *, ok=True, errors=None, warnings=None):
    """A make_envelope of another module's: emit_json encodes the dict it returns."""
    return ORIGINAL_MAKE_ENVELOPE(data, ok=ok, errors=errors, warnings=warnings)


def outcome(function, args, kwargs, recorder):
    """What a call did: what it returned or the exception it raised, and the
    calls made on the stream meanwhile. emit_json and dumps are both called
    from here, so that dumps runs under the same frames either way (and meets
    the recursion limit at the same depth)."""
    recorder.calls = []
    try:
        result = function(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - compared with dumps' exception
        return ("raised", type(e), e.args, recorder.calls)
    return ("returned", result, recorder.calls)


class Stats:
    def __init__(self):
        self.checked = 0
        self.native_expected = 0  # calls the encoder must write itself
        self.verified_native = 0  # of those, watched and seen not to reach dumps
        self.raised = 0  # calls where dumps (and so emit_json) raised
        self.at_recursion_limit = 0  # calls compared with emit_json's own call of dumps (see Checker.check)
        self.started = time.monotonic()

    def as_dict(self):
        return {"checked": self.checked, "native_expected": self.native_expected,
                "verified_native": self.verified_native, "raised": self.raised,
                "at_recursion_limit": self.at_recursion_limit,
                "seconds": round(time.monotonic() - self.started, 1)}


class Checker:
    """Runs cases through emit_json and dumps and compares them."""

    def __init__(self, watch_every: int = 4, emit=None):
        self.watch_every = max(1, watch_every)
        self.emit = emit if emit is not None else output.emit_json
        self.stats = Stats()
        self.recorder = Recorder()
        self.dumps_ran = False

    def _hook(self, frame, event, arg):
        if event == "call" and frame.f_code is DUMPS_CODE:
            self.dumps_ran = True

    def emit_outcome(self, case: Case, watch: bool = False, declined: bool = False):
        """emit_json's outcome for `case`; with `declined`, with the encoder
        declining, so that emit_json calls dumps as it always does: json's
        item separator replaced by an equal str, one the guard does not know."""
        recorder = self.recorder
        kwargs = {"ok": case.ok, "errors": case.errors, "warnings": case.warnings, "indent": case.indent}
        saved_accessor = public_output.unfiltered_stdout
        public_output.unfiltered_stdout = lambda: recorder
        if case.rebound:
            output.make_envelope = python_make_envelope
        if declined:
            json.JSONEncoder.item_separator = "".join(ITEM_SEPARATOR)
        self.dumps_ran = False
        try:
            if watch:
                sys.setprofile(self._hook)
            try:
                return outcome(self.emit, (case.data,), kwargs, recorder)
            finally:
                if watch:
                    sys.setprofile(None)
        finally:
            public_output.unfiltered_stdout = saved_accessor
            output.make_envelope = ORIGINAL_MAKE_ENVELOPE
            json.JSONEncoder.item_separator = ITEM_SEPARATOR

    def check(self, case: Case) -> None:
        stats = self.stats
        native = case.native
        watch = native and stats.checked % self.watch_every == 0
        stats.checked += 1
        got = self.emit_outcome(case, watch)
        dumps_ran = self.dumps_ran

        try:
            envelope = ORIGINAL_MAKE_ENVELOPE(case.data, ok=case.ok, errors=case.errors, warnings=case.warnings)
        except Exception as e:  # noqa: BLE001 - never for these arguments
            raise Mismatch(f"make_envelope raised {e!r} for {case.describe()}") from e
        expected = expected_from(outcome(json.dumps, (envelope,), {"indent": case.indent, "default": str},
                                         self.recorder))
        if got != expected and RecursionError in (got[1], expected[1]) and not native:
            # Called from C, as emit_json calls it, dumps spends more of the
            # interpreter's C recursion than called from here, and may fail
            # where this call did not. Near that limit the reference is
            # emit_json's own call of dumps, made from the same frame. (The
            # calls the encoder must write are far from every limit.)
            expected = self.emit_outcome(case, declined=True)
            stats.at_recursion_limit += 1
            if got != expected:
                raise Mismatch(report(case, got, expected) + "\n(expected: emit_json's own call of dumps)")
        if got != expected or (got[0] == "returned" and type(got[2][0][1]) is not str):
            raise Mismatch(report(case, got, expected))
        if native:
            stats.native_expected += 1
        if watch:
            if dumps_ran:
                raise EncoderNotUsed(f"json.dumps ran for a call the encoder must write itself:\n{case.describe()}")
            stats.verified_native += 1
        if got[0] == "raised":
            stats.raised += 1


def expected_from(dumps_outcome):
    """emit_json's expected outcome from dumps' own: None returned after one
    write of dumps' text and a line feed, then a flush; or dumps' exception,
    nothing written."""
    if dumps_outcome[0] == "raised":
        _, kind, args, _ = dumps_outcome
        return ("raised", kind, args, [])
    return ("returned", None, [("write", dumps_outcome[1] + "\n"), ("flush",)])


def report(case: Case, got, expected) -> str:
    lines = [f"emit_json differs from json.dumps for\n  {case.describe()}"]
    if got[0] == expected[0] == "returned" and got[1] is None and len(got[2]) == 2 and got[2][0][0] == "write":
        lines.append(text_diff(expected[2][0][1], got[2][0][1]))
    else:
        lines.append(f"expected: {summary(expected)}")
        lines.append(f"     got: {summary(got)}")
    return "\n".join(lines)


def summary(result) -> str:
    if result[0] == "raised":
        return f"raised {result[1].__name__}{shorten(result[2])} after the stream calls {shorten(result[3])}"
    return f"returned {shorten(result[1])} after the stream calls {shorten(result[2])}"


def shorten(value, limit=600) -> str:
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


def text_diff(expected: str, got: str) -> str:
    if type(got) is not str:
        return f"wrote a {type(got).__name__}, not a str: {shorten(got)}"
    at = next((i for i, (a, b) in enumerate(zip(expected, got)) if a != b), min(len(expected), len(got)))
    out = [f"first difference at character {at} (expected {len(expected)} characters, got {len(got)}):",
           f"  expected ...{expected[max(0, at - 60) : at + 60]!r}",
           f"       got ...{got[max(0, at - 60) : at + 60]!r}"]
    diff = list(difflib.unified_diff(expected.splitlines(keepends=True), got.splitlines(keepends=True),
                                     "json.dumps", "emit_json", n=2))
    if diff:
        out.append("".join(line if line.endswith("\n") else line + "\n" for line in diff[:80]).rstrip("\n"))
        if len(diff) > 80:
            out.append(f"... {len(diff) - 80} more diff lines")
    return "\n".join(out)


# ---------------------------------------------------------------------------
# Under atheris


def main() -> None:
    import atheris

    checker = Checker(watch_every=int(os.environ.get("FUZZ_WATCH_EVERY") or 2))
    stats_path = os.environ.get("FUZZ_STATS")
    describe = os.environ.get("FUZZ_DESCRIBE") == "1"
    # The run's limits are the harness's own, so that it stops after exactly
    # so many executions with its figures written, however libFuzzer would end.
    runs = int(os.environ.get("FUZZ_RUNS") or 0) or math.inf
    seconds = float(os.environ.get("FUZZ_SECONDS") or 0)
    deadline = time.monotonic() + seconds if seconds > 0 else math.inf

    def write_stats():
        if stats_path:
            with open(stats_path + ".tmp", "w") as f:
                json.dump(checker.stats.as_dict(), f)
            os.replace(stats_path + ".tmp", stats_path)

    every = 1 << 14

    def test_one_input(data: bytes) -> None:
        stats = checker.stats
        if stats.checked >= runs or time.monotonic() > deadline:
            write_stats()
            print(f"harness: {json.dumps(stats.as_dict())}", file=sys.stderr, flush=True)
            os._exit(0)
        case = build(data)
        if describe:
            print(case.describe(limit=20000), file=sys.stderr)
        try:
            checker.check(case)
        except BaseException:
            write_stats()  # the figures up to the failure; atheris reports it
            raise
        if stats.checked % every == 0:
            write_stats()

    def stopped(signum, frame):
        write_stats()
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, stopped)  # scripts/fuzz stops the others when one fails

    # The builder's own branches count as coverage too: they tell apart inputs
    # that make documents of different shapes. FUZZ_PYTHON_COVERAGE=0 leaves
    # them out, so that libFuzzer counts the module's edges alone.
    if os.environ.get("FUZZ_PYTHON_COVERAGE") != "0":
        for function in list(vars(Builder).values()) + [pick_indent]:
            if callable(function) and hasattr(function, "__code__"):
                atheris.instrument_func(function)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


def plain(paths) -> None:
    """Checks every input in `paths` (files, or directories of them) without
    atheris, as the fuzzer would, and prints the figures."""
    checker = Checker(watch_every=1)
    files = []
    for path in paths:
        if os.path.isdir(path):
            files.extend(os.path.join(path, name) for name in sorted(os.listdir(path)))
        else:
            files.append(path)
    for name in files:
        with open(name, "rb") as f:
            checker.check(build(f.read()))
    print(f"checked {len(files)} inputs: {json.dumps(checker.stats.as_dict())}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--plain"]:
        plain(sys.argv[2:])
    else:
        main()
