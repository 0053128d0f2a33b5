// The function type: one object per public function, shaped after the
// interpreter's own functions so that introspection, method binding and
// pickling treat it as one. Unlike theirs, its defaults are fixed in its
// Signature: __defaults__ and __kwdefaults__ only describe them.
#include "function.hpp"

#include <cstddef>

#include "names.hpp"
#include "traceback.hpp"

Kept default_true;
Kept default_none;

namespace {

Kept function_type;

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Signature* signature;
    PyObject* globals;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // null reads as None
    PyObject* kwdefaults;   // null reads as None
    PyObject* annotations;  // null reads as a new empty dict, kept from then on
    PyObject* code;         // made on the first read of __code__
    PyObject* dict;
    PyObject* weakrefs;
};

Function* as_function(PyObject* object) { return reinterpret_cast<Function*>(object); }

// Stores `value` (borrowed, may be null) in `slot`, releasing the old value
// only once the slot no longer refers to it.
void replace(PyObject*& slot, PyObject* value) {
    PyObject* old = slot;
    slot = Py_XNewRef(value);
    Py_XDECREF(old);
}

// ---------------------------------------------------------------------------
// Argument binding

void count_error(const Signature& s, Py_ssize_t given) {
    if (s.parameters[0].fallback == nullptr) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly 1 positional argument (%zd given)", s.name(), given);
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most 1 positional argument (%zd given)", s.name(), given);
    }
}

// Keyword names are compared as strings: a str subclass binds like the equal
// str, and its own __eq__ is never called. Parameter names are interned, so an
// interned keyword that is not the same object is a different name.
bool same_name(PyObject* keyword, const Kept& parameter) {
    if (keyword == parameter) {
        return true;
    }
    if (PyUnicode_CheckExact(keyword) && PyUnicode_CHECK_INTERNED(keyword)) {
        return false;
    }
    return PyUnicode_Compare(keyword, parameter) == 0;
}

// Fills `bound` (borrowed references) from a vectorcall's arguments; returns
// false with TypeError set when the call does not fit the signature.
bool bind_arguments(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) {
    if (nargs > 1) {
        count_error(s, nargs);
        return false;
    }
    for (int i = 0; i < max_parameters; ++i) {
        bound[i] = nullptr;
    }
    if (nargs == 1) {
        bound[0] = args[0];
    }
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // A required parameter given neither way is the count error, whatever
    // else is wrong with the keywords: is_envelope(ok=1) reports 0 given.
    if (nargs == 0 && s.parameters[0].fallback == nullptr) {
        bool named = false;
        for (Py_ssize_t k = 0; k < nkw && !named; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            named = PyUnicode_Check(keyword) && same_name(keyword, *s.parameters[0].name);
        }
        if (!named) {
            count_error(s, 0);
            return false;
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // Keywords written in a call are the parameters' own interned names,
        // most often in signature order: try that parameter first.
        int found = -1;
        Py_ssize_t hint = nargs + k;
        if (hint < s.count() && keyword == *s.parameters[hint].name) {
            found = static_cast<int>(hint);
        } else if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name());
            return false;
        }
        for (int i = 0; i < s.count() && found < 0; ++i) {
            if (same_name(keyword, *s.parameters[i].name)) {
                found = i;
            }
        }
        if (found == 0 && nargs == 1) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name(), keyword);
            return false;
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name(), keyword);
            return false;
        }
        bound[found] = args[nargs + k];
    }
    for (int i = 0; i < s.count(); ++i) {
        if (bound[i] == nullptr) {
            if (s.parameters[i].fallback == nullptr) {
                count_error(s, nargs);
                return false;
            }
            bound[i] = *s.parameters[i].fallback;
        }
    }
    return true;
}

// Kept out of line so that the common call below needs no stack frame of
// its own.
// Kept out of line so that the common call below needs no stack frame of
// its own.
[[gnu::noinline]] PyObject* bind_and_call(const Function* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    const Signature& s = *self->signature;
    const Here here{s.qualified_name, self->globals};
    PyObject* bound[max_parameters];
    if (!bind_arguments(s, args, nargs, kwnames, bound)) {
        return here.fail(s.line);
    }
    return s.body(here, bound);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Function* self = as_function(callable);
    const Signature& s = *self->signature;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common call, one positional argument to a one-parameter function,
    // needs no binding.
    if (nargs == 1 && s.count() == 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
        return s.body(Here{s.qualified_name, self->globals}, args);
    }
    return bind_and_call(self, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }

int set_name(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    replace(as_function(self)->name, value);
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    replace(as_function(self)->qualname, value);
    return 0;
}

PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }

int set_module(PyObject* self, PyObject* value, void*) {
    replace(as_function(self)->module, value == nullptr ? Py_None : value);
    return 0;
}

PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }

int set_doc(PyObject* self, PyObject* value, void*) {
    replace(as_function(self)->doc, value == nullptr ? Py_None : value);
    return 0;
}

// Assigning the defaults is allowed, as on any function, but calls keep the
// defaults of the signature; the warning says so.
int warn_defaults_ignored(PyObject* self, const char* attribute) {
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "%s of %s is descriptive only: calls keep using the defaults of its signature",
                            attribute, as_function(self)->signature->qualified_name);
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults == nullptr ? Py_None : defaults);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (warn_defaults_ignored(self, "__defaults__") < 0) {
        return -1;
    }
    replace(as_function(self)->defaults, value);
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* kwdefaults = as_function(self)->kwdefaults;
    return Py_NewRef(kwdefaults == nullptr ? Py_None : kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (warn_defaults_ignored(self, "__kwdefaults__") < 0) {
        return -1;
    }
    replace(as_function(self)->kwdefaults, value);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->annotations == nullptr && (f->annotations = PyDict_New()) == nullptr) {
        return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace(as_function(self)->annotations, value);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }

PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

// A code object that describes the parameters: what inspect.signature and
// friends read. It is never run. Built from the interpreter's empty code, so
// that its bytecode suits whichever interpreter loaded the module.
Ref describe_code(const Signature& s) {
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty("sdk/cli/output", s.name(), static_cast<int>(s.line))));
    Ref varnames = Ref::steal(PyTuple_New(s.count()));
    if (!code || !varnames) {
        return {};
    }
    for (int i = 0; i < s.count(); ++i) {
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(*s.parameters[i].name));
    }
    Ref replace_method = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref changes = Ref::steal(Py_BuildValue("{s:i,s:i,s:i,s:i,s:O,s:i}", "co_argcount", 1, "co_posonlyargcount", 0,
                                           "co_kwonlyargcount", s.count() - 1, "co_nlocals", s.count(), "co_varnames",
                                           varnames.get(), "co_flags", CO_OPTIMIZED | CO_NEWLOCALS));
    if (!replace_method || !no_args || !changes) {
        return {};
    }
    return Ref::steal(PyObject_Call(replace_method.get(), no_args.get(), changes.get()));
}

PyObject* get_code(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->code == nullptr) {
        Ref code = describe_code(*f->signature);
        if (!code) {
            return nullptr;
        }
        // describe_code runs Python code; another thread may have won.
        if (f->code == nullptr) {
            f->code = code.release();
        }
    }
    return Py_NewRef(f->code);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {},
};

// Pickled by reference, as the interpreter pickles its functions: pickle
// finds the object again under __module__ and __qualname__.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {},
};

// ---------------------------------------------------------------------------
// Type slots

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Read from a class, the function itself; from an instance, a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {},
};

PyType_Spec function_spec = {
    "sdk.cli.output.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// ---------------------------------------------------------------------------
// Construction

// The __defaults__ tuple, for a signature whose positional parameter has a
// default.
Ref describe_defaults(const Signature& s) { return Ref::steal(PyTuple_Pack(1, s.parameters[0].fallback->get())); }

// The __kwdefaults__ dict, for a signature with keyword-only parameters.
Ref describe_kwdefaults(const Signature& s) {
    Ref kwdefaults = Ref::steal(PyDict_New());
    for (const Parameter& parameter : s.parameters.subspan(1)) {
        if (kwdefaults && PyDict_SetItem(kwdefaults.get(), *parameter.name, *parameter.fallback) < 0) {
            return {};
        }
    }
    return kwdefaults;
}

int add_annotation(PyObject* annotations, PyObject* key, const char* text) {
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value ? PyDict_SetItem(annotations, key, value.get()) : -1;
}

Ref describe_annotations(const Signature& s) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return {};
    }
    for (const Parameter& parameter : s.parameters) {
        if (add_annotation(annotations.get(), *parameter.name, parameter.annotation) < 0) {
            return {};
        }
    }
    Ref key = Ref::steal(PyUnicode_InternFromString("return"));
    if (!key || add_annotation(annotations.get(), key.get(), s.return_annotation) < 0) {
        return {};
    }
    return annotations;
}

}  // namespace

Ref new_heap_type(PyType_Spec& spec) {
    Ref type = Ref::steal(PyType_FromSpec(&spec));
    // 3.12's and 3.13's PyType_FromSpec return NULL with no exception set
    // when the copy of the type's name cannot be allocated.
    if (!type && !PyErr_Occurred()) {
        PyErr_NoMemory();
    }
    return type;
}

int create_function_type() {
    default_true.hold(Py_True);
    default_none.hold(Py_None);
    if (!function_type) {
        function_type.hold(new_heap_type(function_spec));
    }
    return function_type ? 0 : -1;
}

Ref new_function(const Signature& s, PyObject* globals) {
    Function* f = PyObject_GC_New(Function, reinterpret_cast<PyTypeObject*>(function_type.get()));
    if (f == nullptr) {
        return {};
    }
    f->vectorcall = function_vectorcall;
    f->signature = &s;
    f->globals = Py_NewRef(globals);
    f->name = PyUnicode_InternFromString(s.name());
    f->qualname = Py_XNewRef(f->name);
    f->module = Py_NewRef(names::sdk_cli_output);
    f->doc = PyUnicode_FromString(s.doc);
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    f->code = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (f->name == nullptr || f->doc == nullptr) {
        return {};
    }
    // __defaults__ and __kwdefaults__ are None where there are no defaults.
    bool positional_default = s.parameters[0].fallback != nullptr;
    bool keyword_only = s.count() > 1;
    Ref defaults = positional_default ? describe_defaults(s) : Ref{};
    Ref kwdefaults = keyword_only ? describe_kwdefaults(s) : Ref{};
    Ref annotations = describe_annotations(s);
    if ((positional_default && !defaults) || (keyword_only && !kwdefaults) || !annotations) {
        return {};
    }
    f->defaults = defaults.release();
    f->kwdefaults = kwdefaults.release();
    f->annotations = annotations.release();
    PyObject_GC_Track(self.get());
    return self;
}

bool is_function_for(PyObject* object, const Signature& s) {
    return Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(function_type.get()) &&
           as_function(object)->signature == &s;
}
