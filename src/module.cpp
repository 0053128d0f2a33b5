// sdk.cli.output: the structured-output helper of the Kestavon CLI.
//
// Design
// ------
// The module is what a small Python source file would be (its traceback
// entries even name "sdk/cli/output" and that file's line numbers), written
// against the C API so that a CLI can afford it on every run:
//
//   ref.hpp        the two owning handles: Ref for a call's references, Kept
//                  for what a file-level record holds for the process
//   names.cpp      strings, numbers and tuples made once per process
//   lines.def      the lines of "sdk/cli/output" that traceback entries
//                  report, one per failing step, by name (the tests read it)
//   traceback.cpp  the one traceback entry added to a leaving exception
//   runtime.cpp    builtins, module-level names and imports, resolved at
//                  call time as the interpreter resolves them
//   function.cpp   the function type: attributes, method binding, argument
//                  binding by the fixed signatures
//   functions.hpp  the five functions' signatures, as the module body binds
//                  them
//   envelope.cpp   make_envelope, emit_json, is_envelope
//   json_guard.cpp whether the json machinery is the standard library's, as
//                  at load: the condition for the native encoder
//   encoder.cpp    emit_json's native encoder, used only where its text is
//                  exactly that of json.dumps
//   float_digits.cpp  the shortest decimal that reads back as a double, for
//                  the encoder's floats
//   context.cpp    agent_mode_enabled: the flag on the click context chain
//   console.cpp    divert_console_to_stderr and its restore callable
//   module.cpp     loading (this file)
//
// Invariants:
//  * One interpreter per process. The first create step records its
//    interpreter's id; any other interpreter is refused. Everything made once
//    per process (types, names, code objects) is therefore a file-level
//    static, safely shared by the one interpreter's threads under its lock.
//  * One module object per process. The record holds the module whose body
//    has begun and has not failed; creating again returns it, executing it
//    again does nothing, executing any other module object fails. A failed
//    body clears the record so that a later import can start over.
//  * No per-module state (size 0): the functions find their namespace
//    through their own __globals__, and resolve every name there at each
//    call, so rebinding a module attribute takes effect at the next call.
//    Global names fall back to the interpreter's builtins, found at load
//    through the builtins dict of the importing code, never by the name
//    "builtins" in the module table, which may hold anything.
//  * Every exception leaving the module carries one traceback entry naming
//    the failing place (traceback.hpp); nothing is caught or translated,
//    except where a Python generator would translate (is_envelope).
//  * The module keeps nothing between calls that another party could make
//    stale: it takes no dict or type watcher, and every value it acts on is
//    read again at each call.
//
// Shortcuts, and what keeps each of them exact
// --------------------------------------------
// Each skips work that the plain Python would do, only where skipping it
// cannot be observed. The rule: a shortcut may rest on what the interpreter
// guarantees for all code, never on something other code could undo.
//
// Keywords by identity (function.cpp). A keyword that is the parameter's
// own name object binds at once; an interned keyword that is not is another
// name. Equal interned strings are one object (one interned table per
// interpreter, one interpreter per process), and the names made at load are
// checked to be interned: interning that gives up for want of memory fails
// the load instead. Keywords that are not interned are compared as strings.
//
// Exact containers (envelope.cpp). An exact list or tuple given as errors or
// warnings is copied in one step, skipping the truth test and the iteration:
// those of the built-in types run no code and cannot be replaced. A
// subclass takes the general way, with its own methods.
//
// The envelope read in one pass (envelope.cpp). is_envelope on an exact
// dict of at most eight keys, all exact str, reads each key once for both
// its membership test and its item read. For such a dict no read can run
// code (exact str hashes and compares in C, an exact dict's lookup cannot be
// replaced), so nothing can change between the reads; the keys are looked
// at anew on every call. Any other dict takes the Part's steps one by one.
//
// The flag of an exact dict (context.cpp). For an exact dict, get("AGENT_MODE")
// is the dict's own lookup, so it is made directly; a flag that is True,
// False or None is its own truth value. A dict subclass has its get called.
// ctx.obj is read twice whenever the first read gives a dict: a read of a
// plain attribute can run code too (a str subclass key's __eq__ in the
// instance's dict), and no public call tells when it cannot.
//
// make_envelope's steps in emit_json (envelope.cpp). When the namespace's
// make_envelope is still the module's own function (checked at every call)
// and errors and warnings are None or an exact list or tuple, emit_json takes
// make_envelope's steps itself and hands the encoder the five values, never
// building the dict. Exact lists and tuples run no code when read, the same
// names are read from the same namespace, and the text is that of the dict
// make_envelope would have returned; anything else calls make_envelope.
//
// A loaded plain module read directly (runtime.cpp). `from M import name` on
// a module already in sys.modules is served by reading its namespace when M
// is an exact module, not a package, and has no module __getattr__: then the
// import statement's steps, once it has waited for an import of M still
// running (which PyImport_GetModule does as the statement does), would return
// that module unchanged and read the name from its dict. Anything else (a
// package, a __getattr__, a module subclass, a missing entry) goes through
// the interpreter's import.
//
// The native encoder (json_guard.cpp, encoder.cpp). emit_json writes the text
// that json.dumps would return without calling it when the json machinery is
// the standard library's, unchanged since load, and the document is of exact
// built-in types nested no deeper than dumps could go from the running
// frame. json_guard.cpp records at load what dumps consults (the functions,
// their code and defaults, the names they read from json's, json.encoder's
// and the builtins' namespaces, the encoder classes) and compares it on every
// call: the namespaces entry by entry (in 3.12, only those whose dict's
// version tag is new), the functions by identity of their parts, the classes
// by the version tag that the interpreter changes on any change to a class
// or its bases and never reuses, with their dicts and MROs compared again
// when the tag is new. No watcher is involved, so none can be lost, and no
// slot is needed. What it cannot see: a key of another type in one of those
// three namespaces whose hash equals a name dumps reads would have its
// __eq__ run by dumps' own look-ups, as many times as they run; the guard's
// look-up runs it at most once a call. In 3.12 everything is compared again
// after such a look-up, so that what the __eq__ changed is seen; on a later
// interpreter, a change it makes to what was checked before it is not.
// A stdlib json replaced on disk by one with the same structure and other
// behaviour is taken as the standard one.
//
// Nothing else is kept between calls: the traceback entries' code objects
// (traceback.cpp) and a function's __code__ (function.cpp), made once, hold
// only the module's own constants.
#include <Python.h>

