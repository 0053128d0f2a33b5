"""Faults of the standard streams and signals, in real processes, in every mode.

Each row runs the tool as a separate process, with the shell's redirections for
closed descriptors and /dev/full, a reader that closes its end before the
output comes, or a signal while the command runs. It asserts what standard
output holds (exactly one envelope, the human result, or nothing), the exit
status, and what standard error holds besides the commands' own progress
prose: never a traceback.
"""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

from sdk.cli.output import is_envelope

HERE = pathlib.Path(__file__).parent
SCRIPT = pathlib.Path(sys.executable).with_name("kv")
KV = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "sdk.cli.kv"]
SAMPLE = [sys.executable, str(HERE / "sample_tool.py")]
PROSE = re.compile(r"pressing widget \d+/\d+|\d+ widgets made, \d+ defective|working on it|waiting")

GOOD = json.dumps({"schema_version": 1, "ok": True, "data": None, "errors": [], "warnings": []}) + "\n"
MODES = {  # how each mode asks for its envelope, for `kv widgets`
    "human": (["widgets"], {}),
    "agent": (["--agent", "widgets"], {}),
    "env": (["widgets"], {"KV_AGENT": "1"}),
    "json": (["widgets", "--json"], {}),
}

CLOSED_OUT = "kv: cannot write the envelope to standard output: it is closed"
FULL_OUT = "kv: cannot write the envelope to standard output: No space left on device"
UNREAD = "kv check: <stdin>: cannot read: standard input is closed"

# fault, modes, redirections, expected stdout ("envelope" with its ok, "human", "" or None
# where the fault leaves nothing to read), exit status, and stderr's lines besides prose
# (None where standard error cannot be read).
ROWS = [
    ("no fault", ["human"], "", "human", 0, []),
    ("no fault", ["agent", "env", "json"], "", ("envelope", True), 0, []),
    ("stderr closed", ["human"], "2>&-", "human", 0, None),
    ("stderr closed", ["agent", "env", "json"], "2>&-", ("envelope", True), 0, None),
    ("stderr full", ["human"], "2>/dev/full", "human", 0, None),
    ("stderr full", ["agent", "env", "json"], "2>/dev/full", ("envelope", True), 0, None),
    ("stdout closed", ["human"], ">&-", None, 74, ["kv: cannot write to standard output: it is closed"]),
    ("stdout closed", ["agent", "env", "json"], ">&-", None, 74, [CLOSED_OUT]),
    ("stdout full", ["human"], ">/dev/full", None, 74, ["kv: cannot write to standard output: No space left on device"]),
    ("stdout full", ["agent", "env", "json"], ">/dev/full", None, 74, [FULL_OUT]),
    ("stdout and stderr closed", ["human", "agent", "json"], ">&- 2>&-", None, 74, None),
]


def run(argv, redirect="", env=None, stdin=b""):
    """Runs argv under sh with the given redirections applied to it alone."""
    # sh by its path: the installed wheel is tested with nothing but its
    # environment on the PATH.
    proc = subprocess.run(["/bin/sh", "-c", f'exec "$@" {redirect}', "sh", *argv], input=stdin,
                          capture_output=True, env={**os.environ, **(env or {})}, timeout=60)
    return proc.stdout.decode(), proc.returncode, proc.stderr.decode()


def check_stdout(stdout, expected):
    if expected == "human":
        assert "widget-003" in stdout and "schema_version" not in stdout
    elif expected is None:
        assert stdout == ""
    elif isinstance(expected, tuple):
        envelope = json.loads(stdout)  # one JSON text and nothing else
        assert is_envelope(envelope) and stdout.endswith("}\n")
        assert envelope["ok"] is expected[1]
        return envelope
    else:
        assert stdout == expected


def check_stderr(stderr, expected):
    assert "Traceback" not in stderr and "Exception ignored" not in stderr
    if expected is not None:
        assert [line for line in stderr.splitlines() if not PROSE.fullmatch(line)] == expected


