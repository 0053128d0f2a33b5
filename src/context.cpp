// agent_mode_enabled: whether agent-facing output was requested anywhere on
// the click context chain, from the running command's context up to the root.
#include "functions.hpp"
#include "names.hpp"
#include "runtime.hpp"

namespace {

enum class Flag { set, unset, failed };

// The truth of mapping.get("AGENT_MODE"); failed with the error set.
Flag agent_mode_flag(PyObject* mapping) {
    Ref flag;
    if (PyDict_CheckExact(mapping)) {
        // What dict.get itself does, without the method call.
        PyObject* value = PyDict_GetItemWithError(mapping, names::AGENT_MODE);
        if (value == nullptr) {
            return PyErr_Occurred() ? Flag::failed : Flag::unset;
        }
        if (value == Py_True || value == Py_False || value == Py_None) {
            return value == Py_True ? Flag::set : Flag::unset;
        }
        flag = Ref::borrow(value);  // its __bool__ may change the dict
    } else {
        flag = Ref::steal(PyObject_CallMethodOneArg(mapping, names::get, names::AGENT_MODE));
        if (!flag) {
            return Flag::failed;
        }
    }
    switch (PyObject_IsTrue(flag.get())) {
        case 0: return Flag::unset;
        case 1: return Flag::set;
        default: return Flag::failed;
    }
}

PyObject* agent_mode_enabled_body(const Here& here, PyObject* const* args) {
    PyObject* ctx = args[0];  // the one parameter
    Ref held;  // ctx, once it is no longer the argument
    if (ctx == Py_None) {
        held = current_context(here.globals);
        if (!held) {
            return here.fail(Line::agent_mode_context);
        }
        if (held.get() == Py_None) {
            Py_RETURN_FALSE;
        }
        ctx = held.get();
    }
    for (unsigned long level = 1;; ++level) {
        Ref obj = Ref::steal(PyObject_GetAttr(ctx, names::obj));
        if (!obj) {
            return here.fail(Line::agent_mode_obj);
        }
        // Any obj but a dict counts as an empty mapping: no flag there.
        if (PyDict_Check(obj.get())) {
            // `ctx.obj if isinstance(ctx.obj, dict) else {}` reads obj twice,
            // and a read may run code (a property, a key's __eq__).
            if (!(obj = Ref::steal(PyObject_GetAttr(ctx, names::obj)))) {
                return here.fail(Line::agent_mode_obj);
            }
            switch (agent_mode_flag(obj.get())) {
                case Flag::failed:
                    return here.fail(Line::agent_mode_flag);
                case Flag::set:
                    Py_RETURN_TRUE;
                case Flag::unset:
                    break;
            }
        }
        Ref parent = Ref::steal(PyObject_GetAttr(ctx, names::parent));
        if (!parent) {
            return here.fail(Line::agent_mode_parent);
        }
        if (parent.get() == Py_None) {
            Py_RETURN_FALSE;
        }
        held = std::move(parent);
        ctx = held.get();
        // A chain that loops never ends; let Ctrl-C end it, as it would end
        // the same loop written in Python.
        if (level % 1024 == 0 && PyErr_CheckSignals() < 0) {
            return here.fail(Line::agent_mode_parent);
        }
    }
}

}  // namespace

const Parameter ctx_parameter[1] = {
    {&names::ctx, &default_none, "click.Context | None"},
};

const Signature agent_mode_enabled_signature = {
    "sdk.cli.output.agent_mode_enabled",
    Line::agent_mode_enabled,
    R"(agent_mode_enabled(ctx: click.Context | None = None) -> bool

Return True when the root CLI requested agent-facing output.)",
    agent_mode_enabled_body,
    ctx_parameter,
    "bool",
};
