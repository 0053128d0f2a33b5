#include "runtime.hpp"

#include <iterator>

namespace {

PyObject* builtins = nullptr;  // a strong reference, kept for the process

// getattr that treats AttributeError as "absent": the value, or an empty Ref
// with no error set when the attribute is missing; another error stays set.
Ref optional_attribute(PyObject* object, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(object, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    }
    return value;
}

// Values read from one namespace, kept as the interpreter keeps LOAD_GLOBAL's:
// a watcher on the dict forgets them all before any change to it takes
// effect, so a kept value (borrowed) is always what the dict holds. They are
// kept only while every key of the dict is an exact str: then a read runs no
// code (no key's __eq__) that skipping it would skip. Only the first
// namespace read is watched, normally the module's only one; another (a
// second module object) is read every time.
struct KnownGlobals {
    int watcher = -1;  // -2: no watcher could be had; reads are never kept
    PyObject* dict = nullptr;
    enum class Keys { unknown, str_only, other } keys = Keys::unknown;
    struct {
        PyObject* name;
        PyObject* value;
    } entries[8];
    int count = 0;
};

KnownGlobals known;

int forget_globals(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    if (dict == known.dict) {
        known.count = 0;
        if (event == PyDict_EVENT_DEALLOCATED) {
            known.dict = nullptr;
        } else if (event == PyDict_EVENT_ADDED && !PyUnicode_CheckExact(key)) {
            known.keys = KnownGlobals::Keys::other;
        } else if (event == PyDict_EVENT_CLONED || event == PyDict_EVENT_DELETED) {
            known.keys = KnownGlobals::Keys::unknown;  // looked at again on the next read
        } else if (event == PyDict_EVENT_CLEARED) {
            known.keys = KnownGlobals::Keys::str_only;
        }
    }
    return 0;
}

bool only_str_keys(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

PyObject* known_global(PyObject* globals, PyObject* name) {
    if (globals == known.dict) {
        for (int i = 0; i < known.count; ++i) {
            if (known.entries[i].name == name) {
                return known.entries[i].value;
            }
        }
    }
    return nullptr;
}

// Keeps `value`, just read from `globals` under `name`, when it can.
void keep_global(PyObject* globals, PyObject* name, PyObject* value) {
    if (known.dict == nullptr && known.watcher != -2) {
        if (known.watcher == -1 && (known.watcher = PyDict_AddWatcher(forget_globals)) < 0) {
            known.watcher = -2;
            PyErr_Clear();  // every watcher taken: read every time
            return;
        }
        if (PyDict_Watch(known.watcher, globals) < 0) {
            PyErr_Clear();
            return;
        }
        known.dict = globals;
        known.keys = KnownGlobals::Keys::unknown;
    }
    if (globals != known.dict || known.count == static_cast<int>(std::size(known.entries))) {
        return;
    }
    if (known.keys == KnownGlobals::Keys::unknown) {
        known.keys = only_str_keys(globals) ? KnownGlobals::Keys::str_only : KnownGlobals::Keys::other;
    }
    if (known.keys != KnownGlobals::Keys::str_only) {
        return;
    }
    known.entries[known.count++] = {name, value};
}

}  // namespace

void set_builtins(PyObject* builtins_dict) {
    if (builtins == nullptr) {
        builtins = Py_NewRef(builtins_dict);
    }
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    if (PyObject* value = known_global(globals, name)) {
        return Ref::borrow(value);
    }
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr) {
        keep_global(globals, name, value);
        return Ref::borrow(value);
    }
    if (!PyErr_Occurred() && builtins != nullptr) {
        value = PyDict_GetItemWithError(builtins, name);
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

    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (module && module.get() != Py_None) {
        if (Ref value = optional_attribute(module.get(), name)) {
            return value;
        }
        if (PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
                return {};
            }
            // The import below reads it again and reports a failure as the
            // from-import does.
            PyErr_Clear();
        }
    } else if (PyErr_Occurred()) {
        return {};
    }

    module = Ref::steal(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, fromlist, 0));
    if (!module) {
        return {};
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (value) {
        return value;
    }
    // Exhausted memory is reported as such, not as a missing name.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return {};
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref qualified = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name, name));
        if (!qualified) {
            return {};
        }
        Ref submodule = Ref::steal(PyImport_GetModule(qualified.get()));
        if (submodule || PyErr_Occurred()) {
            return submodule;
        }
    }
    // Replaces the error of the read, as the from-import statement does.
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}