@pytest.mark.parametrize(
    "fault, mode, redirect, stdout, status, stderr",
    [(fault, mode, *rest) for fault, modes, *rest in ROWS for mode in modes],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_stream_faults(fault, mode, redirect, stdout, status, stderr):
    args, env = MODES[mode]
    out, code, err = run(KV + args, redirect, env)
    assert code == status
    check_stdout(out, stdout)
    check_stderr(err, stderr)


@pytest.mark.parametrize(
    "args, env, stdout, status, stderr",
    [
        (["check"], {}, "", 2, [UNREAD]),
        (["--agent", "check"], {}, ("envelope", False), 2, []),
        (["check"], {"KV_AGENT": "1"}, ("envelope", False), 2, []),
    ],
)
def test_check_with_stdin_closed(args, env, stdout, status, stderr):
    out, code, err = run(KV + args, "<&-", env)
    assert code == status
    envelope = check_stdout(out, stdout)
    if envelope is not None:
        assert envelope["errors"] == [UNREAD.removeprefix("kv check: ")]
    check_stderr(err, stderr)


def interruptible():
    # As a terminal's foreground job: a runner started in the background
    # (where the shell ignores Ctrl-C) would pass its SIG_IGN on.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def started(argv, env=None, stdin=subprocess.PIPE):
    return subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={**os.environ, **(env or {})}, preexec_fn=interruptible)


def finish(proc):
    if proc.stdin is not None and proc.stdin.closed:
        proc.stdin = None  # communicate() would flush it
    out, err = proc.communicate(timeout=60)
    return out.decode(), proc.returncode, err.decode()


@pytest.mark.parametrize("argv", [KV + ["--agent", "check"], KV + ["check", "--json"], SAMPLE + ["--agent", "end", "wait"]])
def test_a_reader_that_leaves_before_the_envelope(argv):
    with started(argv) as proc:
        proc.stdout.close()  # before the command can write: its input is still open
        proc.stdin.write(GOOD.encode())
        proc.stdin.close()
        err = proc.stderr.read().decode()
        assert proc.wait(timeout=60) == 74
    check_stderr(err, [])  # the reader went away: nothing to tell


def test_a_reader_that_leaves_in_the_middle_of_human_output(tmp_path):
    many = tmp_path / "many.jsonl"
    many.write_text(GOOD * 50_000)
    with many.open("rb") as f, started(KV + ["check"], stdin=f) as proc:
        first = proc.stdout.readline()
        proc.stdout.close()
        err = proc.stderr.read().decode()
        assert proc.wait(timeout=60) == 74
    assert first == b"<stdin>: line 1: a well-formed envelope (ok)\n"
    check_stderr(err, [])


@pytest.mark.parametrize(
    "mode, sig, stdout, status, errors",
    [
        ("human", signal.SIGINT, "", 130, ["", "Aborted!"]),
        ("agent", signal.SIGINT, ("envelope", False), 130, ["interrupted"]),
        ("env", signal.SIGINT, ("envelope", False), 130, ["interrupted"]),
        ("agent", signal.SIGTERM, ("envelope", False), 130, ["terminated"]),
        ("json", signal.SIGTERM, ("envelope", False), 130, ["terminated"]),
        ("human", signal.SIGTERM, "", -signal.SIGTERM, []),  # in human mode SIGTERM keeps its default
        ("agent", signal.SIGPIPE, ("envelope", True), 0, []),  # ignored: the run goes on
        ("human", signal.SIGPIPE, "the result\n", 0, []),
    ],
)
def test_signals_while_a_command_runs(mode, sig, stdout, status, errors):
    args, env = {"human": (["end", "wait"], {}), "agent": (["--agent", "end", "wait"], {}),
                 "env": (["end", "wait"], {"SAMPLE_AGENT": "1"}), "json": (["end", "wait", "--json"], {})}[mode]
    proc = started(SAMPLE + args, env)
    while (line := proc.stderr.readline()) != b"waiting\n":  # then the command blocks on its input
        assert line == b"working on it\n"
    proc.send_signal(sig)
    if sig == signal.SIGPIPE:
        proc.stdin.close()  # lets it finish
    out, code, err = finish(proc)
    assert code == status
    envelope = check_stdout(out.removeprefix("working on it\n"), stdout)
    if envelope is not None:
        assert envelope["errors"] == errors
        errors = ["", "Aborted!"] if status == 130 else []
    check_stderr(err, errors)


def test_sigint_in_the_middle_of_a_human_check():
    proc = started(KV + ["check"])
    proc.stdin.write(GOOD.encode())
    proc.stdin.flush()
    assert proc.stdout.readline() == b"<stdin>: line 1: a well-formed envelope (ok)\n"  # judged as it arrived
    proc.send_signal(signal.SIGINT)
    out, code, err = finish(proc)
    assert (out, code) == ("", 130)
    check_stderr(err, ["", "Aborted!"])


@pytest.mark.parametrize("redirect", [">&-", ">/dev/full"])
def test_a_failed_write_that_the_command_hides_still_fails_the_run(redirect):
    out, code, err = run(SAMPLE + ["end", "swallow"], redirect)
    assert code == 74
    assert err.splitlines()[-1].startswith("sample: cannot write to standard output: ")
    check_stderr(err, None)
