#include "runtime.hpp"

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

}  // namespace

void set_builtins(PyObject* builtins_dict) {
    if (builtins == nullptr) {
        builtins = Py_NewRef(builtins_dict);
    }
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value == nullptr && !PyErr_Occurred() && builtins != nullptr) {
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
