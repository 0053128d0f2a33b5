// The guard of emit_json's native encoder: is the json machinery the standard
// library's, as it was at load?
//
// With default=str, dumps(obj, indent=..., default=str) runs, in
// json/__init__.py and json/encoder.py:
//   dumps          reads JSONEncoder from json's namespace, and the keyword
//                  defaults of the options emit_json leaves alone, which can
//                  change in place;
//   JSONEncoder    instantiated and used through its class dict and MRO
//                  (__init__, encode, iterencode, the separators, and any
//                  descriptor or __getattribute__ added to it);
//   encode, iterencode, _make_iterencode
//                  read encode_basestring_ascii, INFINITY, c_make_encoder,
//                  _make_iterencode from json.encoder's namespace, and
//                  isinstance, str, list, tuple and float from the builtins
//                  (so these must not be shadowed in json.encoder);
//   c_make_encoder the C encoder class, used through its own class dict.
// A function's behaviour also rests on its code, defaults, keyword defaults
// and vectorcall entry, all of which can be replaced.
//
// record_standard_json checks at load that all this is the standard
// library's and records it; json_is_standard compares it again on every
// call. Nothing here rests on a watcher that other code could remove: the
// namespaces are read anew (an entry each), a function's parts compared by
// identity, and a class by its version tag, which the interpreter changes
// on any change to the class or its bases and never reuses. Only when a tag
// is new are the class's dict and MRO compared with the copies made at load.
// In the interpreter the module was built for, a namespace's dict has such a
// tag too (dict_tag), and an entry is read again only when its dict's tag is
// new. Reading an entry may compare keys, and a key's __eq__ may change what
// was checked before it: after any such read, every tag is compared again.
#include "json_guard.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "ref.hpp"

