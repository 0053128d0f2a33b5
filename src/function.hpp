// The type of the module's five public functions: objects that look and bind
// like the interpreter's plain functions, with a fixed signature and a body
// written in C++.
#pragma once

#include "ref.hpp"

// A function's body, run once the call's arguments are bound. `args` holds the
// parameters in signature order, borrowed. Returns a new reference, or null
// with the error set and the traceback entry added.
using Body = PyObject* (*)(PyObject* globals, PyObject* const* args);

inline constexpr int max_parameters = 5;

struct Parameter {
    PyObject* const* name;      // an interned name, made at load
    PyObject* const* fallback;  // the default that calls use; null when required
    const char* annotation;
};

// Everything fixed about one public function. The first parameter is
// positional-or-keyword; the others are keyword-only.
struct Signature {
    const char* name;
    const char* traceback_name;  // "sdk.cli.output.<name>"
    int line;                    // where binding errors are reported; __code__'s first line
    const char* doc;
    Body body;
    int count;
    Parameter parameters[max_parameters];
    const char* return_annotation;
};

// Defaults that Parameter::fallback can point at.
extern PyObject* const default_true;
extern PyObject* const default_none;

// Creates the function type once per process: 0, or -1 with the error set.
int create_function_type();

// A new function object for `signature` whose globals are `globals`.
Ref new_function(const Signature& signature, PyObject* globals);
