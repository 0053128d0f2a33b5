"""The example tool, end to end: through click's test runner and as a real process."""

import json
import pathlib
import subprocess
import sys

import pytest
from click.testing import CliRunner

import sdk.cli.console
from sdk.cli.kv import cli
from sdk.cli.output import is_envelope

SCRIPT = pathlib.Path(sys.executable).with_name("kv")
KV = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "sdk.cli.kv"]


def invoke(args, stdin=None):
    result = CliRunner().invoke(cli, args, input=stdin)
    assert sdk.cli.console.console._file is None  # restored, whatever happened
    return result


def only_envelope(stdout):
    """The one envelope that stdout must consist of."""
    assert stdout.endswith("}\n")
    envelope = json.loads(stdout)
    assert is_envelope(envelope)
    return envelope


@pytest.mark.parametrize(
    "args, exit_code, ok, errors, warnings",
    [
        (["--agent", "widgets", "--count", "3"], 0, True, [], []),
        (["widgets", "--json", "--count", "8"], 0, True, [], ["widget-007 is defective"]),
        (["--agent", "widgets", "--count", "8", "--strict"], 1, False, ["widget-007 is defective"], []),
        (["--agent", "widgets", "--count", "0"], 0, True, [], ["no widgets were requested"]),
    ],
)
def test_widgets_as_json(args, exit_code, ok, errors, warnings):
    result = invoke(args)
    assert result.exit_code == exit_code
    envelope = only_envelope(result.stdout)
    assert (envelope["ok"], envelope["errors"], envelope["warnings"]) == (ok, errors, warnings)
    assert envelope["data"]["count"] == int(args[args.index("--count") + 1])
    assert "widgets made" in result.stderr


def test_widgets_for_a_person():
    result = invoke(["widgets", "--count", "2"])
    assert result.exit_code == 0 and result.stderr == ""
    assert "widget-002" in result.stdout and "schema_version" not in result.stdout


def test_agent_mode_through_a_real_process():
    proc = subprocess.run(KV + ["--agent", "widgets", "--count", "4"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    envelope = only_envelope(proc.stdout)
    assert [w["id"] for w in envelope["data"]["widgets"]] == [1, 2, 3, 4]
    assert "pressing widget 4/4" in proc.stderr


def test_agent_pipeline_through_real_processes():
    widgets = subprocess.run(KV + ["--agent", "widgets"], capture_output=True, timeout=60)
    check = subprocess.run(KV + ["--agent", "check"], input=widgets.stdout, capture_output=True, timeout=60)
    assert check.returncode == 0
    report = only_envelope(check.stdout.decode())
    assert report["ok"] is True and report["data"]["documents"] == [{"line": 1, "envelope": True, "ok": True}]


GOOD = json.dumps({"schema_version": 1, "ok": True, "data": None, "errors": [], "warnings": []})
FAILED = json.dumps({"schema_version": 1, "ok": False, "data": None, "errors": ["e"], "warnings": []})


@pytest.mark.parametrize(
    "stdin, exit_code, lines",
    [
        (GOOD, 0, [(1, True)]),
        (json.dumps(json.loads(GOOD), indent=2), 0, [(1, True)]),  # one document over several lines
        (f"{GOOD}\n{FAILED}\n", 0, [(1, True), (2, True)]),  # JSON Lines; ok false is still well-formed
        (f"\n{GOOD}\n\n{GOOD}\n", 0, [(2, True), (4, True)]),  # blank lines are skipped
        (f'{GOOD}\n{{"schema_version": 1}}\n', 1, [(1, True), (2, False)]),
        ("[1, 2]", 1, [(1, False)]),
        ('"text"', 1, [(1, False)]),
    ],
)
def test_check_documents(stdin, exit_code, lines):
    human = invoke(["check"], stdin=stdin)
    assert human.exit_code == exit_code
    for line, good in lines:
        state = "a well-formed envelope" if good else "not a well-formed envelope"
        assert f"<stdin>: line {line}: {state}" in human.stdout
    report = invoke(["check", "--json"], stdin=stdin)
    assert report.exit_code == exit_code
    envelope = only_envelope(report.stdout)
    assert envelope["ok"] is (exit_code == 0)
    assert [(d["line"], d["envelope"]) for d in envelope["data"]["documents"]] == lines


@pytest.mark.parametrize(
    "stdin, message",
    [
        ("", "<stdin>: empty input: expected a JSON document or JSON Lines"),
        ("  \n\n", "<stdin>: empty input: expected a JSON document or JSON Lines"),
        ("not json", "<stdin>: line 1: not JSON (Expecting value, column 1)"),
        ('{"a":\n  1,\n', "<stdin>: line 3: not JSON (Expecting property name enclosed in double quotes, column 1)"),
        (f"{GOOD}\n{{broken\n", "<stdin>: line 2: not JSON (Expecting property name enclosed in double quotes, "
                                "column 2)"),
        (b"{\xff}", "<stdin>: line 1: not UTF-8 text"),
    ],
)
def test_check_bad_input(stdin, message):
    human = invoke(["check"], stdin=stdin)
    assert human.exit_code == 2
    assert human.stderr == f"kv check: {message}\n" and human.stdout == ""
    report = invoke(["--agent", "check"], stdin=stdin)
    assert report.exit_code == 2
    envelope = only_envelope(report.stdout)
    assert envelope["ok"] is False and envelope["errors"] == [message]


def test_check_unreadable_files(tmp_path):
    missing = tmp_path / "missing.json"
    for path, reason in [(missing, "No such file or directory"), (tmp_path, "Is a directory")]:
        result = invoke(["check", str(path)])
        assert result.exit_code == 2
        assert result.stderr == f"kv check: {path}: cannot read {path}: {reason}\n"


def test_check_a_file(tmp_path):
    path = tmp_path / "[odd] name.json"  # shown as text, not as console markup
    path.write_text(GOOD)
    result = invoke(["check", str(path)])
    assert result.exit_code == 0
    assert f"{path}: line 1: a well-formed envelope (ok)" in result.stdout
