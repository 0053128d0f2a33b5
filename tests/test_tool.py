"""The layer every command of a tool runs on (sdk.cli.tool), through click's test runner.

The stream faults and signals, which need real processes, are in test_faults.py.
"""

import json
import signal
import sys

import click
import pytest
from click.testing import CliRunner

import sdk.cli.console
from sdk.cli.output import emit_json, is_envelope
from sdk.cli.tool import Tool, envelope_requested
from sample_tool import sample


def invoke(args, env=None, cli=sample):
    stdout, stderr, handler = sys.stdout, sys.stderr, signal.getsignal(signal.SIGTERM)
    result = CliRunner().invoke(cli, args, env=env, prog_name="sample")
    # Whatever happened, the run gave back what it borrowed.
    assert sdk.cli.console.console._file is None
    assert (sys.stdout, sys.stderr, signal.getsignal(signal.SIGTERM)) == (stdout, stderr, handler)
    return result


def only_envelope(stdout):
    """The one envelope that stdout must consist of."""
    envelope = json.loads(stdout)  # raises on anything more, or less, than one JSON text
    assert is_envelope(envelope) and stdout.endswith("}\n")
    return envelope


RESULT = {"ending": "result"}

# ending, human mode's exit status and stdout after the command's prose, agent mode's exit status, data and errors,
# and a text that standard error holds in both modes.
ENDINGS = [
    ("result", 0, "the result\n", 0, RESULT, [], ""),
    ("return", 0, "", 0, None, [], ""),
    ("fail", 1, "the result\n", 1, RESULT, ["it failed"], ""),
    ("exit-0", 0, "", 0, None, [], ""),
    ("exit-1", 1, "", 1, None, ["exited with status 1"], ""),
    ("exit-2", 2, "", 2, None, ["exited with status 2"], ""),
    ("exit-3", 1, "", 1, None, ["exited with status 3"], ""),  # not a status of the table: failed
    ("exit-text", 1, "", 1, None, ["out of widgets"], "out of widgets\n"),
    ("click-error", 1, "", 1, None, ["no widgets left"], "Error: no widgets left\n"),
    ("bad-parameter", 2, "", 2, None, ["Invalid value: must be round"], "Error: Invalid value: must be round\n"),
    ("abort", 130, "", 130, None, ["aborted"], "Aborted!\n"),
    ("interrupt", 130, "", 130, None, ["interrupted"], "\nAborted!\n"),
    ("eof", 130, "", 130, None, ["aborted: end of input"], "\nAborted!\n"),
    ("crash", 70, "", 70, None, ["internal error: ZeroDivisionError: division by zero"],
     "ZeroDivisionError: division by zero\n"),
    ("crash-multiline", 70, "", 70, None, ["internal error: ValueError: first line second line"],
     "ValueError: first line\nsecond line\n"),
    # The command's envelope is out of date once the run fails after it: replaced.
    ("result-then-crash", 70, "the result\n", 70, None, ["internal error: RuntimeError: after the result"],
     "RuntimeError: after the result\n"),
    ("result-then-interrupt", 130, "the result\n", 130, None, ["interrupted"], "Aborted!\n"),
    # An envelope that contradicts the exit status: the failure wins, either way.
    ("ok-false-exit-0", 0, "the result\n", 1, RESULT, ["it failed"], ""),
    ("ok-true-exit-1", 1, "the result\n", 1, RESULT, ["exited with status 1"], ""),
    ("twice", 0, "the result\nthe result\n", 70, None,
     ["internal error: the command wrote more than one envelope"], ""),
    ("chatty", 0, "a stray print\na stray echo\nthe result\n", 0, RESULT, [], ""),
]


@pytest.mark.parametrize("ending, human_status, human_stdout, status, data, errors, stderr", ENDINGS)
def test_every_ending(ending, human_status, human_stdout, status, data, errors, stderr):
    human = invoke(["end", ending])
    assert (human.exit_code, human.stdout) == (human_status, "working on it\n" + human_stdout)
    assert stderr in human.stderr
    for args, env in [(["--agent", "end", ending], None), (["end", ending, "--json"], None),
                      (["end", ending], {"SAMPLE_AGENT": "1"})]:
        agent = invoke(args, env)
        assert agent.exit_code == status, args
        envelope = only_envelope(agent.stdout)
        assert (envelope["ok"], envelope["data"], envelope["errors"]) == (status == 0, data, errors)
        assert "working on it" in agent.stderr and stderr in agent.stderr


def test_prose_written_to_stdout_in_agent_mode_goes_to_stderr():
    result = invoke(["--agent", "end", "chatty"])
    assert only_envelope(result.stdout)["ok"] is True
    assert "a stray print\na stray echo\n" in result.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["end", "--bogus"],
        ["end"],
        ["end", "sideways"],
        ["nope"],
        ["--bogus", "end", "result"],
        ["nested", "deep", "extra"],
    ],
)
def test_usage_errors_in_agent_mode(args):
    """Standard error holds what click prints; errors, the message it prints after "Error: "."""
    human = invoke(args)
    assert human.exit_code == 2 and human.stdout == ""
    message = human.stderr.split("\nError: ", 1)[1].removesuffix("\n")
    for agent_args, env in [(["--agent", *args], None), ([*args, "--agent"], None), (args, {"SAMPLE_AGENT": "yes"})]:
        agent = invoke(agent_args, env)
        assert agent.exit_code == 2
        envelope = only_envelope(agent.stdout)
        assert (envelope["ok"], envelope["errors"]) == (False, [message])
        assert agent.stderr == human.stderr


