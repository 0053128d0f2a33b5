// Agent-mode console control: agent_mode_enabled reads the request from the
// click context chain; divert_console_to_stderr points the shared console at
// standard error until the command's context closes, through a restore
// callable of its own type.
#include "console.hpp"

#include <cstddef>

#include "names.hpp"
#include "runtime.hpp"
#include "traceback.hpp"

namespace {

// click.get_current_context(silent=True), `click` resolved now.
Ref current_context(PyObject* globals) {
    Ref click = lookup_global(globals, names::click);
    Ref getter = click ? Ref::steal(PyObject_GetAttr(click.get(), names::get_current_context)) : Ref{};
    if (!getter) {
        return {};
    }
    PyObject* silent[] = {Py_True};
    return Ref::steal(PyObject_Vectorcall(getter.get(), silent, 0, names::kw_silent));
}

// ---------------------------------------------------------------------------
// agent_mode_enabled

// The truth of mapping.get("AGENT_MODE"): 1, 0, or -1 with the error set.
int agent_mode_flag(PyObject* mapping) {
    Ref flag;
    if (PyDict_CheckExact(mapping)) {
        // What dict.get itself does, without the method call.
        PyObject* value = PyDict_GetItemWithError(mapping, names::AGENT_MODE);
        if (value == nullptr) {
            return PyErr_Occurred() ? -1 : 0;
        }
        if (value == Py_True || value == Py_False || value == Py_None) {
            return value == Py_True;
        }
        flag = Ref::borrow(value);  // its __bool__ may change the dict
    } else {
        flag = Ref::steal(PyObject_CallMethodOneArg(mapping, names::get, names::AGENT_MODE));
        if (!flag) {
            return -1;
        }
    }
    return PyObject_IsTrue(flag.get());
}

// What PyObject_GetAttr adds to a failed read: an AttributeError that names
// no attribute and no object is given `name` and `owner`. As there, should
// that fail, its error is the one reported.
[[gnu::noinline]] void name_attribute_error(PyObject* owner, PyObject* name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    PyObject* error = PyErr_GetRaisedException();
    auto* fields = reinterpret_cast<PyAttributeErrorObject*>(error);
    if (PyErr_GivenExceptionMatches(error, PyExc_AttributeError) && fields->name == nullptr &&
        fields->obj == nullptr &&
        (PyObject_SetAttr(error, names::name, name) < 0 || PyObject_SetAttr(error, names::obj, owner) < 0)) {
        Py_DECREF(error);
        return;
    }
    PyErr_SetRaisedException(error);
}

// Whether reading `obj` and `parent` from an instance of `type` are plain
// reads of the instance's own attributes: generic attribute access and no
// class attribute of either name anywhere in the MRO. Read twice, such an
// attribute gives the same object and runs no code, so one read serves for
// both. The answer is kept for the last type asked about, valid while its
// version tag is unchanged (any change to the class gives it a new tag; tags
// are never reused).
bool reads_are_plain(PyTypeObject* type) {
    static PyTypeObject* plain_type = nullptr;
    static unsigned int plain_version = 0;
    if (type == plain_type && plain_version != 0 && type->tp_version_tag == plain_version) {
        return true;
    }
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_mro == nullptr) {
        return false;
    }
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(type->tp_mro); i < n; ++i) {
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(type->tp_mro, i))));
        for (PyObject* name : {names::obj, names::parent}) {
            if ((dict ? PyDict_Contains(dict.get(), name) : -1) != 0) {
                PyErr_Clear();  // in doubt, read the general way
                return false;
            }
        }
    }
    plain_type = type;
    plain_version = type->tp_version_tag;
    return true;
}

// ctx.<name>. A plain read calls the generic lookup itself rather than
// through PyObject_GetAttr, whose one further step, naming the attribute and
// the object in an AttributeError that lacks them, is taken here on failure.
inline Ref read_attribute(PyObject* ctx, PyObject* name, bool plain) {
    if (!plain) {
        return Ref::steal(PyObject_GetAttr(ctx, name));
    }
    Ref value = Ref::steal(PyObject_GenericGetAttr(ctx, name));
    if (!value) {
        name_attribute_error(ctx, name);
    }
    return value;
}