#include <cstdint>

#include "json_guard.hpp"
#include "functions.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "runtime.hpp"
#include "traceback.hpp"

namespace {

std::int64_t main_interpreter_id = -1;
Kept module_record;

const char module_doc[] = R"(Agent-consumable structured output for the Kestavon CLI (KSV-P2.765).

Every ``kv`` command that emits ``--json`` SHOULD wrap its payload in the
single envelope defined here, so an agent can chain commands without
parsing prose or reverse-engineering each command's ad-hoc dict shape.

The envelope::

    {
      "schema_version": 1,         # int — bump ONLY on a breaking change
      "ok": true,                  # bool — did the command succeed?
      "data": { ... } | [ ... ],   # command-specific payload (any JSON value)
      "errors": [ "..." ],         # human-readable error strings (empty on ok)
      "warnings": [ "..." ]        # non-fatal advisories (may be present on ok)
    }

Contract rules:

* ``schema_version`` is a single integer for the whole CLI.  Additive
  changes to a command's ``data`` do NOT bump it; only a change that an
  existing parser could choke on does.
* ``ok`` mirrors the process exit code: ``ok == (exit_code == 0)``.  A
  command that sets ``ok=False`` MUST also exit non-zero — the caller owns
  the exit; :func:`emit_json` never calls ``sys.exit``.
* ``data`` is whatever the command used to print bare.  Adopting the
  envelope is therefore an *additive* wrap (see the KSV-P2.765 decision):
  the ~30 commands that already emit ad-hoc JSON migrate opportunistically
  under KSV-P3.919 — they are NOT rewritten in one breaking sweep.

Usage::

    from sdk.cli.output import emit_json

    @click.option("--json", "as_json", is_flag=True)
    def mycmd(as_json):
        result = {"widgets": [...]}
        if as_json:
            emit_json(result)
            return
        # ... human-readable rendering ...
)";

// ---------------------------------------------------------------------------
// Create step

