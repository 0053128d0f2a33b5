#include "names.hpp"

#include <initializer_list>

namespace names {

#define SDK_DEFINE_NAME(name, text) PyObject* name = nullptr;
SDK_NAMES(SDK_DEFINE_NAME)
#undef SDK_DEFINE_NAME

PyObject* one = nullptr;
PyObject* two = nullptr;
PyObject* envelope_keys = nullptr;
PyObject* kw_ok_errors_warnings = nullptr;
PyObject* kw_indent_default = nullptr;
PyObject* kw_silent = nullptr;
PyObject* from_unfiltered_stdout = nullptr;
PyObject* from_console = nullptr;
PyObject* from_any = nullptr;

namespace {

struct Interned {
    PyObject** slot;
    const char* text;
};

constexpr Interned interned[] = {
#define SDK_NAME_ENTRY(name, text) {&name, text},
    SDK_NAMES(SDK_NAME_ENTRY)
#undef SDK_NAME_ENTRY
};

// Builds a tuple of already-created names; the tuple owns new references.
int make_tuple(PyObject** slot, std::initializer_list<PyObject*> items) {
    if (*slot != nullptr) {
        return 0;
    }
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) {
        return -1;
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(tuple, i++, Py_NewRef(item));
    }
    *slot = tuple;
    return 0;
}

}  // namespace

int create_strings() {
    for (const Interned& entry : interned) {
        if (*entry.slot == nullptr) {
            *entry.slot = PyUnicode_InternFromString(entry.text);
            if (*entry.slot == nullptr) {
                return -1;
            }
            // Interning gives up silently when memory runs out; the calls
            // rely on it (an interned keyword that is not the parameter's
            // object names another parameter), so that is a failure here.
            if (!PyUnicode_CHECK_INTERNED(*entry.slot)) {
                Py_CLEAR(*entry.slot);
                PyErr_NoMemory();
                return -1;
            }
        }
    }
    if (one == nullptr && (one = PyLong_FromLong(1)) == nullptr) {
        return -1;
    }
    if (two == nullptr && (two = PyLong_FromLong(2)) == nullptr) {
        return -1;
    }
    return 0;
}

int create_tuples() {
    if (make_tuple(&envelope_keys, {schema_version, ok, data, errors, warnings}) < 0 ||
        make_tuple(&kw_ok_errors_warnings, {ok, errors, warnings}) < 0 ||
        make_tuple(&kw_indent_default, {indent, default_}) < 0 ||
        make_tuple(&kw_silent, {silent}) < 0 ||
        make_tuple(&from_unfiltered_stdout, {unfiltered_stdout}) < 0 ||
        make_tuple(&from_console, {console}) < 0 ||
        make_tuple(&from_any, {Any}) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace names