def test_a_group_without_its_command():
    human = invoke([])
    assert (human.exit_code, human.stdout) == (2, "") and human.stderr.startswith("Usage: sample")
    agent = invoke([], {"SAMPLE_AGENT": "1"})  # click shows the help; the envelope names the error
    assert agent.exit_code == 2 and only_envelope(agent.stdout)["errors"] == ["Missing command."]
    assert agent.stderr == human.stderr
    agent = invoke(["--agent"])
    assert agent.exit_code == 2 and only_envelope(agent.stdout)["errors"] == ["Missing command."]
    assert agent.stderr.endswith("\nError: Missing command.\n")


@pytest.mark.parametrize(
    "args, env, agent",
    [
        (["--agent", "end", "result"], None, True),
        (["end", "--agent", "result"], None, True),
        (["end", "result", "--agent"], None, True),
        (["nested", "--agent", "deep"], None, True),
        (["nested", "deep", "--agent"], None, True),
        (["end", "result"], {"SAMPLE_AGENT": "1"}, True),
        (["end", "result"], {"SAMPLE_AGENT": " True "}, True),
        (["end", "result"], {"SAMPLE_AGENT": "on"}, True),
        (["end", "result"], {"SAMPLE_AGENT": "y"}, True),
        (["end", "result"], {"SAMPLE_AGENT": ""}, False),
        (["end", "result"], {"SAMPLE_AGENT": "0"}, False),
        (["end", "result"], {"SAMPLE_AGENT": "false"}, False),
        (["end", "result"], {"SAMPLE_AGENT": "OFF"}, False),
        (["end", "result"], {"KV_AGENT": "1"}, False),  # another tool's variable
    ],
)
def test_what_turns_agent_mode_on(args, env, agent):
    result = invoke(args, env)
    assert result.exit_code == 0
    if agent:
        assert only_envelope(result.stdout)["ok"] is True
    else:
        assert result.stdout == "working on it\nthe result\n"


def test_an_agent_flag_after_the_end_of_options_is_an_argument():
    result = invoke(["end", "--", "--agent"])
    assert result.exit_code == 2 and result.stdout == ""
    assert "'--agent' is not one of" in result.stderr


def test_an_unknown_value_of_the_variable_is_a_usage_error():
    result = invoke(["end", "result"], {"SAMPLE_AGENT": "maybe"})
    assert result.exit_code == 2
    message = "Invalid value for SAMPLE_AGENT: 'maybe' is not a valid boolean (use 1 or 0)."
    assert only_envelope(result.stdout)["errors"] == [message]
    assert result.stderr == f"Error: {message}\n"


@pytest.mark.parametrize("args", [["--agent", "-h"], ["--agent", "end", "--help"], ["-h", "--agent"]])
def test_help_in_agent_mode_goes_to_stderr(args):
    result = invoke(args)
    assert result.exit_code == 0
    envelope = only_envelope(result.stdout)
    assert (envelope["ok"], envelope["data"]) == (True, None)
    assert result.stderr.startswith("Usage: sample")


def test_nested_commands_and_agent_mode_on_their_context():
    result = invoke(["nested", "deep", "--agent"])
    assert result.exit_code == 0 and only_envelope(result.stdout)["data"] == "deep"


def test_commands_keep_working_on_a_plain_group():
    # Outside a Tool run the helper falls back on the command's own diversion.
    @click.group()
    @click.option("--agent", is_flag=True)
    @click.pass_context
    def plain(ctx, agent):
        ctx.obj = {"AGENT_MODE": agent}

    @plain.command()
    def go():
        if envelope_requested():
            sdk.cli.console.console.print("prose")
            emit_json("plain")

    result = CliRunner().invoke(plain, ["--agent", "go"])
    assert result.exit_code == 0 and only_envelope(result.stdout)["data"] == "plain"
    assert result.stderr == "prose\n" and sdk.cli.console.console._file is None


def test_a_tool_that_gives_its_own_context_object():
    @click.group(cls=Tool)
    @click.pass_obj
    def own(obj):
        obj["seen"] = True

    @own.command()
    @click.pass_obj
    def show(obj):
        if envelope_requested():
            emit_json(sorted(obj))

    given = {"mine": 1}
    result = invoke(["--agent", "show"], cli=own)
    assert only_envelope(result.stdout)["data"] == ["AGENT_MODE", "seen"]
    result = CliRunner().invoke(own, ["--agent", "show"], obj=given)
    assert only_envelope(result.stdout)["data"] == ["AGENT_MODE", "mine", "seen"]
