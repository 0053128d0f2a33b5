"""emit_json beside json.dumps and the fastest JSON libraries for Python, and what an emission costs in memory.

    python bench/bench_emit.py [--repeats N] [--target-ms MS] [--fresh-calls N] [--memory-records N]
    python bench/bench_emit.py --instructions

Peers: orjson, msgspec and ujson (``pip install ".[bench]"``); a peer that is not
installed is left out. Each peer's case is what a command author would write
instead of emit_json: the envelope as a dict literal, the peer's dumps with
the matching indent, then the same write and flush to the same stream. The
peers write their own dialects (UTF-8 rather than \\uXXXX escapes, no NaN), so
the comparison is of speed on the same document, not of bytes; emit_json's
text is exactly json.dumps's. Cases run in interleaved rounds, fastest kept.
Then the non-ASCII, Latin-1 and emoji texts again, a new document for
every call: a str keeps the UTF-8 its first emission made, which the
repeated rounds reuse; and the non-ASCII text at other lengths, from 250
lines to 4,000, whose text is 0.16 to 2.5 MB.

Then the large documents again, each way alone in a fresh interpreter that
emits one document again and again, with the page faults of a call.

Memory: in a fresh interpreter per case, the rise of peak resident memory
while one envelope of N records (indent=2) is emitted, beside the length of
its text. Linearity: the time of N/10, N and 10N records, ours and orjson's
(10N, 4 million by default, takes about 4 GB). Prints figures; asserts
nothing.

With --instructions, instead: the instructions a call of each case executes
on each document, ours and orjson's, counted by callgrind (a run of 3n calls
less a run of n, after one call), which repeat where times on a shared
machine do not.
"""

import argparse
import itertools
import json
import os
import resource
import shutil
import subprocess
import sys
import textwrap
import time
import types

from callgrind import instructions
import sdk.cli.output as output
import sdk.cli.public_output as public_output

SINK = types.SimpleNamespace(write=len, flush=int)  # a stream that discards what it gets
public_output.unfiltered_stdout = itertools.repeat(SINK).__next__

try:
    import orjson
except ImportError:
    orjson = None
try:
    import msgspec
except ImportError:
    msgspec = None
try:
    import ujson
except ImportError:
    ujson = None
PEERS = [name for name, module in (("orjson", orjson), ("msgspec", msgspec), ("ujson", ujson)) if module is not None]


def nested(levels):
    value = []
    for _ in range(levels):
        value = [value, levels]
    return value


def greek_lines(n):
    return {"lines": [("Ωμέγα λόγος Ελληνικά κείμενο " * 4) + str(i) for i in range(n)]}


def latin1_lines(n):
    return {"lines": [("Le café était très agréable à côté de l'église, dit-il. " * 2) + str(i) for i in range(n)]}


def messages(n, mark):
    return {"messages": [f"Fixed the parser for nested arrays {mark} and updated the docs, see issue {i}"
                         " for details" for i in range(n)]}


DOCUMENTS = {
    "a five-widget envelope": {"widgets": [{"id": i, "name": f"widget-{i}", "weight": 40 + i, "ok": i % 3 != 0}
                                           for i in range(5)]},
    "2,000 records": {"items": [{"id": i, "name": f"item-{i}", "tags": ["a", "b"], "score": i / 7, "ok": i % 2 == 0}
                                for i in range(2000)]},
    "2,000 lines of non-ASCII text": greek_lines(2000),
    "200 levels of nesting": {"deep": nested(200)},
    # What CLI payloads also hold: paths as strings, a report with nested
    # groups, a long log line.
    "a report of 300 files": {"files": [{"path": f"/srv/project/src/module_{i}/file_{i}.py", "size": 1000 + 37 * i,
                                         "changed": i % 5 == 0, "owners": ["team-a"]} for i in range(300)],
                              "summary": {"total": 300, "changed": 60}},
    "one 100 kB log line": {"log": "GET /api/v1/items?page=3 200 " * 3500},
    # A command's captured output, text in a language written in Latin-1, and
    # messages of 85 bytes: in ASCII, with an accented letter, with an emoji (a
    # character past U+FFFF makes a str four-byte).
    "100 kB of log lines": {"log": "GET /api/v1/items?page=3 200 OK in 12 ms from 10.0.0.1 agent=curl/8.1\n" * 1400},
    "2,000 lines of Latin-1 text": latin1_lines(2000),
    "2,000 messages": messages(2000, "-"),
    "2,000 messages with an accented letter": messages(2000, "\N{LATIN SMALL LETTER E WITH ACUTE}"),
    "2,000 messages with an emoji": messages(2000, "\N{PARTY POPPER}"),
}