namespace {

// PEP 699 left a dict's ma_version_tag to the interpreter from 3.12 on, so it
// is read only in the one it was built for, 3.12, whose dicts take a new tag
// on every change (from a count that never goes back; the low eight bits
// are the watchers', and change when one is added or removed). A tag that
// is the same as when a dict was last checked shows that nothing in the dict
// changed since.
#if (PY_VERSION_HEX >> 16) == 0x030C
#define SDK_DICT_TAGS 1
#endif

#ifdef SDK_DICT_TAGS
const bool dict_tags = (Py_Version >> 16) == (PY_VERSION_HEX >> 16);

std::uint64_t dict_tag(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}
#else
constexpr bool dict_tags = false;

std::uint64_t dict_tag(PyObject*) { return 0; }
#endif

// A name that dumps reads from a namespace while it runs, and the value it
// must find there; an empty value means the name must be absent, so that the
// read goes on to the builtins.
struct Binding {
    Kept dict;
    Kept name;
    Kept value;
    // Where the entry was last seen: PyDict_Next from here yields it while
    // the dict has not been rebuilt, a check that hashes and compares nothing.
    Kept key;  // the dict's own key object
    Py_ssize_t position = -1;
    // The dict's tag when the entry was last found as recorded.
    bool tagged = false;
    std::uint64_t tag = 0;
};

// A Python function that dumps calls, and what decides what calling it does.
struct Function {
    Kept function;
    Kept code;
    Kept defaults;
    Kept kwdefaults;
    vectorcallfunc vectorcall = nullptr;
};

// A class that dumps instantiates and uses.
struct Class {
    Kept type;
    Kept dict;  // a copy of the class's dict
    Kept mro;
    unsigned int tag = 0;  // 0: not seen with a tag since recorded
};

struct Record {
    Kept json;  // empty: nothing recorded, no native encoding
    Kept dumps;
    Binding bindings[24];
    int binding_count = 0;
    Function functions[5];
    int function_count = 0;
    Class classes[2];
    int class_count = 0;
};

Record record;

void forget_record() {
    record.json.clear();
    record.dumps.clear();
    for (int i = 0; i < record.binding_count; ++i) {
        record.bindings[i].dict.clear();
        record.bindings[i].name.clear();
        record.bindings[i].value.clear();
    }
    for (int i = 0; i < record.function_count; ++i) {
        record.functions[i].function.clear();
        record.functions[i].code.clear();
        record.functions[i].defaults.clear();
        record.functions[i].kwdefaults.clear();
    }
    for (int i = 0; i < record.class_count; ++i) {
        record.classes[i].type.clear();
        record.classes[i].dict.clear();
        record.classes[i].mro.clear();
    }
    for (Binding& b : record.bindings) {
        b.tagged = false;
    }
    record.binding_count = record.function_count = record.class_count = 0;
}

// Whether two dicts hold the same keys and values, as the same objects, in
// the same order. Runs no code: nothing is hashed or compared by value.
bool same_items(PyObject* dict, PyObject* copy) {
    if (PyDict_Size(dict) != PyDict_Size(copy)) {
        return false;
    }
    Py_ssize_t at = 0, copy_at = 0;
    PyObject *key, *value, *copy_key, *copy_value;
    while (PyDict_Next(dict, &at, &key, &value)) {
        if (!PyDict_Next(copy, &copy_at, &copy_key, &copy_value) || key != copy_key || value != copy_value) {
            return false;
        }
    }
    return true;
}

bool same_tuple(PyObject* tuple, PyObject* copy) {
    if (tuple == nullptr || !PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != PyTuple_GET_SIZE(copy)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(copy); ++i) {
        if (PyTuple_GET_ITEM(tuple, i) != PyTuple_GET_ITEM(copy, i)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Recording, at load

// Notes where the entry of `name` now is in `binding`'s dict.
void find_position(Binding& b) {
    b.position = -1;
    Py_ssize_t position = 0;
    Py_ssize_t before = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(b.dict, &position, &key, &value)) {
        if (key == b.name.get()) {
            b.key.hold(key);
            b.position = before;
            return;
        }
        before = position;
    }
}

// `key` of `dict`, recorded as what dumps must find there (borrowed; null
// when absent or when the record is full).
PyObject* bind(PyObject* dict, const char* key) {
    if (record.binding_count == static_cast<int>(std::size(record.bindings))) {
        return nullptr;
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(key));
    PyObject* value = name ? PyDict_GetItemWithError(dict, name.get()) : nullptr;
    if (value == nullptr) {
        return nullptr;
    }
    Binding& binding = record.bindings[record.binding_count++];
    binding.dict.hold(dict);
    binding.name.hold(std::move(name));
    binding.value.hold(value);
    find_position(binding);
    return value;
}

// Records that `dict` must not hold `key`.
bool bind_absent(PyObject* dict, const char* key) {
    if (record.binding_count == static_cast<int>(std::size(record.bindings))) {
        return false;
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(key));
    if (!name || PyDict_GetItemWithError(dict, name.get()) != nullptr || PyErr_Occurred()) {
        return false;
    }
    Binding& binding = record.bindings[record.binding_count++];
    binding.dict.hold(dict);
    binding.name.hold(std::move(name));
    return true;
}

bool named(PyObject* object, const char* attribute, const char* expected) {
    Ref name = Ref::steal(PyObject_GetAttrString(object, attribute));
    return name && PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), expected) == 0;
}

// A plain Python function named `name` defined in the namespace `globals`.
bool record_function(PyObject* function, PyObject* globals, const char* name) {
    if (function == nullptr || !PyFunction_Check(function) || PyFunction_GetGlobals(function) != globals ||
        !named(PyFunction_GetCode(function), "co_name", name) ||
        record.function_count == static_cast<int>(std::size(record.functions))) {
        return false;
    }
    Function& f = record.functions[record.function_count++];
    f.function.hold(function);
    f.code.hold(PyFunction_GetCode(function));
    f.defaults.hold(PyFunction_GetDefaults(function));
    f.kwdefaults.hold(PyFunction_GetKwDefaults(function));
    f.vectorcall = PyVectorcall_Function(function);
    return true;
}

// A class made by `type` whose bases are just object, or `bases` and object.
bool record_class(PyObject* object) {
    if (object == nullptr || Py_TYPE(object) != &PyType_Type ||
        record.class_count == static_cast<int>(std::size(record.classes))) {
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(object);
    Ref dict = Ref::steal(PyType_GetDict(type));
    Ref dict_copy = dict ? Ref::steal(PyDict_Copy(dict.get())) : Ref{};
    Ref mro_copy = type->tp_mro != nullptr ? Ref::steal(PyTuple_GetSlice(type->tp_mro, 0, PY_SSIZE_T_MAX)) : Ref{};
    if (!dict_copy || !mro_copy || PyTuple_GET_SIZE(mro_copy.get()) != 2 ||
        PyTuple_GET_ITEM(mro_copy.get(), 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        return false;
    }
    Class& c = record.classes[record.class_count++];
    c.type.hold(object);
    c.dict.hold(std::move(dict_copy));
    c.mro.hold(std::move(mro_copy));
    c.tag = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
    return true;
}

bool is_builtin_named(PyObject* object, const char* name) {
    return object != nullptr && PyCFunction_Check(object) &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(object)->m_ml->ml_name, name) == 0;
}

bool is_ascii_text(PyObject* object, const char* text) {
    return object != nullptr && PyUnicode_CheckExact(object) && PyUnicode_CompareWithASCIIString(object, text) == 0;
}

// What dumps(obj, indent=..., default=str) relies on, checked to be the
// standard library's and recorded. False, with or without an error set, when
// it is not.
bool record_json(PyObject* json) {
    if (!PyModule_Check(json)) {
        return false;
    }
    PyObject* json_dict = PyModule_GetDict(json);
    PyObject* dumps = PyDict_GetItemString(json_dict, "dumps");
    if (!record_function(dumps, json_dict, "dumps") || PyFunction_GetDefaults(dumps) != nullptr) {
        return false;
    }
    // Every option at its documented default. Those that emit_json passes
    // (indent, default) must have one too, but their values are not read.
    PyObject* kwdefaults = PyFunction_GetKwDefaults(dumps);
    const struct {
        const char* name;
        PyObject* value;
        bool read;
    } options[] = {{"skipkeys", Py_False, true},  {"ensure_ascii", Py_True, true}, {"check_circular", Py_True, true},
                   {"allow_nan", Py_True, true},  {"cls", Py_None, true},          {"indent", Py_None, false},
                   {"separators", Py_None, true}, {"default", Py_None, false},     {"sort_keys", Py_False, true}};
    if (kwdefaults == nullptr || !PyDict_CheckExact(kwdefaults) ||
        PyDict_Size(kwdefaults) != static_cast<Py_ssize_t>(std::size(options))) {
        return false;
    }
    for (const auto& option : options) {
        PyObject* value = option.read ? bind(kwdefaults, option.name) : PyDict_GetItemString(kwdefaults, option.name);
        if (value != option.value) {
            return false;
        }
    }

    // JSONEncoder: its methods, all defined in json.encoder, and separators.
    PyObject* encoder_class = bind(json_dict, "JSONEncoder");
    if (!record_class(encoder_class)) {
        return false;
    }
    Ref class_dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(encoder_class)));
    PyObject* encode = class_dict ? PyDict_GetItemString(class_dict.get(), "encode") : nullptr;
    PyObject* encoder_globals = encode != nullptr && PyFunction_Check(encode) ? PyFunction_GetGlobals(encode) : nullptr;
    if (encoder_globals == nullptr || !is_ascii_text(PyDict_GetItemString(encoder_globals, "__name__"), "json.encoder") ||
        !record_function(encode, encoder_globals, "encode") ||
        !record_function(PyDict_GetItemString(class_dict.get(), "__init__"), encoder_globals, "__init__") ||
        !record_function(PyDict_GetItemString(class_dict.get(), "iterencode"), encoder_globals, "iterencode") ||
        !is_ascii_text(PyDict_GetItemString(class_dict.get(), "item_separator"), ", ") ||
        !is_ascii_text(PyDict_GetItemString(class_dict.get(), "key_separator"), ": ")) {
        return false;
    }

