import json
import os
import subprocess
import sys
import textwrap

import pytest

import reference_output
import sdk.cli.output as output
import sdk.cli.public_output

SOURCE = "sdk/cli/output"


def run_python(code, *, python=sys.executable, env=None, check=True, stdin=None, args=()):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run(
        [python, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env=full_env,
        input=stdin,
        timeout=120,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_json(code, **kwargs):
    """Runs `code` in a fresh interpreter; its last stdout line is JSON."""
    proc = run_python(code, **kwargs)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def traceback_entries(exc):
    """(function name, line, globals) of every entry of the exception's traceback, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_filename, code.co_name, tb.tb_lineno, tb.tb_frame.f_globals))
        tb = tb.tb_next
    return entries


def module_entries(exc):
    """(function name, line) of the entries the module added."""
    return [(name, line) for file, name, line, _ in traceback_entries(exc) if file == SOURCE]


class Recorder:
    """A stream that records each call made on it, in order."""

    def __init__(self):
        self.calls = []

    def write(self, text):
        self.calls.append(("write", text))
        return len(text)

    def flush(self):
        self.calls.append(("flush",))

    @property
    def texts(self):
        return [call[1] for call in self.calls if call[0] == "write"]

    @property
    def text(self):
        return "".join(self.texts)


@pytest.fixture
def stream(monkeypatch):
    """The stream emit_json writes to, with a count of the accessor's calls."""
    recorder = Recorder()
    recorder.accessed = 0

    def accessor():
        recorder.accessed += 1
        return recorder

    monkeypatch.setattr(sdk.cli.public_output, "unfiltered_stdout", accessor)
    return recorder


def rebind(name, value):
    """A setup step that rebinds a module name (None deletes it) in the namespace it is given."""

    def apply(namespace, monkeypatch):
        if value is None:
            del namespace[name]
        else:
            namespace[name] = value

    return apply


@pytest.fixture(params=["module", "twin"])
def implementation(request):
    """The module, or its pure-Python twin: a table that states a behaviour holds both to it."""
    return output if request.param == "module" else reference_output


@pytest.fixture
def restore_namespace():
    """Gives the module's namespace back as it was after the test rebinds names."""
    saved = dict(vars(output))
    yield vars(output)
    namespace = vars(output)
    namespace.clear()  # keeps the order of the names, too
    namespace.update(saved)


# Hypothesis: a quick profile for the suite, a thorough one for scripts/reliability.
from hypothesis import HealthCheck, settings  # noqa: E402

settings.register_profile(
    "suite", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile(
    "thorough", max_examples=20_000, deadline=None, suppress_health_check=list(HealthCheck)
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "suite"))