// Spec attributes copied into the new module, in this order.
constexpr struct {
    const char* spec_attribute;
    const char* module_attribute;
    bool copy_none;
} spec_copies[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        return nullptr;
    }
    if (main_interpreter_id == -1) {
        main_interpreter_id = id;
    } else if (id != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (module_record) {
        return Py_NewRef(module_record.get());
    }

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref{};
    if (!module) {
        return nullptr;
    }
    for (const auto& copy : spec_copies) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, copy.spec_attribute));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            PyErr_Clear();
            continue;
        }
        if ((copy.copy_none || value.get() != Py_None) &&
            PyObject_SetAttrString(module.get(), copy.module_attribute, value.get()) < 0) {
            return nullptr;
        }
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Execute step

// A build for 3.12 still loads into a later interpreter, with a warning.
int check_version() {
    int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module 'sdk.cli.output' does not match runtime "
                            "version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
}

// The shared objects; any failure is reported at line 1.
int create_shared_objects(PyObject* module) {
    if (names::create_tuples() < 0 || create_function_type() < 0 || create_restore_type() < 0) {
        return -1;
    }
    // Loaded under another name (a top-level "output"), the module is still
    // reachable as sdk.cli.output; an existing entry is left alone.
    PyObject* modules = PyImport_GetModuleDict();
    return PyDict_SetDefault(modules, names::sdk_cli_output, module) == nullptr ? -1 : 0;
}

// The module body: the assignments, then the five def statements (their
// names and lines are their signatures'), then __test__.
struct Assignment {
    Line line;
    const Kept* name;
    Ref (*value)(PyObject* globals);
};

const Assignment imports_and_constants[] = {
    {Line::import_json, &names::_json, [](PyObject* g) {
         Ref json = import_module(g, names::json);
         if (json) {
             record_standard_json(json.get());  // what emit_json's encoder must find unchanged
         }
         return json;
     }},
    {Line::import_sys, &names::sys, [](PyObject* g) { return import_module(g, names::sys); }},
    {Line::import_any, &names::Any, [](PyObject* g) { return import_from_at_load(g, names::typing, names::from_any); }},
    {Line::import_click, &names::click, [](PyObject* g) { return import_module(g, names::click); }},
    {Line::schema_version, &names::SCHEMA_VERSION, [](PyObject*) { return Ref::borrow(names::one); }},
    {Line::envelope_keys, &names::ENVELOPE_KEYS, [](PyObject*) { return Ref::borrow(names::envelope_keys); }},
};

const Signature* const definitions[] = {
    &make_envelope_signature,      &emit_json_signature,   &agent_mode_enabled_signature,
    &divert_console_to_stderr_signature, &is_envelope_signature,
};

const Assignment test_dict = {Line::test_dict, &names::__test__, [](PyObject*) { return Ref::steal(PyDict_New()); }};

constexpr const char* init_name = "init sdk.cli.output";

// `name = value`, reported at `line` when it fails.
int bind(PyObject* globals, Line line, PyObject* name, Ref value) {
    if (!value || PyDict_SetItem(globals, name, value.get()) < 0) {
        add_traceback_entry(init_name, line, globals);
        return -1;
    }
    return 0;
}

int run_module_body(PyObject* globals) {
    for (const Assignment& assignment : imports_and_constants) {
        if (bind(globals, assignment.line, *assignment.name, assignment.value(globals)) < 0) {
            return -1;
        }
    }
    for (const Signature* signature : definitions) {
        Ref function = new_function(*signature, globals);
        Ref name = function ? Ref::steal(PyObject_GetAttr(function.get(), names::__name__)) : Ref{};
        if (bind(globals, signature->line, name.get(), name ? std::move(function) : Ref{}) < 0) {
            return -1;
        }
    }
    return bind(globals, test_dict.line, *test_dict.name, test_dict.value(globals));
}

int execute(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    if (bind_builtins(globals) < 0 || check_version() < 0 || names::create_strings() < 0) {
        return -1;
    }
    if (create_shared_objects(module) < 0) {
        add_traceback_entry(init_name, Line::shared_objects, globals);
        return -1;
    }
    return run_module_body(globals);
}

int module_exec(PyObject* module) {
    if (module_record) {
        if (module_record == module) {
            return 0;  // a reload, or a new import of the loaded module
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'output' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    module_record.hold(module);
    if (execute(module) < 0) {
        module_record.clear();
        forget_builtins();
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {},
};

PyMethodDef no_methods[] = {
    {},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "output",
    module_doc,
    0,
    no_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_output() { return PyModuleDef_Init(&module_def); }
