// divert_console_to_stderr: points the shared console at standard error
// until the running command's context closes, through a restore callable of
// its own type.
#include <cstddef>

#include "functions.hpp"
#include "names.hpp"
#include "runtime.hpp"

namespace {

// ---------------------------------------------------------------------------
// The restore callable

Kept restore_type;
Kept restore_name;
Kept restore_qualname;

struct Restore {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* console;
    PyObject* prev;     // the console's raw _file before the diversion
    PyObject* globals;  // for the traceback entry
};

Restore* as_restore(PyObject* object) { return reinterpret_cast<Restore*>(object); }

PyObject* restore_vectorcall(PyObject* callable, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    Restore* self = as_restore(callable);
    const Here here{"sdk.cli.output.divert_console_to_stderr.lambda", self->globals};
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_SetString(PyExc_TypeError, "lambda() takes no keyword arguments");
        return here.fail(Line::divert_register);
    }
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "lambda() takes no arguments (%zd given)", nargs);
        return here.fail(Line::divert_register);
    }
    // The raw attribute: a previous None comes back as None, so the console
    // follows sys.stdout again instead of staying pinned.
    if (PyObject_SetAttr(self->console, names::_file, self->prev) < 0) {
        return here.fail(Line::divert_register);
    }
    Py_RETURN_NONE;
}

PyObject* restore_get_name(PyObject*, void*) { return Py_NewRef(restore_name); }
PyObject* restore_get_qualname(PyObject*, void*) { return Py_NewRef(restore_qualname); }

PyObject* restore_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", restore_qualname.get(), self);
}

int restore_traverse(PyObject* self, visitproc visit, void* arg) {
    Restore* r = as_restore(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(r->console);
    Py_VISIT(r->prev);
    Py_VISIT(r->globals);
    return 0;
}

int restore_clear(PyObject* self) {
    Restore* r = as_restore(self);
    Py_CLEAR(r->console);
    Py_CLEAR(r->prev);
    Py_CLEAR(r->globals);
    return 0;
}

void restore_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    restore_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyGetSetDef restore_getset[] = {
    {"__name__", restore_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", restore_get_qualname, nullptr, nullptr, nullptr},
    {},
};

PyMemberDef restore_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Restore, vectorcall), Py_READONLY, nullptr},
    {},
};

PyType_Slot restore_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(restore_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(restore_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(restore_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(restore_dealloc)},
    {Py_tp_getset, restore_getset},
    {Py_tp_members, restore_members},
    {},
};

// Its __module__ ("sdk.cli.output") comes from the dotted name; its __doc__
// is None, the type having none.
PyType_Spec restore_spec = {
    "sdk.cli.output.restore_console",
    sizeof(Restore),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    restore_slots,
};

Ref new_restore(PyObject* console, PyObject* prev, PyObject* globals) {
    Restore* r = PyObject_GC_New(Restore, reinterpret_cast<PyTypeObject*>(restore_type.get()));
    if (r == nullptr) {
        return {};
    }
    r->vectorcall = restore_vectorcall;
    r->console = Py_NewRef(console);
    r->prev = Py_NewRef(prev);
    r->globals = Py_NewRef(globals);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(r));
    return Ref::steal(reinterpret_cast<PyObject*>(r));
}

// ---------------------------------------------------------------------------
// divert_console_to_stderr

PyObject* divert_console_to_stderr_body(const Here& here, PyObject* const* args) {
    Ref console = import_from(here.globals, names::sdk_cli_console, names::from_console);
    if (!console) {
        return here.fail(Line::divert_import);
    }
    // The raw target, not `file`: restoring the resolved stream would pin the
    // console to this moment's sys.stdout.
    Ref prev = Ref::steal(PyObject_GetAttr(console.get(), names::_file));
    if (!prev) {
        return here.fail(Line::divert_previous);
    }
    Ref sys = lookup_global(here.globals, names::sys);
    Ref stderr_stream = sys ? Ref::steal(PyObject_GetAttr(sys.get(), names::stderr_)) : Ref{};
    if (!stderr_stream || PyObject_SetAttr(console.get(), names::file, stderr_stream.get()) < 0) {
        return here.fail(Line::divert_to_stderr);
    }
    Ref ctx = Ref::borrow(args[0]);  // the one parameter
    if (ctx.get() == Py_None) {
        ctx = current_context(here.globals);
        if (!ctx) {
            return here.fail(Line::divert_context);
        }
        if (ctx.get() == Py_None) {
            Py_RETURN_NONE;  // no command running: the diversion stays
        }
    }
    Ref restore = new_restore(console.get(), prev.get(), here.globals);
    if (!restore || !Ref::steal(PyObject_CallMethodOneArg(ctx.get(), names::call_on_close, restore.get()))) {
        return here.fail(Line::divert_register);
    }
    Py_RETURN_NONE;
}


}  // namespace

int create_restore_type() {
    if (!restore_name) {
        restore_name.hold(Ref::steal(PyUnicode_InternFromString("lambda")));
    }
    if (!restore_qualname) {
        restore_qualname.hold(Ref::steal(PyUnicode_InternFromString("divert_console_to_stderr.<locals>.<lambda>")));
    }
    if (!restore_type) {
        restore_type.hold(new_heap_type(restore_spec));
    }
    return restore_name && restore_qualname && restore_type ? 0 : -1;
}

const Signature divert_console_to_stderr_signature = {
    "sdk.cli.output.divert_console_to_stderr",
    Line::divert_console_to_stderr,
    R"(divert_console_to_stderr(ctx: click.Context | None = None) -> None

KSV-P4.183: point the shared Rich console at stderr for this command.

For agent-mode commands whose work is deeply interleaved with progress
prose (``kv linting``, ``kv project archive``): stdout must carry exactly
one envelope, so every ``console.print`` on the path is diverted to
stderr.  Restoration happens when the click context closes (runs on the
``sys.exit`` paths too) and restores the console's RAW ``_file`` — which
is normally ``None``, meaning "dynamically follow ``sys.stdout``".
Capturing ``console.file`` instead would pin the console to whatever
stream ``sys.stdout`` happened to be at call time (e.g. a CliRunner test
buffer, closed by the time the next command runs).)",
    divert_console_to_stderr_body,
    ctx_parameter,
    "None",
};
