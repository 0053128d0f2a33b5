"""Loading the module: what depends on the process's load state runs in a fresh interpreter."""

import builtins
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import click
import pytest

import sdk.cli.output as output
from conftest import run_json, run_python
from support import FUNCTION_NAMES, LIMIT_SWEEPS, LINE, assert_sweeps_agree
from expected_texts import MODULE_DOC

EXTENSION = output.__file__
SITE_PACKAGES = str(pathlib.Path(click.__file__).resolve().parent.parent)
ROOT = pathlib.Path(__file__).resolve().parent.parent  # the project, for building it


def find_python(version):
    """A working interpreter of `version` ("3.13"): $PYTHON312 or $PYTHON313, pythonX.Y on the PATH, or pyenv's."""
    name = f"python{version}"
    candidates = [os.environ.get("PYTHON" + version.replace(".", "")), shutil.which(name)]
    candidates += sorted(str(p) for p in pathlib.Path.home().glob(f".pyenv/versions/{version}.*/bin/{name}"))
    for candidate in filter(None, candidates):
        try:
            if subprocess.run([candidate, "-c", "pass"], capture_output=True, timeout=60).returncode == 0:
                return candidate
        except OSError:
            continue
    return None


BODY_NAMES = [
    "__builtins__",
    "_json",
    "sys",
    "Any",
    "click",
    "SCHEMA_VERSION",
    "ENVELOPE_KEYS",
    "make_envelope",
    "emit_json",
    "agent_mode_enabled",
    "divert_console_to_stderr",
    "is_envelope",
    "__test__",
]



def test_namespace_after_loading():
    namespace = vars(output)
    names = list(namespace)
    assert names[names.index("__builtins__") :] == BODY_NAMES
    assert set(names) - set(BODY_NAMES) == {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"
    }
    assert namespace["__builtins__"] is builtins
    assert type(output.__test__) is dict and output.__test__ == {}
    import json, sys, typing

    assert output._json is json and output.sys is sys and output.Any is typing.Any and output.click is click
    assert output.SCHEMA_VERSION == 1 and type(output.SCHEMA_VERSION) is int
    assert output.ENVELOPE_KEYS == ("schema_version", "ok", "data", "errors", "warnings")
    assert output.__doc__ == MODULE_DOC
    assert output.__name__ == "sdk.cli.output" and output.__package__ == "sdk.cli"
    assert not hasattr(output, "__path__")


def test_tool_modules_not_imported_at_load():
    imported = run_json(
        """
        import json, sys
        import sdk.cli.output
        print(json.dumps([m in sys.modules for m in ("sdk.cli.public_output", "sdk.cli.console")]))
        """
    )
    assert imported == [False, False]


def test_same_module_object_after_reimport_and_reload():
    result = run_json(
        """
        import importlib, json, sys
        import sdk.cli.output as first
        functions = [first.make_envelope, first.is_envelope]
        first.SCHEMA_VERSION = 2
        import sdk.cli.output as again
        del sys.modules["sdk.cli.output"]
        third = importlib.import_module("sdk.cli.output")
        reloaded = importlib.reload(third)
        print(json.dumps({
            "again": again is first,
            "after_removal": third is first,
            "reloaded": reloaded is first,
            "version": first.make_envelope(None)["schema_version"],
            "same_functions": [first.make_envelope, first.is_envelope] == functions
                and all(a is b for a, b in zip([first.make_envelope, first.is_envelope], functions)),
        }))
        """
    )
    assert result == {"again": True, "after_removal": True, "reloaded": True, "version": 2, "same_functions": True}


def test_second_module_object_from_one_spec_is_refused():
    result = run_json(
        """
        import importlib.util, json
        spec = importlib.util.find_spec("sdk.cli.output")
        a = importlib.util.module_from_spec(spec)
        b = importlib.util.module_from_spec(spec)
        distinct = a is not b
        spec.loader.exec_module(a)
        try:
            spec.loader.exec_module(b)
        except RuntimeError as e:
            tb = e.__traceback__
            files = []
            while tb:
                files.append(tb.tb_frame.f_code.co_filename)
                tb = tb.tb_next
            print(json.dumps([distinct, str(e), "sdk/cli/output" in files, hasattr(a, "make_envelope")]))
        """
    )
    assert result == [
        True,
        "Module 'output' has already been imported. Re-initialisation is not supported.",
        False,
        True,
    ]