PyObject* agent_mode_enabled_body(PyObject* globals, PyObject* const* args) {
    const Here here{"sdk.cli.output.agent_mode_enabled", globals};
    PyObject* ctx = args[0];
    Ref held;  // ctx, once it is no longer the argument
    if (ctx == Py_None) {
        held = current_context(globals);
        if (!held) {
            return here.fail(115);
        }
        if (held.get() == Py_None) {
            Py_RETURN_FALSE;
        }
        ctx = held.get();
    }
    for (unsigned long level = 1;; ++level) {
        bool plain = reads_are_plain(Py_TYPE(ctx));
        Ref obj = read_attribute(ctx, names::obj, plain);
        if (!obj) {
            return here.fail(117);
        }
        // Any obj but a dict counts as an empty mapping: no flag there.
        if (PyDict_Check(obj.get())) {
            // `ctx.obj if isinstance(ctx.obj, dict) else {}` reads obj twice.
            if (!plain && !(obj = read_attribute(ctx, names::obj, plain))) {
                return here.fail(117);
            }
            int flag = agent_mode_flag(obj.get());
            if (flag < 0) {
                return here.fail(118);
            }
            if (flag) {
                Py_RETURN_TRUE;
            }
        }
        Ref parent = read_attribute(ctx, names::parent, plain);
        if (!parent) {
            return here.fail(120);
        }
        if (parent.get() == Py_None) {
            Py_RETURN_FALSE;
        }
        held = std::move(parent);
        ctx = held.get();
        // A chain that loops never ends; let Ctrl-C end it, as it would end
        // the same loop written in Python.
        if (level % 1024 == 0 && PyErr_CheckSignals() < 0) {
            return here.fail(120);
        }
    }
}

// ---------------------------------------------------------------------------
// The restore callable

PyTypeObject* restore_type = nullptr;
PyObject* restore_name = nullptr;
PyObject* restore_qualname = nullptr;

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
        PyErr_Format(PyExc_TypeError, "%.200s() %s", "lambda", "takes no keyword arguments");
        return here.fail(144);
    }
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", "lambda", "takes no arguments", nargs);
        return here.fail(144);
    }
    // The raw attribute: a previous None comes back as None, so the console
    // follows sys.stdout again instead of staying pinned.
    if (PyObject_SetAttr(self->console, names::_file, self->prev) < 0) {
        return here.fail(144);
    }
    Py_RETURN_NONE;
}

PyObject* restore_get_name(PyObject*, void*) { return Py_NewRef(restore_name); }
PyObject* restore_get_qualname(PyObject*, void*) { return Py_NewRef(restore_qualname); }

PyObject* restore_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", restore_qualname, self);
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
    Restore* r = PyObject_GC_New(Restore, restore_type);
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

PyObject* divert_console_to_stderr_body(PyObject* globals, PyObject* const* args) {
    const Here here{"sdk.cli.output.divert_console_to_stderr", globals};
    Ref console = import_from(globals, names::sdk_cli_console, names::from_console);
    if (!console) {
        return here.fail(137);
    }
    // The raw target, not `file`: restoring the resolved stream would pin the
    // console to this moment's sys.stdout.
    Ref prev = Ref::steal(PyObject_GetAttr(console.get(), names::_file));
    if (!prev) {
        return here.fail(139);
    }
    Ref sys = lookup_global(globals, names::sys);
    Ref stderr_stream = sys ? Ref::steal(PyObject_GetAttr(sys.get(), names::stderr_)) : Ref{};
    if (!stderr_stream || PyObject_SetAttr(console.get(), names::file, stderr_stream.get()) < 0) {
        return here.fail(140);
    }
    Ref ctx = Ref::borrow(args[0]);
    if (ctx.get() == Py_None) {
        ctx = current_context(globals);
        if (!ctx) {
            return here.fail(142);
        }
        if (ctx.get() == Py_None) {
            Py_RETURN_NONE;  // no command running: the diversion stays
        }
    }
    Ref restore = new_restore(console.get(), prev.get(), globals);
    if (!restore || !Ref::steal(PyObject_CallMethodOneArg(ctx.get(), names::call_on_close, restore.get()))) {
        return here.fail(144);
    }
    Py_RETURN_NONE;
}

}  // namespace

int create_restore_type() {
    if (restore_name == nullptr && (restore_name = PyUnicode_InternFromString("lambda")) == nullptr) {
        return -1;
    }
    if (restore_qualname == nullptr &&
        (restore_qualname = PyUnicode_InternFromString("divert_console_to_stderr.<locals>.<lambda>")) == nullptr) {
        return -1;
    }
    if (restore_type == nullptr) {
        restore_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&restore_spec));
        // As for the function type: a NULL without an exception is exhausted memory.
        if (restore_type == nullptr && !PyErr_Occurred()) {
            PyErr_NoMemory();
        }
    }
    return restore_type == nullptr ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Signatures

const Signature agent_mode_enabled_signature = {
    "agent_mode_enabled",
    "sdk.cli.output.agent_mode_enabled",
    112,
    R"(agent_mode_enabled(ctx: click.Context | None = None) -> bool

Return True when the root CLI requested agent-facing output.)",
    agent_mode_enabled_body,
    1,
    {
        {&names::ctx, &default_none, "click.Context | None"},
    },
    "bool",
};

const Signature divert_console_to_stderr_signature = {
    "divert_console_to_stderr",
    "sdk.cli.output.divert_console_to_stderr",
    124,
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
    1,
    {
        {&names::ctx, &default_none, "click.Context | None"},
    },
    "None",
};
