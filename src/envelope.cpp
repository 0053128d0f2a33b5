// The envelope functions: make_envelope builds one, emit_json writes one to
// the tool's standard output, is_envelope recognises one.
#include <iterator>

#include "encoder.hpp"
#include "functions.hpp"
#include "json_guard.hpp"
#include "names.hpp"
#include "runtime.hpp"

namespace {

// Where each parameter is in a body's `args`: signature order.
namespace make_envelope_arg {
enum : int { data, ok, errors, warnings, count };
}
namespace emit_json_arg {
enum : int { data, ok, errors, warnings, indent, count };
}
namespace is_envelope_arg {
enum : int { obj, count };
}

// ---------------------------------------------------------------------------
// make_envelope

// `list(value or [])`: a new list, empty for a false value.
Ref list_from(PyObject* value) {
    // An exact list or tuple is true by its length and copied item by item;
    // copy it in one step.
    if (PyList_CheckExact(value)) {
        return Ref::steal(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX));
    }
    if (PyTuple_CheckExact(value)) {
        Py_ssize_t n = PyTuple_GET_SIZE(value);
        Ref list = Ref::steal(PyList_New(n));
        for (Py_ssize_t i = 0; list && i < n; ++i) {
            PyList_SET_ITEM(list.get(), i, Py_NewRef(PyTuple_GET_ITEM(value, i)));
        }
        return list;
    }
    int truth = value == Py_None ? 0 : PyObject_IsTrue(value);
    if (truth < 0) {
        return {};
    }
    return Ref::steal(truth ? PySequence_List(value) : PyList_New(0));
}

PyObject* make_envelope_body(const Here& here, PyObject* const* args) {
    namespace arg = make_envelope_arg;

    Ref envelope = Ref::steal(PyDict_New());
    if (!envelope) {
        return here.fail(Line::make_envelope_build);
    }
    Ref version = lookup_global(here.globals, names::SCHEMA_VERSION);
    if (!version || PyDict_SetItem(envelope.get(), names::schema_version, version.get()) < 0 ||
        PyDict_SetItem(envelope.get(), names::ok, args[arg::ok]) < 0 ||
        PyDict_SetItem(envelope.get(), names::data, args[arg::data]) < 0) {
        return here.fail(Line::make_envelope_build);
    }
    Ref errors = list_from(args[arg::errors]);
    if (!errors) {
        return here.fail(Line::make_envelope_errors);
    }
    if (PyDict_SetItem(envelope.get(), names::errors, errors.get()) < 0) {
        return here.fail(Line::make_envelope_build);
    }
    Ref warnings = list_from(args[arg::warnings]);
    if (!warnings) {
        return here.fail(Line::make_envelope_warnings);
    }
    if (PyDict_SetItem(envelope.get(), names::warnings, warnings.get()) < 0) {
        return here.fail(Line::make_envelope_build);
    }
    return envelope.release();
}

// ---------------------------------------------------------------------------
// emit_json

// make_envelope(data, ok=ok, errors=errors, warnings=warnings) is called with
// emit_json's own first four arguments, already in that order.
static_assert(emit_json_arg::data == 0 && emit_json_arg::ok == 1 && emit_json_arg::errors == 2 &&
              emit_json_arg::warnings == 3);

// An errors or warnings argument whose truth and iteration run no code: None,
// or an exact list or tuple.
bool runs_no_code(PyObject* value) {
    return value == Py_None || PyList_CheckExact(value) || PyTuple_CheckExact(value);
}

// The envelope that emit_json hands to dumps: either the dict that
// make_envelope returned, or, when make_envelope is this module's own, the
// values it would have stored, the dict made only if dumps needs it.
struct Envelope {
    Ref dict;
    Ref version;
    PyObject* ok = nullptr;
    PyObject* data = nullptr;
    Ref errors;  // the new lists; null for an empty one
    Ref warnings;

    // make_envelope's steps, as this module's make_envelope takes them: the
    // version read now, the lists copied now (the caller may change them
    // before they are written).
    bool take(const Here& here, PyObject* const* args) {
        const Here inner{make_envelope_signature.qualified_name, here.globals};
        version = lookup_global(here.globals, names::SCHEMA_VERSION);
        if (!version) {
            (void)inner.fail(Line::make_envelope_build);
            return false;
        }
        ok = args[emit_json_arg::ok];
        data = args[emit_json_arg::data];
        return copy(args[emit_json_arg::errors], errors, inner, Line::make_envelope_errors) &&
               copy(args[emit_json_arg::warnings], warnings, inner, Line::make_envelope_warnings);
    }