@pytest.mark.parametrize("preexisting", [False, True])
def test_loaded_as_top_level_output(preexisting):
    result = run_json(
        f"""
        import importlib.util, json, sys
        sentinel = object()
        if {preexisting}:
            sys.modules["sdk.cli.output"] = sentinel
        spec = importlib.util.spec_from_file_location("output", {EXTENSION!r})
        m = importlib.util.module_from_spec(spec)
        sys.modules["output"] = m
        spec.loader.exec_module(m)
        entry = sys.modules["sdk.cli.output"]
        print(json.dumps([m.__name__, m.__package__, entry is m, entry is sentinel,
                          m.make_envelope.__module__, m.make_envelope(1)["data"]]))
        """
    )
    assert result == ["output", "", not preexisting, preexisting, "sdk.cli.output", 1]


def test_loaded_under_another_last_name_fails_in_the_host():
    proc = run_python(
        f"""
        import importlib.util
        spec = importlib.util.spec_from_file_location("sdk.cli.other", {EXTENSION!r})
        importlib.util.module_from_spec(spec)
        """,
        check=False,
    )
    assert proc.returncode != 0 and "PyInit_other" in proc.stderr


def test_create_step_copies_what_the_spec_has():
    # The create step is driven through the interpreter's own API, since the
    # import system always hands it a spec with an origin.
    result = run_json(
        f"""
        import ctypes, json
        api = ctypes.pythonapi
        api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
        api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        lib = ctypes.PyDLL({EXTENSION!r})
        lib.PyInit_output.restype = ctypes.c_void_p
        definition = lib.PyInit_output()

        class BareSpec:  # no origin, no search locations
            name = "renamed"
            loader = None
            parent = "sdk.cli"

        class PackageSpec(BareSpec):
            origin = "somewhere"
            submodule_search_locations = ["a", "b"]

        class NoneLocations(BareSpec):
            origin = None
            submodule_search_locations = None

        seen = []
        for spec in (BareSpec(), PackageSpec(), NoneLocations()):
            m = api.PyModule_FromDefAndSpec2(definition, spec, 1013)
            ns = vars(m)
            seen.append({{k: repr(ns[k]) for k in ("__name__", "__file__", "__path__", "__loader__", "__package__")
                          if k in ns}})
        # An executed module is the one the process keeps; creating again gives it back.
        api.PyModule_ExecDef(m, definition)
        again = api.PyModule_FromDefAndSpec2(definition, PackageSpec(), 1013)
        seen.append(again is m)
        print(json.dumps(seen))
        """
    )
    common = {"__name__": "'renamed'", "__loader__": "None", "__package__": "'sdk.cli'"}
    assert result == [
        common,
        {**common, "__file__": "'somewhere'", "__path__": "['a', 'b']"},
        {**common, "__file__": "None"},
        True,
    ]


REFUSE_FINDER = """
import sys
captured = {}
class Refuse:
    def __init__(self, name):
        self.name = name
    def find_spec(self, name, path=None, target=None):
        if name == self.name or name.startswith(self.name + "."):
            captured["module"] = sys.modules.get("sdk.cli.output")
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None
"""


def test_missing_click_fails_at_line_52_and_a_later_import_starts_over():
    result = run_json(
        REFUSE_FINDER
        + """
import importlib, json
finder = Refuse("click")
sys.meta_path.insert(0, finder)
try:
    import sdk.cli.output
except ModuleNotFoundError as e:
    error = e
entries = []
tb = error.__traceback__
while tb:
    if tb.tb_frame.f_code.co_filename == "sdk/cli/output":
        entries.append([tb.tb_frame.f_code.co_name, tb.tb_lineno, tb.tb_frame.f_globals is vars(captured["module"])])
    tb = tb.tb_next
ns = vars(captured["module"])
bound = [name for name in ("_json", "sys", "Any", "click", "SCHEMA_VERSION") if name in ns]
in_table = "sdk.cli.output" in sys.modules
sys.meta_path.remove(finder)
fresh = importlib.import_module("sdk.cli.output")
print(json.dumps([error.name, entries, bound, in_table, fresh is not captured["module"],
                  fresh.make_envelope(3)["data"]]))
"""
    )
    assert result == ["click", [["init sdk.cli.output", LINE.import_click, True]], ["_json", "sys", "Any"], False, True, 3]


