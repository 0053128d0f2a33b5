#include "runtime.hpp"

#include "names.hpp"

namespace {

// The builtins dict that global names fall back to, bound by the load that
// succeeded (or is running).
Kept builtins;

// The module that defines the functions of `builtins_dict`: the interpreter's
// builtins module. Found through what it defines rather than by name, since
// sys.modules["builtins"] may hold anything. Null, with no error, when no
// function of the dict belongs to a module whose dict it is.
PyObject* module_of(PyObject* builtins_dict) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(builtins_dict, &position, &key, &value)) {
        PyObject* self = PyCFunction_Check(value) ? PyCFunction_GetSelf(value) : nullptr;
        if (self != nullptr && PyModule_Check(self) && PyModule_GetDict(self) == builtins_dict) {
            return self;
        }
    }
    return nullptr;
}

// What a from-import does when the module lacks the name: a submodule of that
// name already in the module table, else ImportError "cannot import name %S".
Ref loaded_submodule(PyObject* module_name, PyObject* name) {
    Ref qualified = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name, name));
    if (!qualified) {
        return {};
    }
    Ref submodule = Ref::steal(PyImport_GetModule(qualified.get()));
    if (!submodule && !PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    }
    return submodule;
}

// Whether the module table holds, under `module_name`, a module whose reads
// run no code: an exact module object (its type cannot be changed), not a
// package, and without a module __getattr__. For such a module the
// interpreter's import statement only reads its namespace, and so can the
// caller, directly. PyImport_GetModule takes the statement's one step before
// that: it asks the module's spec whether the module is being imported, and
// if so waits for that import. `module` is what the table holds; failed with
// the error set.
enum class Loaded { plain, other, failed };

Loaded loaded_plain_module(PyObject* module_name, Ref& module) {
    module = Ref::steal(PyImport_GetModule(module_name));
    if (!module) {
        return PyErr_Occurred() ? Loaded::failed : Loaded::other;
    }
    if (!PyModule_CheckExact(module.get())) {
        return Loaded::other;
    }
    PyObject* namespace_ = PyModule_GetDict(module.get());
    for (PyObject* name : {names::__path__.get(), names::__getattr__.get()}) {
        int found = PyDict_Contains(namespace_, name);
        if (found != 0) {
            return found < 0 ? Loaded::failed : Loaded::other;
        }
    }
    return Loaded::plain;
}

}  // namespace

int bind_builtins(PyObject* globals) {
    // The builtins of the code that runs the import: the interpreter's, as
    // the import system itself runs with them.
    PyObject* builtins_dict = PyEval_GetBuiltins();
    PyObject* module = builtins_dict != nullptr && PyDict_Check(builtins_dict) ? module_of(builtins_dict) : nullptr;
    if (module == nullptr) {
        PyErr_SetString(PyExc_ImportError, "cannot find the interpreter's builtins module");
        return -1;
    }
    if (PyDict_SetItemString(globals, "__builtins__", module) < 0) {
        return -1;
    }
    builtins.hold(builtins_dict);
    return 0;
}

void forget_builtins() { builtins.clear(); }

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value == nullptr && !PyErr_Occurred() && builtins) {
        value = PyDict_GetItemWithError(builtins.get(), name);
    }
    if (value != nullptr) {
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The interpreter's "Did you mean" hints read the name from the error.
    PyObject* error = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(error, "name", name) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(error);
    return {};
}

Ref import_module(PyObject* globals, PyObject* name) {
    Ref module = Ref::steal(PyImport_GetModule(name));
    if (module && module.get() != Py_None) {
        return module;
    }
    if (PyErr_Occurred()) {
        return {};
    }
    // None in the module table is the import system's to report.
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0));
}

Ref import_from(PyObject* globals, PyObject* module_name, PyObject* fromlist) {
    PyObject* name = PyTuple_GET_ITEM(fromlist, 0);
    Ref module;
    switch (loaded_plain_module(module_name, module)) {
        case Loaded::failed:
            return {};
        case Loaded::plain: {
            PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module.get()), name);
            if (value != nullptr) {
                return Ref::borrow(value);
            }
            if (PyErr_Occurred()) {
                return {};
            }
            return loaded_submodule(module_name, name);
        }
        case Loaded::other:
            break;
    }
    module = Ref::steal(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, fromlist, 0));
    if (!module) {
        return {};
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    return loaded_submodule(module_name, name);
}

Ref import_from_at_load(PyObject* globals, PyObject* module_name, PyObject* fromlist) {
    PyObject* name = PyTuple_GET_ITEM(fromlist, 0);

    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (module && module.get() != Py_None) {
        if (Ref value = Ref::steal(PyObject_GetAttr(module.get(), name))) {
            return value;
        }
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return {};
        }
        // Missing, or failing: the import below reads it again and reports a
        // failure as the statement does.
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        return {};
    }

    module = Ref::steal(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, fromlist, 0));
    if (!module) {
        return {};
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (value || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return value;
    }
    bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
    PyErr_Clear();
    if (missing) {
        return loaded_submodule(module_name, name);
    }
    // Replaces the error of the read, as the statement does.
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

Ref current_context(PyObject* globals) {
    Ref click = lookup_global(globals, names::click);
    Ref getter = click ? Ref::steal(PyObject_GetAttr(click.get(), names::get_current_context)) : Ref{};
    if (!getter) {
        return {};
    }
    PyObject* silent[] = {Py_True};
    return Ref::steal(PyObject_Vectorcall(getter.get(), silent, 0, names::kw_silent));
}