    // json.encoder's names that encode and iterencode read.
    PyObject* infinity = bind(encoder_globals, "INFINITY");
    PyObject* ascii = bind(encoder_globals, "encode_basestring_ascii");
    PyObject* c_make_encoder = bind(encoder_globals, "c_make_encoder");
    if (infinity == nullptr || !PyFloat_CheckExact(infinity) || !std::isinf(PyFloat_AS_DOUBLE(infinity)) ||
        PyFloat_AS_DOUBLE(infinity) < 0 ||
        !record_function(bind(encoder_globals, "_make_iterencode"), encoder_globals, "_make_iterencode") ||
        c_make_encoder == nullptr || ascii == nullptr ||
        !(is_builtin_named(ascii, "encode_basestring_ascii") ||
          (PyFunction_Check(ascii) && PyFunction_GetGlobals(ascii) == encoder_globals))) {
        return false;
    }
    if (c_make_encoder != Py_None && !(named(c_make_encoder, "__qualname__", "Encoder") &&
                                       named(c_make_encoder, "__module__", "_json") && record_class(c_make_encoder))) {
        return false;
    }

    // The builtins they use, neither shadowed in json.encoder nor replaced.
    Ref builtins = Ref::steal(PyObject_GetAttrString(encode, "__builtins__"));
    if (!builtins || !PyDict_Check(builtins.get())) {
        return false;
    }
    const struct {
        const char* name;
        PyObject* value;  // null: the builtin function of that name
    } used[] = {{"str", reinterpret_cast<PyObject*>(&PyUnicode_Type)},
                {"list", reinterpret_cast<PyObject*>(&PyList_Type)},
                {"tuple", reinterpret_cast<PyObject*>(&PyTuple_Type)},
                {"float", reinterpret_cast<PyObject*>(&PyFloat_Type)},
                {"isinstance", nullptr}};
    for (const auto& name : used) {
        PyObject* found = bind(builtins.get(), name.name);
        bool original = name.value != nullptr ? found == name.value : is_builtin_named(found, name.name);
        if (!original || !bind_absent(encoder_globals, name.name)) {
            return false;
        }
    }
    record.json.hold(json);
    record.dumps.hold(dumps);
    return true;
}