def envelope(data):
    return {"schema_version": 1, "ok": True, "data": data, "errors": [], "warnings": []}


def write(text):
    SINK.write(text)
    SINK.flush()


def cases(data, indent):
    """name -> a call of no arguments that emits `data` at `indent`."""
    found = {
        "sdk.cli.output": lambda: output.emit_json(data, indent=indent),
        "json.dumps": lambda: write(json.dumps(envelope(data), indent=indent, default=str) + "\n"),
    }
    if orjson is not None:
        option = orjson.OPT_INDENT_2 if indent == 2 else 0
        found["orjson"] = lambda: write(orjson.dumps(envelope(data), option=option | orjson.OPT_APPEND_NEWLINE))
    if msgspec is not None:
        encode = msgspec.json.Encoder().encode
        if indent is None:
            found["msgspec"] = lambda: write(encode(envelope(data)))
        else:
            found["msgspec"] = lambda: write(msgspec.json.format(encode(envelope(data)), indent=indent))
    if ujson is not None:
        found["ujson"] = lambda: write(ujson.dumps(envelope(data), indent=indent or 0) + "\n")
    return found


def named_case(name, indent, way):
    """The case a child process is told of on its command line: a document's name, "2" or "None", a way."""
    return cases(DOCUMENTS[name], None if indent == "None" else int(indent))[way]


def timed(call, number):
    """Seconds a call, over `number` calls."""
    start = time.perf_counter()
    for _ in range(number):
        call()
    return (time.perf_counter() - start) / number


def per_call(call, target_s):
    number = 1
    while True:
        seconds = timed(call, number)
        if seconds * number >= target_s:
            return seconds, number
        number *= 2


def to_fastest_peer(ours, best):
    """`ours` as a multiple of the fastest installed peer's time in `best`."""
    return ours / min((best[p] for p in PEERS), default=float("nan"))


def fastest(calls, repeats, target_s):
    """The fastest round of each call, in interleaved rounds."""
    sized = {name: per_call(call, target_s)[1] for name, call in calls.items()}
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(repeats):
        for name, call in calls.items():
            best[name] = min(best[name], timed(call, sized[name]))
    return best


def speed(args):
    print(f"CPython {sys.version.split()[0]}; fastest of {args.repeats} interleaved rounds of ~{args.target_ms:.0f} ms;"
          f" peers: {', '.join(PEERS) or 'none installed'}")
    header = ["document", "indent", "ours µs", "json.dumps", *PEERS, "ours / fastest peer", "dumps / ours"]
    print(" | ".join(header))
    for name, data in DOCUMENTS.items():
        for indent in (2, None):
            best = fastest(cases(data, indent), args.repeats, args.target_ms / 1000)
            ours = best["sdk.cli.output"]
            row = [name, str(indent), f"{ours * 1e6:,.1f}", f"{best['json.dumps'] * 1e6:,.1f}",
                   *(f"{best[p] * 1e6:,.1f}" for p in PEERS), f"{to_fastest_peer(ours, best):.2f}",
                   f"{best['json.dumps'] / ours:.1f}"]
            print(" | ".join(row))


# A CLI emits each document once, in a process that has just made its
# strings. A str keeps the UTF-8 form that a library asks it for, so a peer
# that writes UTF-8 pays for making it on a str's first emission only, and the
# rounds above, which emit the same document again and again, show the later
# ones. Here every call gets a document whose strings are new.
FRESH_DOCUMENTS = {
    "2,000 lines of non-ASCII text": lambda: greek_lines(2000),
    "2,000 lines of Latin-1 text": lambda: latin1_lines(2000),
    "2,000 messages with an emoji": lambda: messages(2000, "\N{PARTY POPPER}"),
}


