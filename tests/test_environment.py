"""The module among changes that plugins, test doubles and debuggers make to the interpreter around it.

Each class of change is one table. What used to crash runs in a child
interpreter under the debug allocator, which turns a use of freed memory into
a crash."""

import builtins
import gc
import json
import json.encoder
import sys
import types

import _testcapi
import click
import pytest

import sdk.cli
import sdk.cli.console
import sdk.cli.output as output
import sdk.cli.public_output as public_output
from conftest import Recorder, module_entries, run_json
from support import LINE, Boom

DEBUG_MALLOC = {"PYTHONMALLOC": "debug"}


# ---------------------------------------------------------------------------
# The builtins module is the interpreter's, whatever sys.modules holds

ENTRIES = {
    "a namespace": 'types.SimpleNamespace(SCHEMA_VERSION=99)',
    "None": "None",
    "a module of that name": 'types.ModuleType("builtins")',
    "no entry": None,
}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_builtins_are_the_interpreters_whatever_the_module_table_holds(entry):
    replace = 'del sys.modules["builtins"]' if entry is None else f'sys.modules["builtins"] = fake = {entry}'
    result = run_json(
        f"""
        import json, sys, types, typing, click
        real = sys.modules["builtins"]
        {replace}
        import sdk.cli.output as m
        sys.modules["builtins"] = real
        real.SCHEMA_VERSION = 7       # global names fall back to the real builtins
        del m.SCHEMA_VERSION
        print(json.dumps([m.__builtins__ is real, m.make_envelope(0)["schema_version"]]))
        """,
        env=DEBUG_MALLOC,
    )
    assert result == [True, 7]


def test_a_builtins_module_whose_class_was_changed_is_still_the_one_bound():
    # A module's class can be set to a subclass of the module type (as a
    # module does to give itself properties); that of builtins too.
    result = run_json(
        """
        import json, sys, types, typing, click
        real = sys.modules["builtins"]
        real.__class__ = type("Builtins", (types.ModuleType,), {})
        import sdk.cli.output as m
        print(json.dumps([m.__builtins__ is real, m.make_envelope(0)["schema_version"]]))
        """,
        env=DEBUG_MALLOC,
    )
    assert result == [True, 1]


def test_a_failed_import_leaves_nothing_of_a_fake_builtins_behind():
    result = run_json(
        """
        import json, sys, types, typing
        real = sys.modules["builtins"]
        fake = types.ModuleType("builtins")
        fake.SCHEMA_VERSION = 99
        sys.modules["builtins"], sys.modules["click"] = fake, None
        try:
            import sdk.cli.output
        except ImportError as e:
            failed = "click" in str(e)
        sys.modules["builtins"] = real
        del sys.modules["click"]
        import sdk.cli.output as m
        real.SCHEMA_VERSION = 7
        del m.SCHEMA_VERSION
        print(json.dumps([failed, m.__builtins__ is real, m.make_envelope(0)["schema_version"]]))
        """,
        env=DEBUG_MALLOC,
    )
    assert result == [True, True, 7]


def test_failed_imports_leave_nothing_of_what_they_recorded():
    # Each attempt records the json module as it finds it (a copy of the
    # encoder class's namespace among the rest) before it fails; only the
    # record of the import that succeeds may remain.
    result = run_json(
        """
        import gc, json, sys, typing
        def copies():
            keys = set(vars(json.JSONEncoder))
            return sum(1 for o in gc.get_objects() if type(o) is dict and set(o) == keys)
        before = copies()  # the class's own namespace
        for _ in range(20):
            sys.modules["click"] = None
            try:
                import sdk.cli.output
            except ImportError:
                pass
            del sys.modules["click"]
        import sdk.cli.output
        gc.collect()
        print(json.dumps(copies() - before))
        """
    )
    assert result == 1


