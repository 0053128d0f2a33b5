"""A pytest plugin for mutation/mutate.py: which module the run imports, and where it first failed.

Loaded with `-p mutant_probe`; writes its findings as JSON to $MUTATE_REPORT
after each step, so that they survive a crash of the run:

    found_sha256     SHA-256 of the file that `import sdk.cli.output` loads,
                     taken as the plugin is loaded, before anything imports it
    imported         sdk.cli.output.__file__ once imported (with its SHA-256
                     in imported_sha256), or the import's error
    current          the test running now (the one a crash happened in)
    first_failure    the first test that failed, or the collection error
"""

import hashlib
import importlib.util
import json
import os

import pytest

REPORT = os.environ["MUTATE_REPORT"]
EXPECTED = os.environ["MUTATE_EXPECTED_SHA256"]

state = {"found": None, "found_sha256": None, "imported": None, "imported_sha256": None,
         "import_error": None, "current": None, "first_failure": None}


def save():
    staged = REPORT + ".part"
    with open(staged, "w") as f:
        json.dump(state, f)
    os.replace(staged, REPORT)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


state["found"] = importlib.util.find_spec("sdk.cli.output").origin
state["found_sha256"] = digest(state["found"])
save()


def pytest_sessionstart(session):
    try:
        import sdk.cli.output as module
    except Exception as e:  # noqa: BLE001 - a mutant may break the import; the tests then fail
        state["import_error"] = repr(e)
    else:
        state["imported"] = module.__file__
        state["imported_sha256"] = digest(module.__file__)
    save()
    if state["found_sha256"] != EXPECTED or state["imported_sha256"] not in (None, EXPECTED):
        pytest.exit("the module imported is not the one just built", returncode=99)


def pytest_runtest_logstart(nodeid, location):
    state["current"] = nodeid
    save()


def pytest_runtest_logreport(report):
    if report.failed and state["first_failure"] is None:
        state["first_failure"] = report.nodeid + ("" if report.when == "call" else f" ({report.when})")
        save()


def pytest_collectreport(report):
    if report.failed and state["first_failure"] is None:
        state["first_failure"] = f"collecting {report.nodeid or 'the suite'}"
        save()