def first_emissions(args):
    print(f"\nfirst emission of new strings: a new document for every call, fastest of {args.fresh_calls} calls")
    print(" | ".join(["document", "indent", "ours µs", "json.dumps", *PEERS, "ours / fastest peer"]))
    for name, make in FRESH_DOCUMENTS.items():
        for indent in (2, None):
            ways = list(cases(None, indent))
            best = dict.fromkeys(ways, float("inf"))
            for _ in range(args.fresh_calls):
                for way in ways:
                    call = cases(make(), indent)[way]
                    start = time.perf_counter()
                    call()
                    best[way] = min(best[way], time.perf_counter() - start)
            ours = best["sdk.cli.output"]
            print(" | ".join([name, str(indent), f"{ours * 1e6:,.1f}", f"{best['json.dumps'] * 1e6:,.1f}",
                              *(f"{best[p] * 1e6:,.1f}" for p in PEERS), f"{to_fastest_peer(ours, best):.2f}"]))


# The escaped text is nearly three times orjson's UTF-8 and outgrows a core's
# cache sooner: the time a line at other lengths shows whether that is what
# the ratio comes from.
OTHER_LENGTHS = (250, 500, 1000, 2000, 4000)


def other_lengths(args):
    print(f"\nthe non-ASCII text at other lengths: ns a line, fastest of {args.repeats} interleaved rounds")
    print(" | ".join(["lines", "indent", "ours", *PEERS, "ours / fastest peer"]))
    for n in OTHER_LENGTHS:
        data = greek_lines(n)
        for indent in (2, None):
            calls = {way: call for way, call in cases(data, indent).items() if way != "json.dumps"}
            best = fastest(calls, args.repeats, args.target_ms / 1000)
            print(" | ".join([f"{n:,}", str(indent), *(f"{best[way] * 1e9 / n:,.1f}" for way in calls),
                              f"{to_fastest_peer(best['sdk.cli.output'], best):.2f}"]))


# A process that emits document after document (a server, a test run, an
# agent that imports the command) keeps what the allocator learnt from the
# last one. Each case runs alone in a fresh interpreter, so that no other
# case's memory is reused: page faults a call show the text's memory coming
# back from the system every time.
AGAIN_DOCUMENTS = ["2,000 records", "2,000 lines of non-ASCII text", "one 100 kB log line"]


def alone(args):
    """In this interpreter alone: one way's calls on one document; prints seconds and page faults a call."""
    call = named_case(*args.alone)
    _, number = per_call(call, args.target_ms / 1000)
    best, calls = float("inf"), 0
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(args.repeats):
        best = min(best, timed(call, number))
        calls += number
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    print(best, faults / calls)


def one_document_again(args):
    print(f"\none document emitted again and again, each way alone in a fresh interpreter;"
          f" µs a call (page faults a call), fastest of {args.repeats} rounds")
    print(" | ".join(["document", "indent", "ours", *PEERS, "ours / fastest peer"]))
    for name in AGAIN_DOCUMENTS:
        for indent in (2, None):
            found = {}
            for way in ("sdk.cli.output", *PEERS):
                command = [sys.executable, __file__, "--repeats", str(args.repeats), "--target-ms",
                           str(args.target_ms), "--alone", name, str(indent), way]
                seconds, faults = subprocess.run(command, capture_output=True, text=True,
                                                 check=True).stdout.split()
                found[way] = float(seconds), float(faults)
            ours = found["sdk.cli.output"][0]
            best = {w: seconds for w, (seconds, _) in found.items()}
            print(" | ".join([name, str(indent), *(f"{found[w][0] * 1e6:,.1f} ({found[w][1]:.0f})" for w in found),
                              f"{to_fastest_peer(ours, best):.2f}"]))


def count(args):
    """In this interpreter: one way's call on one document, once, then n times, for callgrind to count."""
    *named, n = args.count
    call = named_case(*named)
    for _ in range(int(n) + 1):
        call()