def test_no_builtins_module_to_be_had_fails_the_import_plainly():
    # Executed directly from code whose builtins are a plain dict, the module
    # finds no builtins module to bind; a later ordinary import is unharmed.
    result = run_json(
        """
        import _imp, importlib.util, json, sys
        spec = importlib.util.find_spec("sdk.cli.output")
        module = _imp.create_dynamic(spec)
        try:
            exec("_imp.exec_dynamic(module)", {"__builtins__": {}, "_imp": _imp, "module": module})
            error = None
        except ImportError as e:
            error = str(e)
        sys.modules.pop("sdk.cli.output", None)
        import sdk.cli.output as m
        print(json.dumps([error, m is not module, m.__builtins__ is sys.modules["builtins"], m.make_envelope(1)["ok"]]))
        """,
        env=DEBUG_MALLOC,
    )
    assert result == ["cannot find the interpreter's builtins module", True, True, True]


# ---------------------------------------------------------------------------
# Nothing kept between calls rests on a watcher


def remove_watchers():
    """What a debugger does that takes the interpreter's watcher slots for itself: every dict and type
    that the module or json.dumps reads is unwatched by every watcher id."""
    class_dicts = [gc.get_referents(cls.__dict__)[0] for cls in (json.JSONEncoder, json.encoder.c_make_encoder)]
    dicts = [vars(output), vars(json), vars(json.encoder), vars(builtins), json.dumps.__kwdefaults__, *class_dicts]
    for watcher in range(8):
        for d in dicts:
            try:
                _testcapi.unwatch_dict(watcher, d)
            except ValueError:  # no watcher of that id
                pass
        for cls in (json.JSONEncoder, json.encoder.c_make_encoder):
            try:
                _testcapi.unwatch_type(watcher, cls)
            except ValueError:
                pass


class Marker:
    pass


def flagged_click():
    ctx = types.SimpleNamespace(obj={"AGENT_MODE": True}, parent=None)
    return types.SimpleNamespace(get_current_context=lambda silent: ctx)


# name: (the new value, the call, whether the call saw the new value)
REBINDINGS = {
    "SCHEMA_VERSION": (Marker, lambda: output.make_envelope(0), lambda result, value, texts: result["schema_version"] is value),
    "ENVELOPE_KEYS": (tuple, lambda: output.is_envelope({"schema_version": 1, "ok": True, "errors": [], "warnings": []}),
                      lambda result, value, texts: result is True),
    "make_envelope": (lambda: lambda data, **kw: [data], lambda: output.emit_json(0), lambda result, value, texts: texts[-1] == "[\n  0\n]\n"),
    "_json": (lambda: types.SimpleNamespace(dumps=lambda o, **kw: "REBOUND"), lambda: output.emit_json(0),
              lambda result, value, texts: texts[-1] == "REBOUND\n"),
    "click": (flagged_click, lambda: output.agent_mode_enabled(), lambda result, value, texts: result is True),
}


@pytest.mark.parametrize("watchers", ["in place", "removed"])
@pytest.mark.parametrize("name", REBINDINGS)
def test_a_rebinding_takes_effect_at_the_next_call(restore_namespace, stream, name, watchers):
    make, call, saw = REBINDINGS[name]
    call()  # whatever a call may keep, it has had the chance to
    if watchers == "removed":
        remove_watchers()
    value = make()
    restore_namespace[name] = value
    assert saw(call(), value, stream.texts)


def test_a_value_rebound_after_its_watcher_was_removed_is_never_freed_under_the_caller():
    result = run_json(
        """
        import _testcapi, json, sdk.cli.output as o
        class V: pass
        o.SCHEMA_VERSION = V(); o.make_envelope(0)
        for w in range(8):
            try: _testcapi.unwatch_dict(w, o.__dict__)
            except ValueError: pass
        o.SCHEMA_VERSION = v = V()
        print(json.dumps(o.make_envelope(0)["schema_version"] is v))
        """,
        env=DEBUG_MALLOC,
    )
    assert result is True