@pytest.mark.parametrize(
    "setup, exception, line",
    [
        ('sys.modules["json"] = None', "ModuleNotFoundError", LINE.import_json),
        ('import types; sys.modules["typing"] = types.ModuleType("typing")', "ImportError", LINE.import_any),
    ],
)
def test_failing_binding_reports_its_line(setup, exception, line):
    result = run_json(
        f"""
        import json as real_json, sys
        {setup}
        try:
            import sdk.cli.output
        except Exception as e:
            entries = []
            tb = e.__traceback__
            while tb:
                if tb.tb_frame.f_code.co_filename == "sdk/cli/output":
                    entries.append([tb.tb_frame.f_code.co_name, tb.tb_lineno])
                tb = tb.tb_next
            print(real_json.dumps([type(e).__name__, str(e), entries]))
        """
    )
    assert result[0] == exception and result[2] == [["init sdk.cli.output", line]]
    if line == LINE.import_any:
        assert result[1] == "cannot import name Any"


def test_any_falls_back_to_a_loaded_submodule():
    result = run_json(
        """
        import click, json, sys, types  # click needs the real typing
        fake = types.ModuleType("typing")
        sub = types.ModuleType("typing.Any")
        sys.modules["typing"] = fake
        sys.modules["typing.Any"] = sub
        import sdk.cli.output as m
        print(json.dumps(m.Any is sub))
        """
    )
    assert result is True


def test_imports_bypass_a_replaced_dunder_import():
    result = run_json(
        """
        import builtins, importlib, json, sys
        real = builtins.__import__
        calls = []
        def spy(name, globals=None, locals=None, fromlist=(), level=0):
            calls.append([name, (globals or {}).get("__name__"), level])
            return real(name, globals, locals, fromlist, level)
        builtins.__import__ = spy
        m = importlib.import_module("sdk.cli.output")
        builtins.__import__ = real
        print(json.dumps(["click" in sys.modules, [c for c in calls if c[1] == "sdk.cli.output"]]))
        """
    )
    assert result == [True, []]


SUBINTERPRETER = """
import json, sys
if sys.version_info >= (3, 13):
    import _interpreters

    def import_in_subinterpreter():
        # "legacy" shares the main interpreter's GIL, as 3.12's isolated=False does
        failure = _interpreters.run_string(_interpreters.create("legacy"), "import sdk.cli.output")
        return "imported" if failure is None else f"{failure.type.__name__}: {failure.msg}"
else:
    import _xxsubinterpreters as interpreters

    def import_in_subinterpreter():
        sub = interpreters.create(isolated=False)  # shares the main GIL
        try:
            interpreters.run_string(sub, "import sdk.cli.output")
            return "imported"
        except interpreters.RunFailedError as e:
            return "ImportError: " + str(e).split(": ", 1)[1] if "ImportError" in str(e) else str(e)

def import_in_main():
    try:
        import sdk.cli.output
        return "imported"
    except ImportError as e:
        return "ImportError: " + str(e)
"""

REFUSAL = "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.parametrize("first", ["main", "subinterpreter"])
def test_second_interpreter_is_refused(first):
    order = "[import_in_main(), import_in_subinterpreter()]"
    if first == "subinterpreter":
        order = "[import_in_subinterpreter(), import_in_main()]"
    result = run_json(SUBINTERPRETER + f"print(json.dumps({order}))")
    assert result == ["imported", REFUSAL]


def test_a_build_loads_silently_into_its_own_minor_version():
    proc = run_python("import sdk.cli.output", env={"PYTHONWARNINGS": "error"})
    assert proc.stderr == ""


