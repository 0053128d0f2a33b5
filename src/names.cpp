#include "names.hpp"

#include <initializer_list>

namespace names {

#define SDK_DEFINE_NAME(name, text) Kept name;
SDK_NAMES(SDK_DEFINE_NAME)
#undef SDK_DEFINE_NAME

Kept one;
Kept two;
Kept envelope_keys;
Kept kw_ok_errors_warnings;
Kept kw_indent_default;
Kept kw_silent;
Kept from_unfiltered_stdout;
Kept from_console;
Kept from_any;

namespace {

struct Interned {
    Kept* name;
    const char* text;
};

constexpr Interned interned[] = {
#define SDK_NAME_ENTRY(name, text) {&name, text},
    SDK_NAMES(SDK_NAME_ENTRY)
#undef SDK_NAME_ENTRY
};

// An interned str. Interning gives up silently when memory runs out; the
// calls rely on it (an interned keyword that is not the parameter's object
// names another parameter), so that is a MemoryError here.
Ref interned_string(const char* text) {
    Ref name = Ref::steal(PyUnicode_InternFromString(text));
    if (name && !PyUnicode_CHECK_INTERNED(name.get())) {
        PyErr_NoMemory();
        return {};
    }
    return name;
}

// A tuple of names already made.
int make_tuple(Kept& tuple, std::initializer_list<PyObject*> items) {
    if (tuple) {
        return 0;
    }
    Ref made = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!made) {
        return -1;
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(made.get(), i++, Py_NewRef(item));
    }
    tuple.hold(std::move(made));
    return 0;
}

int make_int(Kept& number, long value) {
    if (!number) {
        number.hold(Ref::steal(PyLong_FromLong(value)));
    }
    return number ? 0 : -1;
}

}  // namespace

int create_strings() {
    for (const Interned& entry : interned) {
        if (!*entry.name) {
            entry.name->hold(interned_string(entry.text));
            if (!*entry.name) {
                return -1;
            }
        }
    }
    return make_int(one, 1) < 0 || make_int(two, 2) < 0 ? -1 : 0;
}

int create_tuples() {
    if (make_tuple(envelope_keys, {schema_version, ok, data, errors, warnings}) < 0 ||
        make_tuple(kw_ok_errors_warnings, {ok, errors, warnings}) < 0 ||
        make_tuple(kw_indent_default, {indent, default_}) < 0 || make_tuple(kw_silent, {silent}) < 0 ||
        make_tuple(from_unfiltered_stdout, {unfiltered_stdout}) < 0 || make_tuple(from_console, {console}) < 0 ||
        make_tuple(from_any, {Any}) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace names