// ---------------------------------------------------------------------------
// Checking, on every call

bool unchanged(const Function& f) {
    PyObject* function = f.function.get();
    return PyFunction_GetCode(function) == f.code.get() && PyFunction_GetDefaults(function) == f.defaults.get() &&
           PyFunction_GetKwDefaults(function) == f.kwdefaults.get() && PyVectorcall_Function(function) == f.vectorcall;
}

bool unchanged(Class& c) {
    auto* type = reinterpret_cast<PyTypeObject*>(c.type.get());
    if (c.tag != 0 && type->tp_version_tag == c.tag) {
        return true;
    }
    // Changed since last seen, perhaps and back again: compare in full.
    Ref dict = Ref::steal(PyType_GetDict(type));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    if (!same_items(dict.get(), c.dict.get()) || !same_tuple(type->tp_mro, c.mro.get())) {
        return false;
    }
    c.tag = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
    return true;
}

// Whether the entry is as recorded; `compared` is set when finding that out
// compared keys, which may have run code.
bool unchanged(Binding& b, bool* compared) {
    if (!b.value) {
        *compared = true;
        int found = PyDict_Contains(b.dict, b.name);
        if (found < 0) {
            PyErr_Clear();
        }
        return found == 0;
    }
    Py_ssize_t position = b.position;
    PyObject* key;
    PyObject* value;
    if (position >= 0 && PyDict_Next(b.dict, &position, &key, &value) && key == b.key.get()) {
        return value == b.value.get();
    }
    // Moved (the dict was rebuilt) or keyed by another equal str: a lookup.
    *compared = true;
    value = PyDict_GetItemWithError(b.dict, b.name);
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (value != b.value.get()) {
        return false;
    }
    find_position(b);
    return true;
}

}  // namespace

void record_standard_json(PyObject* json) {
    forget_record();
    if (!record_json(json)) {
        // Not the standard module, or no memory to record it: no fast path.
        PyErr_Clear();
        forget_record();
    }
}

bool json_is_standard(PyObject* json, PyObject* dumps) {
    if (!record.json || json != record.json.get() || dumps != record.dumps.get()) {
        return false;
    }
    for (int i = 0; i < record.function_count; ++i) {
        if (!unchanged(record.functions[i])) {
            return false;
        }
    }
    for (int i = 0; i < record.class_count; ++i) {
        if (Py_TYPE(record.classes[i].type.get()) != &PyType_Type || !unchanged(record.classes[i])) {
            return false;
        }
    }
    bool compared = false;
    for (int i = 0; i < record.binding_count; ++i) {
        Binding& b = record.bindings[i];
        if (dict_tags && b.tagged && dict_tag(b.dict) == b.tag) {
            continue;
        }
        // The tag before the check: a change the check itself makes is new.
        // Read only where it means that; elsewhere the field is not ours.
        std::uint64_t tag = dict_tags ? dict_tag(b.dict) : 0;
        if (!unchanged(b, &compared)) {
            return false;
        }
        b.tagged = dict_tags;
        b.tag = tag;
    }
    if (!dict_tags || !compared) {
        return true;
    }
    // Keys were compared: what was checked before must be as it was found.
    for (int i = 0; i < record.function_count; ++i) {
        if (!unchanged(record.functions[i])) {
            return false;
        }
    }
    for (int i = 0; i < record.class_count; ++i) {
        const Class& c = record.classes[i];
        if (reinterpret_cast<PyTypeObject*>(c.type.get())->tp_version_tag != c.tag || c.tag == 0) {
            return false;
        }
    }
    for (int i = 0; i < record.binding_count; ++i) {
        if (dict_tag(record.bindings[i].dict) != record.bindings[i].tag) {
            return false;
        }
    }
    return true;
}
