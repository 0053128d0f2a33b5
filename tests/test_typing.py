"""The typed interface: the stub describes the functions as they are, and mypy reads it."""

import ast
import inspect
import pathlib
import re
import sys

import mypy.api
import pytest

import sdk.cli.output as output
from support import FUNCTION_NAMES

HERE = pathlib.Path(__file__).parent
STUB = pathlib.Path(output.__file__).with_name("output.pyi")


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("mypy-cache"))


def run_mypy(path, cache):
    # mypy raises the recursion limit for the whole process; the tests after
    # this one expect the interpreter's own.
    limit = sys.getrecursionlimit()
    try:
        stdout, stderr, status = mypy.api.run(["--strict", "--cache-dir", cache, "--no-error-summary", str(path)])
    finally:
        sys.setrecursionlimit(limit)
    return stdout + stderr, status


def test_the_stub_and_its_marker_are_installed():
    assert STUB.is_file()
    assert (STUB.parent.parent / "py.typed").is_file()


def test_a_command_and_an_agent_pass_strict_checking(mypy_cache):
    report, status = run_mypy(HERE / "typing_consumer.py", mypy_cache)
    assert status == 0, report


def test_misuse_is_rejected_line_by_line(mypy_cache):
    source = (HERE / "typing_misuse.py").read_text()
    marked = {n for n, line in enumerate(source.splitlines(), 1) if "# error:" in line}
    report, status = run_mypy(HERE / "typing_misuse.py", mypy_cache)
    reported = {int(m.group(1)) for m in re.finditer(r"typing_misuse\.py:(\d+): error", report)}
    assert status != 0 and marked and reported == marked, report


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_the_stub_has_the_runtime_signature(name):
    stub = stub_functions()[name].args
    runtime = inspect.signature(getattr(output, name)).parameters.values()
    positional = [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in stub.args]
    keyword = [(a.arg, inspect.Parameter.KEYWORD_ONLY) for a in stub.kwonlyargs]
    assert [(p.name, p.kind) for p in runtime] == positional + keyword
    stub_defaults = [ast.literal_eval(d) for d in stub.defaults] + [
        ast.literal_eval(d) for d in stub.kw_defaults if d is not None]
    assert [p.default for p in runtime if p.default is not inspect.Parameter.empty] == stub_defaults


def test_stubs_describe_and_do_not_change():
    assert type(output.make_envelope(1)) is dict
    assert not hasattr(output, "Envelope")
