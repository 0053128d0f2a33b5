"""The example tool, end to end: through click's test runner and as a real process.

How its runs end under stream faults and signals is in test_faults.py.
"""

import io
import json
import pathlib
import subprocess
import sys

import pytest
from click.testing import CliRunner

import sdk.cli.console
from sdk.cli.checker import LISTED, Verdict
from sdk.cli.jsonstream import PAUSE
from sdk.cli.kv import cli
from sdk.cli.output import is_envelope

SCRIPT = pathlib.Path(sys.executable).with_name("kv")
KV = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "sdk.cli.kv"]


def invoke(args, stdin=None, env=None):
    result = CliRunner().invoke(cli, args, input=stdin, env=env, prog_name="kv")
    assert sdk.cli.console.console._file is None  # restored, whatever happened
    return result


def only_envelope(stdout):
    """The one envelope that stdout must consist of."""
    assert stdout.endswith("}\n")
    envelope = json.loads(stdout)
    assert is_envelope(envelope)
    return envelope


@pytest.mark.parametrize(
    "args, env, exit_code, ok, errors, warnings",
    [
        (["--agent", "widgets", "--count", "3"], None, 0, True, [], []),
        (["widgets", "--count", "3", "--agent"], None, 0, True, [], []),
        (["widgets", "--count", "3"], {"KV_AGENT": "1"}, 0, True, [], []),
        (["widgets", "--json", "--count", "8"], None, 0, True, [], ["widget-007 is defective"]),
        (["--agent", "widgets", "--count", "8", "--strict"], None, 1, False, ["widget-007 is defective"], []),
        (["--agent", "widgets", "--count", "0"], None, 0, True, [], ["no widgets were requested"]),
    ],
)
def test_widgets_as_json(args, env, exit_code, ok, errors, warnings):
    result = invoke(args, env=env)
    assert result.exit_code == exit_code
    envelope = only_envelope(result.stdout)
    assert (envelope["ok"], envelope["errors"], envelope["warnings"]) == (ok, errors, warnings)
    assert envelope["data"]["count"] == int(args[args.index("--count") + 1])
    assert "widgets made" in result.stderr


def test_widgets_for_a_person():
    """The result on standard output; progress, warnings and errors on standard error."""
    result = invoke(["widgets", "--count", "8", "--strict"])
    assert result.exit_code == 1
    assert "widget-008" in result.stdout and "schema_version" not in result.stdout
    assert "pressing" not in result.stdout and "error" not in result.stdout
    assert "pressing widget 8/8" in result.stderr and "error: widget-007 is defective" in result.stderr


def test_version_and_short_help():
    assert invoke(["--version"]).stdout == "kv, version 1.0.0\n"
    agent = invoke(["--agent", "--version"])
    assert only_envelope(agent.stdout)["data"] == {"version": "1.0.0"} and agent.stderr == "kv, version 1.0.0\n"
    assert invoke(["-h"]).stdout.startswith("Usage: kv [OPTIONS] COMMAND")
    assert "KV_AGENT" in invoke(["-h"]).stdout
    assert invoke(["check", "-h"]).stdout.startswith("Usage: kv check [OPTIONS] [FILE]")


