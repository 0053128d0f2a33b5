// The type of the module's five public functions: objects that look and bind
// like the interpreter's plain functions, with a fixed signature and a body
// written in C++.
#pragma once

#include <cstring>
#include <span>

#include "ref.hpp"
#include "traceback.hpp"

// A function's body, run once the call's arguments are bound. `args` holds the
// parameters in signature order, borrowed (an enum beside each signature
// names the positions); `here` names the function for its traceback entries
// and holds the namespace it resolves names in. Returns a new reference, or
// null with the error set and the traceback entry added.
using Body = PyObject* (*)(const Here& here, PyObject* const* args);

struct Parameter {
    const Kept* name;      // an interned name, made at load
    const Kept* fallback;  // the default that calls use; null when required
    const char* annotation;
};

inline constexpr char module_prefix[] = "sdk.cli.output.";

// Everything fixed about one public function. The first parameter is
// positional-or-keyword; the others are keyword-only.
struct Signature {
    const char* qualified_name;  // "sdk.cli.output.<name>": its traceback entries' function
    Line line;                   // the def line: binding errors, __code__'s first line
    const char* doc;
    Body body;
    std::span<const Parameter> parameters;
    const char* return_annotation;

    // The name is the qualified name without the module's prefix.
    [[nodiscard]] const char* name() const { return qualified_name + std::strlen(module_prefix); }
    [[nodiscard]] int count() const { return static_cast<int>(parameters.size()); }
};

inline constexpr int max_parameters = 5;

// Defaults that Parameter::fallback can point at, held once the type exists.
extern Kept default_true;
extern Kept default_none;

// Creates the function type once per process: 0, or -1 with the error set.
int create_function_type();

// PyType_FromSpec, with exhausted memory always reported as MemoryError.
Ref new_heap_type(PyType_Spec& spec);

// A new function object for `signature` whose globals are `globals`.
Ref new_function(const Signature& signature, PyObject* globals);

// Whether `object` is one of this module's function objects, made for
// `signature`.
bool is_function_for(PyObject* object, const Signature& signature);