    EnvelopeValues values() const { return {version.get(), ok, data, errors.get(), warnings.get()}; }

    // The dict itself, built as make_envelope builds it; false with the error
    // set (out of memory).
    bool build() {
        dict = Ref::steal(PyDict_New());
        for (Ref* list : {&errors, &warnings}) {
            if (dict && !*list) {
                *list = Ref::steal(PyList_New(0));
            }
        }
        if (!dict || !errors || !warnings || PyDict_SetItem(dict.get(), names::schema_version, version.get()) < 0 ||
            PyDict_SetItem(dict.get(), names::ok, ok) < 0 || PyDict_SetItem(dict.get(), names::data, data) < 0 ||
            PyDict_SetItem(dict.get(), names::errors, errors.get()) < 0 ||
            PyDict_SetItem(dict.get(), names::warnings, warnings.get()) < 0) {
            dict = Ref{};
            return false;
        }
        return true;
    }

private:
    static bool copy(PyObject* value, Ref& list, const Here& inner, Line line) {
        bool empty = value == Py_None || (PyList_CheckExact(value) ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value)) == 0;
        if (empty) {
            return true;
        }
        list = list_from(value);
        if (!list) {
            (void)inner.fail(line);
            return false;
        }
        return true;
    }
};

PyObject* emit_json_body(const Here& here, PyObject* const* args) {
    PyObject* indent = args[emit_json_arg::indent];

    Ref make = lookup_global(here.globals, names::make_envelope);
    if (!make) {
        return here.fail(Line::emit_json_envelope);
    }
    Envelope envelope;
    if (is_function_for(make.get(), make_envelope_signature) && runs_no_code(args[emit_json_arg::errors]) &&
        runs_no_code(args[emit_json_arg::warnings])) {
        if (!envelope.take(here, args)) {
            return here.fail(Line::emit_json_envelope);
        }
    } else {
        envelope.dict = Ref::steal(PyObject_Vectorcall(make.get(), &args[emit_json_arg::data], 1, names::kw_ok_errors_warnings));
        if (!envelope.dict) {
            return here.fail(Line::emit_json_envelope);
        }
    }
    Ref accessor = import_from(here.globals, names::sdk_cli_public_output, names::from_unfiltered_stdout);
    if (!accessor) {
        return here.fail(Line::emit_json_import);
    }
    Ref stream = Ref::steal(PyObject_CallNoArgs(accessor.get()));
    if (!stream) {
        return here.fail(Line::emit_json_stream);
    }

    Ref json = lookup_global(here.globals, names::_json);
    Ref dumps = json ? Ref::steal(PyObject_GetAttr(json.get(), names::dumps)) : Ref{};
    if (!dumps) {
        return here.fail(Line::emit_json_write);
    }
    // The document with its line feed: from the native encoder when it can
    // promise dumps' exact text, else dumps(envelope, indent=indent,
    // default=str) + "\n".
    Encoded encoded{Encoding::declined, {}};
    if (json_is_standard(json.get(), dumps.get())) {
        encoded = envelope.dict ? encode_document(envelope.dict.get(), indent) : encode_envelope(envelope.values(), indent);
    }
    if (encoded.outcome == Encoding::failed) {
        return here.fail(Line::emit_json_write);
    }
    Ref document = std::move(encoded.text);
    if (encoded.outcome == Encoding::declined) {
        if (!envelope.dict && !envelope.build()) {
            return here.fail(Line::emit_json_write);
        }
        PyObject* dumps_args[] = {envelope.dict.get(), indent, reinterpret_cast<PyObject*>(&PyUnicode_Type)};
        Ref text = Ref::steal(PyObject_Vectorcall(dumps.get(), dumps_args, 1, names::kw_indent_default));
        if (!text || !(document = Ref::steal(PyNumber_Add(text.get(), names::newline)))) {
            return here.fail(Line::emit_json_write);
        }
    }
    if (!Ref::steal(PyObject_CallMethodOneArg(stream.get(), names::write, document.get()))) {
        return here.fail(Line::emit_json_write);
    }
    if (!Ref::steal(PyObject_CallMethodNoArgs(stream.get(), names::flush))) {
        return here.fail(Line::emit_json_flush);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// is_envelope

enum class Presence { all_present, one_missing, error };

// `k in obj` for every k of `keys`, in their order, stopping at the first
// missing one. A StopIteration from a membership test ends as the
// RuntimeError that a generator would turn it into.
Presence keys_present(PyObject* obj, PyObject* keys) {
    // An exact dict's membership is its own; PySequence_Contains would reach
    // the same function through the type's slot.
    bool exact = PyDict_CheckExact(obj);
    auto test = [obj, exact](PyObject* key) {
        int found = exact ? PyDict_Contains(obj, key) : PySequence_Contains(obj, key);
        if (found < 0 && PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject* stop = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
            PyObject* error = PyErr_GetRaisedException();
            PyException_SetCause(error, Py_NewRef(stop));
            PyException_SetContext(error, stop);
            PyErr_SetRaisedException(error);
        }
        return found;
    };
    if (PyTuple_CheckExact(keys)) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(keys); i < n; ++i) {
            int found = test(PyTuple_GET_ITEM(keys, i));
            if (found <= 0) {
                return found < 0 ? Presence::error : Presence::one_missing;
            }
        }
        return Presence::all_present;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(keys));
    if (!iterator) {
        return Presence::error;
    }
    while (Ref key = Ref::steal(PyIter_Next(iterator.get()))) {
        int found = test(key.get());
        if (found <= 0) {
            return found < 0 ? Presence::error : Presence::one_missing;
        }
    }
    return PyErr_Occurred() ? Presence::error : Presence::all_present;
}

