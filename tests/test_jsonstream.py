"""json_texts: the same texts, lines and columns however the stream arrives in pieces."""

import io
import json

import pytest

from sdk.cli.jsonstream import PAUSE, NotJSON, json_texts
from test_kv import CHECKS

ENVELOPE = {"schema_version": 1, "ok": True, "data": {"w": ["é", 1.5, None]}, "errors": [], "warnings": []}
BIG = json.dumps({"items": [{"id": n, "tags": ["a", "b"]} for n in range(3000)]}, indent=1)  # about 100 kB
STREAMS = [s if isinstance(s, bytes) else s.encode() for s, _, _ in CHECKS] + [
    (json.dumps(ENVELOPE) + "\n").encode() * 50,
    (BIG + "\n" + json.dumps(ENVELOPE)).encode(),  # a text much longer than a read
    b'"' + b"x" * 50_000 + b'"\n[1]',  # a line much longer than a read
    b"\xef\xbb\xbf" + BIG.encode() + b"\n{oops\n" + BIG.encode(),
]


def judged(data, size, most=None):
    """What json_texts yields for `data` read `size` bytes at a time, or at most `most`, as a pipe gives."""
    stream = io.BytesIO(data)
    read = stream.read if most is None else (lambda n: stream.read(min(n, most)))
    out = []
    for line, value in json_texts(read, size):
        if value is not PAUSE:
            out.append((line, (value.line, value.column, value.reason) if isinstance(value, NotJSON) else value))
    return out


@pytest.mark.parametrize("data", STREAMS, ids=range(len(STREAMS)))
def test_pieces_do_not_change_what_is_found(data):
    whole = judged(data, 1 << 24)
    assert whole  # every stream holds something
    for size, most in [(1, None), (7, None), (4096, None), (64, 3), (1 << 16, 1000)]:
        assert judged(data, size, most) == whole, (size, most)


def test_a_long_text_is_parsed_again_only_when_as_much_again_has_arrived():
    stream = io.BytesIO(BIG.encode())
    seen = list(json_texts(lambda n: stream.read(min(n, 1000)), 1000))  # a pipe's small pieces
    assert [v for _, v in seen if v is not PAUSE] == [json.loads(BIG)]
    # A pause follows each attempt: a few, doubling, instead of one for each of the 100 pieces.
    assert sum(v is PAUSE for _, v in seen) < 15


def test_pauses_come_after_each_piece_that_was_read():
    pieces = iter([b'{"a": 1}\n[2', b"]\n", b""])
    seen = list(json_texts(lambda n: next(pieces)))
    assert seen == [(1, {"a": 1}), (0, PAUSE), (2, [2]), (0, PAUSE), (0, PAUSE)]


def test_a_failing_read_propagates_after_what_came_before():
    pieces = iter([b"[1]\n"])

    def read(n):
        for piece in pieces:
            return piece
        raise OSError(5, "Input/output error")

    texts = json_texts(read)
    assert next(texts) == (1, [1])
    next(texts)  # the pause
    with pytest.raises(OSError, match="Input/output error"):
        next(texts)