def test_every_watcher_slot_taken_before_load():
    result = run_json(
        """
        import _testcapi, io, json
        for add in (_testcapi.add_dict_watcher, _testcapi.add_type_watcher):
            try:
                while True:
                    add(0)
            except RuntimeError:  # no more watcher ids
                pass
        import sdk.cli.output as o, sdk.cli.public_output as po
        buf = io.StringIO()
        po.unfiltered_stdout = lambda: buf
        o.SCHEMA_VERSION = 2
        json.JSONEncoder.item_separator = " ;"
        o.emit_json([1, 2], indent=None)
        changed = json.dumps(o.make_envelope([1, 2]), indent=None, default=str) + "\\n"
        json.JSONEncoder.item_separator = ", "
        print(json.dumps([o.make_envelope(0)["schema_version"], buf.getvalue() == changed, " ;" in changed]))
        """
    )
    assert result == [2, True, True]


# ---------------------------------------------------------------------------
# A name imported at call time: the host's from-import, read once


class CountingModule(types.ModuleType):
    """A module whose one attribute is read through a property that counts and may raise."""

    def __init__(self, name, attribute, value=None, raises=None):
        super().__init__(name)
        self._attribute, self._value, self._raises, self.reads = attribute, value, raises, 0

    def __getattr__(self, name):  # only for what the instance does not hold
        if name != object.__getattribute__(self, "_attribute"):
            raise AttributeError(name)
        self.reads += 1
        if self._raises is not None:
            raise self._raises
        return self._value


class Context:
    def call_on_close(self, callback):
        pass


# function: (module, name, a stand-in for what the module holds, the call, the line of the import)
IMPORTERS = {
    "emit_json": ("sdk.cli.public_output", "unfiltered_stdout", lambda: Recorder,
                  lambda: output.emit_json(0), LINE.emit_json_import),
    "divert_console_to_stderr": ("sdk.cli.console", "console", lambda: types.SimpleNamespace(_file=None),
                                 lambda: output.divert_console_to_stderr(Context()), LINE.divert_import),
}

RAISED = [KeyboardInterrupt, MemoryError, Boom, RecursionError]


@pytest.mark.parametrize("error", RAISED, ids=lambda e: e.__name__)
@pytest.mark.parametrize("function", IMPORTERS)
def test_an_error_reading_the_name_propagates_unchanged_after_one_read(monkeypatch, function, error):
    module_name, attribute, _, call, line = IMPORTERS[function]
    raised = error()
    module = CountingModule(module_name, attribute, raises=raised)
    monkeypatch.setitem(sys.modules, module_name, module)
    with pytest.raises(type(raised)) as info:
        call()
    assert info.value is raised and module.reads == 1
    assert module_entries(info.value) == [(f"sdk.cli.output.{function}", line)]


@pytest.mark.parametrize("function", IMPORTERS)
def test_a_missing_name_is_read_once_then_looked_for_as_a_submodule(monkeypatch, function):
    module_name, attribute, _, call, line = IMPORTERS[function]
    module = CountingModule(module_name, attribute, raises=AttributeError(attribute))
    monkeypatch.setitem(sys.modules, module_name, module)
    with pytest.raises(ImportError, match=f"^cannot import name {attribute}$") as info:
        call()
    assert module.reads == 1 and info.value.__context__ is None
    assert module_entries(info.value) == [(f"sdk.cli.output.{function}", line)]


@pytest.mark.parametrize("function", IMPORTERS)
def test_a_present_name_is_read_once(monkeypatch, function):
    module_name, attribute, stand_in, call, _ = IMPORTERS[function]
    module = CountingModule(module_name, attribute, value=stand_in())
    monkeypatch.setitem(sys.modules, module_name, module)
    call()
    assert module.reads == 1


# ---------------------------------------------------------------------------
# Loaded modules: what the from-import reads of them, and when it waits


SLOW_STREAM_MODULE = """
import threading, time
def unfiltered_stdout():
    return EARLY
EARLY, FINAL = [], []
started.set()
time.sleep(0.3)
def unfiltered_stdout():
    return FINAL
"""


class SourceLoader:
    """Loads a module from a string, with `started` in its namespace."""

    def __init__(self, source, started):
        self.source, self.started = source, started

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        module.started = self.started
        exec(self.source, vars(module))


class OneModuleFinder:
    def __init__(self, name, loader):
        self.name, self.loader = name, loader

    def find_spec(self, name, path=None, target=None):
        import importlib.util

        return importlib.util.spec_from_loader(name, self.loader) if name == self.name else None