constexpr int envelope_key_count = 5;

// The envelope's own keys, borrowed from the tuple made at load, in
// ENVELOPE_KEYS order.
PyObject* const* envelope_keys() { return &PyTuple_GET_ITEM(names::envelope_keys.get(), 0); }

// The value tests, in the order that they are made, each on the key at
// `index` of the envelope's keys.
using TypeTest = bool (*)(PyObject*);
constexpr struct {
    int index;
    TypeTest accepts;
} value_rules[] = {
    {0, [](PyObject* v) { return PyLong_Check(v) != 0; }},  // schema_version
    {1, [](PyObject* v) { return PyBool_Check(v) != 0; }},  // ok; bool cannot be subclassed
    {3, [](PyObject* v) { return PyList_Check(v) != 0; }},  // errors
    {4, [](PyObject* v) { return PyList_Check(v) != 0; }},  // warnings
};
constexpr Py_ssize_t scan_limit = 8;

enum class Plain { read, not_plain, error };

// Reading an exact dict whose keys are all exact str runs no code of the
// caller's (no __eq__, no __hash__), so nothing can change the dict between
// reads: one read of each key answers its membership test and its item read
// alike, in any order. When every key is interned too, equal keys are the
// same object, and a scan of the entries finds ours without hashing. Fills
// `values` (borrowed; null for a missing key) in ENVELOPE_KEYS order.
Plain read_plain(PyObject* dict, PyObject* (&values)[envelope_key_count]) {
    if (PyDict_GET_SIZE(dict) > scan_limit) {
        return Plain::not_plain;
    }
    PyObject* const* wanted = envelope_keys();
    bool all_interned = true;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    for (int entry = 0; PyDict_Next(dict, &position, &key, &value); ++entry) {
        if (!PyUnicode_CheckExact(key)) {
            return Plain::not_plain;
        }
        all_interned = all_interned && PyUnicode_CHECK_INTERNED(key);
        // A made envelope holds its keys in ENVELOPE_KEYS order.
        if (entry < envelope_key_count && key == wanted[entry]) {
            values[entry] = value;
            continue;
        }
        for (int i = 0; i < envelope_key_count; ++i) {
            if (key == wanted[i]) {
                values[i] = value;
            }
        }
    }
    for (int i = 0; i < envelope_key_count && !all_interned; ++i) {
        if (values[i] == nullptr) {
            values[i] = PyDict_GetItemWithError(dict, wanted[i]);
            if (values[i] == nullptr && PyErr_Occurred()) {
                return Plain::error;
            }
        }
    }
    return Plain::read;
}