def instruction_counts():
    if shutil.which("valgrind") is None:
        print("instructions a call: valgrind is not installed")
        return
    ways = ["sdk.cli.output", *(["orjson"] if orjson is not None else [])]
    print("instructions a call (callgrind, a run of 3n calls less a run of n; n for about 2 MB of text)")
    print(" | ".join(["document", "indent", *ways, *(["ours / orjson"] if orjson is not None else [])]))
    for name, data in DOCUMENTS.items():
        for indent in (2, None):
            n = max(10, 2_000_000 // len(json.dumps(envelope(data), indent=indent)))
            found = {way: (instructions(__file__, "--count", name, str(indent), way, str(3 * n))
                           - instructions(__file__, "--count", name, str(indent), way, str(n))) / (2 * n)
                     for way in ways}
            ratio = [f"{found['sdk.cli.output'] / found['orjson']:.2f}"] if orjson is not None else []
            print(" | ".join([name, str(indent), *(f"{found[way]:,.0f}" for way in ways), *ratio]))


MEMORY_CHILD = """
import resource, sys, time, types
import sdk.cli.output as output, sdk.cli.public_output as public_output, json
records = {records}
data = {{"items": [{{"id": i, "name": f"item-{{i}}", "tags": ["a", "b"], "score": i / 7, "ok": i % 2 == 0}}
                  for i in range(records)]}}
written = []
class Sink:
    def write(self, text):
        written.append(len(text))
    def flush(self):
        pass
public_output.unfiltered_stdout = Sink
way = {way!r}
if way == "orjson":
    import orjson
def emit():
    if way == "sdk.cli.output":
        output.emit_json(data)
    elif way == "orjson":
        Sink().write(orjson.dumps(output.make_envelope(data), option=orjson.OPT_INDENT_2 | orjson.OPT_APPEND_NEWLINE))
    else:
        Sink().write(json.dumps(output.make_envelope(data), indent=2, default=str) + "\\n")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
emit()
elapsed = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024, written[0], elapsed)
"""


def run_child(records, way):
    code = textwrap.dedent(MEMORY_CHILD.format(records=records, way=way))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), int(out[1]), float(out[2])


def memory(args):
    records = args.memory_records
    print(f"\npeak memory of one emission of {records:,} records at indent=2 (a fresh interpreter each):")
    for way in ("sdk.cli.output", "json.dumps"):
        rise, length, _ = run_child(records, way)
        print(f"  {way:16} peak rose by {rise / 2**20:8.1f} MiB for a text of {length / 2**20:.1f} MiB:"
              f" {rise / length:.2f}x the text")
    # Three sizes, so that one 10x step crosses the last-level cache and one
    # lies past it; orjson beside, whose steps show what the memory adds.
    sizes = (records // 10, records, records * 10)
    print(f"\ntime of one emission of {', '.join(f'{n:,}' for n in sizes)} records at indent=2"
          f" (best of 3, a fresh interpreter each): ms (ns a record); the time of each 10x the document")
    for way in ("sdk.cli.output", *(["orjson"] if orjson is not None else [])):
        best = [min(run_child(n, way)[2] for _ in range(3)) for n in sizes]
        print(f"  {way:16}", " | ".join(f"{t * 1e3:.1f} ms ({t / n * 1e9:.0f})" for n, t in zip(sizes, best)),
              "|", ", ".join(f"{later / earlier:.2f}x" for earlier, later in zip(best, best[1:])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--target-ms", type=float, default=20.0, help="length of one timed round")
    parser.add_argument("--memory-records", type=int, default=400_000)
    parser.add_argument("--no-memory", action="store_true", help="leave out the memory and linearity runs")
    parser.add_argument("--fresh-calls", type=int, default=30, help="calls of each way on new documents")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions a call with callgrind instead of timing")
    parser.add_argument("--alone", nargs=3, metavar=("DOCUMENT", "INDENT", "WAY"), help=argparse.SUPPRESS)
    parser.add_argument("--count", nargs=4, metavar=("DOCUMENT", "INDENT", "WAY", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.alone:
        alone(args)
        return
    if args.count:
        count(args)
        return
    if args.instructions:
        instruction_counts()
        return
    speed(args)
    first_emissions(args)
    other_lengths(args)
    one_document_again(args)
    if not args.no_memory:
        memory(args)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