def test_agent_mode_through_a_real_process():
    proc = subprocess.run(KV + ["--agent", "widgets", "--count", "4"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    envelope = only_envelope(proc.stdout)
    assert [w["id"] for w in envelope["data"]["widgets"]] == [1, 2, 3, 4]
    assert "pressing widget 4/4" in proc.stderr


def test_agent_pipeline_through_real_processes():
    widgets = subprocess.run(KV + ["--agent", "widgets"], capture_output=True, timeout=60)
    failed = subprocess.run(KV + ["--agent", "widgets", "--count", "7", "--strict"], capture_output=True, timeout=60)
    check = subprocess.run(KV + ["--agent", "check"], input=widgets.stdout + failed.stdout, capture_output=True,
                           timeout=60)
    assert check.returncode == 0
    report = only_envelope(check.stdout.decode())
    assert report["ok"] is True
    assert report["data"] == {"source": "<stdin>", "documents": 2, "good": 2, "bad": 0, "not_ok": 1, "first_bad": []}


def test_check_judges_each_text_as_it_arrives():
    with subprocess.Popen(KV + ["check"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
        for number in (1, 2):
            proc.stdin.write(GOOD.encode() + b"\n")
            proc.stdin.flush()
            assert proc.stdout.readline() == f"<stdin>: line {number}: a well-formed envelope (ok)\n".encode()
        proc.stdin.close()
        assert proc.stdout.read() == b"2 of 2 document(s) are well-formed envelopes\n"
        assert proc.wait(timeout=60) == 0 and proc.stderr.read() == b""


class InterruptedAsWritten:
    """Standard output where SIGINT is handled just as a write returns: the text is out, then KeyboardInterrupt."""

    def __init__(self):
        self.text = ""

    def write(self, text):
        self.text += text
        raise KeyboardInterrupt

    def flush(self):
        pass


def test_an_interrupt_as_a_line_is_written_does_not_write_it_again():
    out = InterruptedAsWritten()
    with pytest.raises(KeyboardInterrupt):
        Verdict("<stdin>").show(iter([(1, json.loads(GOOD)), (0, PAUSE)]), out, io.StringIO())
    assert out.text == "<stdin>: line 1: a well-formed envelope (ok)\n"


GOOD = json.dumps({"schema_version": 1, "ok": True, "data": None, "errors": [], "warnings": []})
FAILED = json.dumps({"schema_version": 1, "ok": False, "data": None, "errors": ["e"], "warnings": []})
PRETTY = json.dumps(json.loads(GOOD), indent=2)  # 7 lines

# Human mode prints a line per JSON document on stdout and one per text that is not
# JSON on stderr; agent mode counts them. Each item of `judged` is (line, verdict):
# True for an envelope, False for other JSON, or the reason and column of a text that is not JSON.
CHECKS = [
    (GOOD, 0, [(1, True)]),
    (PRETTY, 0, [(1, True)]),  # one document over several lines
    (f"{GOOD}\n{FAILED}\n", 0, [(1, True), (2, True)]),  # ok false is still well-formed
    (f"\n{GOOD}\n\n{GOOD}\n", 0, [(2, True), (4, True)]),  # blank lines are skipped
    (f"{PRETTY}\n{PRETTY}", 0, [(1, True), (8, True)]),  # pretty-printed, back to back
    (f"{PRETTY}{PRETTY}", 0, [(1, True), (7, True)]),  # no whitespace between
    (f"{GOOD} {GOOD}\t{GOOD}", 0, [(1, True), (1, True), (1, True)]),
    ("\ufeff" + GOOD, 0, [(1, True)]),  # a byte order mark at the start
    (f'{GOOD}\n{{"schema_version": 1}}\n', 1, [(1, True), (2, False)]),
    ("[1, 2]", 1, [(1, False)]),
    ('"text" 1 null', 1, [(1, False), (1, False), (1, False)]),
    ("not json", 2, [(1, ("not JSON (Expecting value)", 1))]),
    # After a text that is not JSON, checking goes on with the next line that can start one.
    (f"{GOOD}\n{{broken\n{GOOD}\n", 2,
     [(1, True), (2, ("not JSON (Expecting property name enclosed in double quotes)", 2)), (3, True)]),
    (f'{{"a": 1\n{GOOD}\n', 2, [(2, ("not JSON (Expecting ',' delimiter)", 1)), (2, True)]),
    (f"nope\nnot either\n{GOOD}\n", 2,
     [(1, ("not JSON (Expecting value)", 1)), (2, ("not JSON (Expecting value)", 1)), (3, True)]),
    (PRETTY.replace('"ok": true', '"ok": tru') + "\n" + PRETTY, 2,
     [(3, ("not JSON (Expecting value)", 9)), (8, True)]),  # the rest of the broken text is skipped
    ('{"a":\n  1,\n', 2, [(1, ("not JSON (the input ends inside it)", 1))]),
    ("[" * 100_000 + "]" * 100_000 + "\n" + GOOD, 2, [(1, ("not JSON (nested too deeply)", 1)), (2, True)]),
    (f'{GOOD}\n{{"a": 1,\n', 2, [(1, True), (2, ("not JSON (the input ends inside it)", 1))]),
    (f'{GOOD}\n{{"ta\xffg": 1}}\n{GOOD}'.encode("latin-1"), 2,
     [(1, True), (2, ("not UTF-8 text", 5)), (3, True)]),
    (b'{\xff}\n' + GOOD.encode(), 2, [(1, ("not UTF-8 text", 2)), (2, True)]),
]


@pytest.mark.parametrize("stdin, exit_code, judged", CHECKS)
def test_check(stdin, exit_code, judged):
    human = invoke(["check"], stdin=stdin)
    assert human.exit_code == exit_code
    documents = [f"<stdin>: line {line}: {'a well-formed envelope' if v else 'not a well-formed envelope'}"
                 for line, v in judged if isinstance(v, bool)]
    texts = [f"kv check: <stdin>: line {line}, column {v[1]}: {v[0]}" for line, v in judged if isinstance(v, tuple)]
    good = sum(v is True for _, v in judged)
    lines = human.stdout.splitlines()
    assert [line.removesuffix(" (ok)").removesuffix(" (not ok)") for line in lines[:-1]] == documents
    assert lines[-1] == f"{good} of {len(judged)} document(s) are well-formed envelopes"
    assert human.stderr.splitlines() == texts

    agent = invoke(["--agent", "check"], stdin=stdin)
    assert agent.exit_code == exit_code
    envelope = only_envelope(agent.stdout)
    assert envelope["ok"] is (exit_code == 0)
    data = envelope["data"]
    assert (data["documents"], data["good"], data["bad"]) == (len(judged), good, len(judged) - good)
    bad = [(line, v) for line, v in judged if v is not True]
    assert [(b["line"], b.get("column"), b["reason"]) for b in data["first_bad"]] == [
        (line, None, "not a well-formed envelope") if v is False else (line, v[1], v[0]) for line, v in bad
    ]
    assert envelope["errors"] == [
        f"<stdin>: line {line}: not a well-formed envelope" if v is False else f"<stdin>: line {line}, column {v[1]}: {v[0]}"
        for line, v in bad
    ]


def test_check_lists_the_first_bad_documents_and_counts_the_rest():
    stdin = "".join(f"{GOOD}\n[{n}]\n" for n in range(LISTED + 5))
    envelope = only_envelope(invoke(["--agent", "check"], stdin=stdin).stdout)
    data = envelope["data"]
    assert (data["documents"], data["good"], data["bad"]) == (2 * LISTED + 10, LISTED + 5, LISTED + 5)
    assert [b["line"] for b in data["first_bad"]] == list(range(2, 2 * LISTED + 1, 2))
    assert envelope["errors"][0] == "<stdin>: line 2: not a well-formed envelope"
    assert envelope["errors"][LISTED:] == ["<stdin>: 5 more bad document(s)"]


@pytest.mark.parametrize(
    "stdin, message",
    [
        ("", "<stdin>: empty input: expected one or more JSON texts"),
        ("  \n\n", "<stdin>: empty input: expected one or more JSON texts"),
        ("\ufeff", "<stdin>: empty input: expected one or more JSON texts"),
    ],
)
def test_check_empty_input(stdin, message):
    human = invoke(["check"], stdin=stdin)
    assert human.exit_code == 2
    assert human.stderr == f"kv check: {message}\n" and human.stdout == ""
    report = invoke(["--agent", "check"], stdin=stdin)
    assert report.exit_code == 2
    envelope = only_envelope(report.stdout)
    assert envelope["ok"] is False and envelope["errors"] == [message]


def test_check_unreadable_files(tmp_path):
    """One line, naming the file once."""
    missing = tmp_path / "missing.json"
    for path, reason in [(missing, "No such file or directory"), (tmp_path, "Is a directory")]:
        result = invoke(["check", str(path)])
        assert result.exit_code == 2 and result.stdout == ""
        assert result.stderr == f"kv check: {path}: cannot read: {reason}\n"
        report = invoke(["--agent", "check", str(path)])
        assert report.exit_code == 2
        assert only_envelope(report.stdout)["errors"] == [f"{path}: cannot read: {reason}"]


def test_check_a_file(tmp_path):
    path = tmp_path / "[odd] name\n.json"  # shown as text on one line
    path.write_text(f"{GOOD}\n{FAILED}\n")
    result = invoke(["check", str(path)])
    assert result.exit_code == 0
    shown = str(path).replace("\n", "\\n")
    assert result.stdout.splitlines() == [
        f"{shown}: line 1: a well-formed envelope (ok)",
        f"{shown}: line 2: a well-formed envelope (not ok)",
        "2 of 2 document(s) are well-formed envelopes",
    ]
    report = only_envelope(invoke(["--agent", "check", str(path)]).stdout)
    assert report["data"]["source"] == str(path) and report["data"]["not_ok"] == 1