PyObject* is_envelope_body(const Here& here, PyObject* const* args) {
    PyObject* obj = args[is_envelope_arg::obj];
    if (!PyDict_Check(obj)) {
        Py_RETURN_FALSE;
    }
    // Every failure past the container test is reported at the def line.
    Ref keys = lookup_global(here.globals, names::ENVELOPE_KEYS);
    if (!keys) {
        return here.fail(Line::is_envelope);
    }
    if (keys.get() == names::envelope_keys && PyDict_CheckExact(obj)) {
        PyObject* values[envelope_key_count] = {};
        switch (read_plain(obj, values)) {
            case Plain::error:
                return here.fail(Line::is_envelope);
            case Plain::not_plain:
                break;
            case Plain::read:
                for (PyObject* value : values) {
                    if (value == nullptr) {
                        Py_RETURN_FALSE;
                    }
                }
                for (const auto& rule : value_rules) {
                    if (!rule.accepts(values[rule.index])) {
                        Py_RETURN_FALSE;
                    }
                }
                Py_RETURN_TRUE;
        }
    }
    switch (keys_present(obj, keys.get())) {
        case Presence::error:
            return here.fail(Line::is_envelope);
        case Presence::one_missing:
            Py_RETURN_FALSE;
        case Presence::all_present:
            break;
    }
    bool exact = PyDict_CheckExact(obj);
    for (const auto& rule : value_rules) {
        // obj[key]; an exact dict answers it without a new reference.
        PyObject* key = envelope_keys()[rule.index];
        Ref owned;
        PyObject* value;
        if (exact) {
            value = PyDict_GetItemWithError(obj, key);
            if (value == nullptr && !PyErr_Occurred()) {
                PyErr_SetObject(PyExc_KeyError, key);
            }
        } else {
            owned = Ref::steal(PyObject_GetItem(obj, key));
            value = owned.get();
        }
        if (value == nullptr) {
            return here.fail(Line::is_envelope);
        }
        if (!rule.accepts(value)) {
            Py_RETURN_FALSE;
        }
    }
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------
// Signatures

constexpr Parameter make_envelope_parameters[] = {
    {&names::data, nullptr, "Any"},
    {&names::ok, &default_true, "bool"},
    {&names::errors, &default_none, "list[str] | None"},
    {&names::warnings, &default_none, "list[str] | None"},
};
static_assert(std::size(make_envelope_parameters) == make_envelope_arg::count);

constexpr Parameter emit_json_parameters[] = {
    {&names::data, nullptr, "Any"},
    {&names::ok, &default_true, "bool"},
    {&names::errors, &default_none, "list[str] | None"},
    {&names::warnings, &default_none, "list[str] | None"},
    {&names::indent, &names::two, "int | None"},
};
static_assert(std::size(emit_json_parameters) == emit_json_arg::count);

constexpr Parameter is_envelope_parameters[] = {
    {&names::obj, nullptr, "Any"},
};
static_assert(std::size(is_envelope_parameters) == is_envelope_arg::count);

}  // namespace

const Signature make_envelope_signature = {
    "sdk.cli.output.make_envelope",
    Line::make_envelope,
    R"(make_envelope(data: Any, *, ok: bool = True, errors: list[str] | None = None, warnings: list[str] | None = None) -> dict[str, Any]

Wrap *data* in the standard agent-consumable envelope.

Returns the dict only; it does not serialise or print.  Use
:func:`emit_json` to write it to stdout.)",
    make_envelope_body,
    make_envelope_parameters,
    "dict[str, Any]",
};

const Signature emit_json_signature = {
    "sdk.cli.output.emit_json",
    Line::emit_json,
    R"(emit_json(data: Any, *, ok: bool = True, errors: list[str] | None = None, warnings: list[str] | None = None, indent: int | None = 2) -> None

Serialise *data* in the standard envelope and write it to stdout.

``indent=2`` (default) keeps piped output human-legible; pass
``indent=None`` for compact single-line output.  Non-JSON-native
values (``Path``, etc.) are stringified via ``default=str`` rather
than raising — matching the CLI's encoding-hardening posture.  Never
calls ``sys.exit``: the command owns its exit code.)",
    emit_json_body,
    emit_json_parameters,
    "None",
};

const Signature is_envelope_signature = {
    "sdk.cli.output.is_envelope",
    Line::is_envelope,
    R"(is_envelope(obj: Any) -> bool

Return True if *obj* is a well-formed output envelope.

Used by the contract guard test and available to consumers that want
to validate a command's ``--json`` output before trusting it.)",
    is_envelope_body,
    is_envelope_parameters,
    "bool",
};