class Stream(list):
    write = list.append

    def flush(self):
        pass


def test_a_module_another_thread_is_importing_is_waited_for(monkeypatch):
    # The import statement waits for a module that is still being imported;
    # the name read after that is the module's final one.
    import threading

    started = threading.Event()
    monkeypatch.setattr(sdk.cli, "public_output", public_output)  # the import rebinds it
    monkeypatch.delitem(sys.modules, "sdk.cli.public_output")
    monkeypatch.setattr(sys, "meta_path", [OneModuleFinder("sdk.cli.public_output",
                                                             SourceLoader(SLOW_STREAM_MODULE, started)), *sys.meta_path])
    importer = threading.Thread(target=__import__, args=("sdk.cli.public_output",))
    importer.start()
    started.wait(10)
    loading = sys.modules["sdk.cli.public_output"]
    monkeypatch.setattr(loading, "FINAL", Stream(), raising=False)
    monkeypatch.setattr(loading, "EARLY", Stream(), raising=False)
    try:
        output.emit_json(1, indent=None)
    finally:
        importer.join()
    assert len(loading.FINAL) == 1 and loading.EARLY == []


@pytest.mark.parametrize("package", [False, True], ids=["a module", "a package"])
def test_a_module_getattr_is_asked_what_the_import_statement_asks(monkeypatch, package):
    calls = []

    def module_getattr(name):
        calls.append(name)
        if name != "unfiltered_stdout":
            raise AttributeError(name)
        return Recorder

    module = types.ModuleType("sdk.cli.public_output")
    module.__getattr__ = module_getattr
    if package:
        module.__path__ = []  # the from-list asks a package for the name once more, before the read
    monkeypatch.setitem(sys.modules, "sdk.cli.public_output", module)
    from sdk.cli.public_output import unfiltered_stdout  # noqa: F401 - what the interpreter asks
    statement, calls[:] = list(calls), []
    output.emit_json(1)
    assert calls == statement and statement.count("unfiltered_stdout") == (2 if package else 1)


def spec_read_raises():
    raise RuntimeError("spec read")


@pytest.mark.parametrize("initializing", [lambda: False, lambda: True, spec_read_raises],
                         ids=["imported", "still importing", "a read that raises"])
def test_a_module_spec_is_asked_what_the_import_statement_asks(monkeypatch, initializing):
    # The statement asks the spec once whether the module is being imported
    # (and, when it is, waits on its import lock); then it reads the name. An
    # error of that read is cleared on 3.12 and raised from 3.13: either way
    # emit_json meets what the statement meets.
    reads = []

    class Spec:
        name = "sdk.cli.public_output"

        @property
        def _initializing(self):
            reads.append("_initializing")
            return initializing()

    module = types.ModuleType("sdk.cli.public_output")
    module.__spec__ = Spec()
    module.unfiltered_stdout = Recorder
    monkeypatch.setitem(sys.modules, "sdk.cli.public_output", module)
    try:
        from sdk.cli.public_output import unfiltered_stdout  # noqa: F401 - what the interpreter asks
        expected = None
    except RuntimeError as error:
        expected = repr(error)
    statement, reads[:] = list(reads), []
    try:
        outcome = output.emit_json(1)
    except RuntimeError as error:
        outcome = repr(error)
    assert outcome == expected and reads == statement == ["_initializing"]


def test_a_package_has_the_name_imported_as_its_submodule(monkeypatch, tmp_path):
    # A package without the attribute: the from-list imports the submodule.
    package = tmp_path / "console_package"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "console.py").write_text("_file = None\nfile = None\n")
    module = types.ModuleType("sdk.cli.console")
    module.__path__ = [str(package)]
    monkeypatch.setitem(sys.modules, "sdk.cli.console", module)
    monkeypatch.delitem(sys.modules, "sdk.cli.console.console", raising=False)
    output.divert_console_to_stderr(Context())
    submodule = sys.modules.pop("sdk.cli.console.console")
    assert module.console is submodule and submodule.file is sys.stderr