@pytest.fixture(scope="session")
def extension_312(tmp_path_factory):
    """The module built for 3.12: the one under test on a 3.12 runner, else built here with a 3.12 interpreter."""
    if sys.version_info[:2] == (3, 12):
        return EXTENSION
    python312 = find_python("3.12")
    if python312 is None:
        pytest.skip("no Python 3.12 to build the 3.12 module with")
    out = tmp_path_factory.mktemp("build-312")
    proc = subprocess.run([python312, "-m", "pip", "wheel", "--no-deps", "--wheel-dir", str(out), str(ROOT)],
                          capture_output=True, text=True, timeout=1800)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    with zipfile.ZipFile(next(out.glob("*.whl"))) as wheel:
        member = next(name for name in wheel.namelist() if name.startswith("sdk/cli/output.cpython-312"))
        return wheel.extract(member, out)


@pytest.fixture(scope="session")
def python313():
    python = find_python("3.13")
    if python is None:
        pytest.skip("no Python 3.13 to load the 3.12 module into")
    return python


def load_in_313(extension):
    return f"""
import importlib.machinery, importlib.util, json, sys, warnings
sys.path.append({SITE_PACKAGES!r})
loader = importlib.machinery.ExtensionFileLoader("sdk.cli.output", {extension!r})
spec = importlib.util.spec_from_loader("sdk.cli.output", loader)
m = importlib.util.module_from_spec(spec)
"""


def test_312_build_loads_into_313_with_one_warning(extension_312, python313):
    result = run_json(
        load_in_313(extension_312)
        + """
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    loader.exec_module(m)
print(json.dumps([[w.category.__name__, str(w.message)] for w in caught] + [m.make_envelope(1)["data"]]))
""",
        python=python313,
    )
    assert result == [
        [
            "RuntimeWarning",
            "compile time Python version 3.12 of module 'sdk.cli.output' does not match runtime version 3.13",
        ],
        1,
    ]


def test_312_build_under_313_fails_when_warnings_are_errors(extension_312, python313):
    result = run_json(
        load_in_313(extension_312)
        + """
warnings.simplefilter("error")
try:
    loader.exec_module(m)
except RuntimeWarning as e:
    files = []
    tb = e.__traceback__
    while tb:
        files.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    print(json.dumps([str(e), "sdk/cli/output" in files, "make_envelope" in vars(m)]))
""",
        python=python313,
    )
    assert result == [
        "compile time Python version 3.12 of module 'sdk.cli.output' does not match runtime version 3.13",
        False,
        False,
    ]


def test_312_build_under_313_writes_dumps_text_itself(extension_312, python313):
    # Natively, with the later interpreter's json module, and with each int
    # read through the interpreter's call: 3.12's inline int accessors are
    # left unused there.
    result = run_json(
        load_in_313(extension_312)
        + """
import io
warnings.simplefilter("ignore")
loader.exec_module(m)
import sdk.cli.public_output as public_output
ints = sorted({s * (b + d) for b in [10**k for k in range(21)] + [2**30, 2**31, 2**63, 2**64]
               for d in (-1, 0, 1) for s in (1, -1)})
data = {"ints": ints, "keys": dict.fromkeys(ints, 0.5), "text": "é \\u65e5 \\U0001F600 \\x00", "nested": [[{}], ()]}
ran_dumps = []
sys.setprofile(lambda frame, event, arg: ran_dumps.append(1) if frame.f_code is json.dumps.__code__ else None)
texts = []
for indent in (None, 2):
    stream = io.StringIO()
    public_output.unfiltered_stdout = lambda: stream
    m.emit_json(data, indent=indent)
    texts.append(stream.getvalue())
sys.setprofile(None)
results = [text == json.dumps(m.make_envelope(data), indent=indent, default=str) + "\\n"
           for text, indent in zip(texts, (None, 2))]
print(json.dumps(results + [not ran_dumps]))
""",
        python=python313,
    )
    assert result == [True, True, True]


def test_312_build_under_313_declines_where_dumps_raises(extension_312, python313):
    # There the thread state is not read: the frames are walked, the guard is
    # entered at every level, and a document still goes to dumps exactly
    # where dumps raises, near the recursion limit and near the C one.
    cases = [(limit, down, depth, indent) for limit, down in ((1000, "python_frames"), (100000, "calls_from_c"))
             for depth in (20, 300) for indent in (None, 2)]
    script = 'import io\nwarnings.simplefilter("ignore")\nloader.exec_module(m)\n' + LIMIT_SWEEPS.format(cases=cases)
    assert_sweeps_agree(run_json(load_in_313(extension_312) + script, python=python313))
