// Strings, numbers and tuples that the module uses on every call, made once
// per process by the first execution of the module and kept until exit.
#pragma once

#include "ref.hpp"

// name in C++, text
#define SDK_NAMES(X)                                                       \
    /* envelope keys and parameters */                                     \
    X(schema_version, "schema_version")                                    \
    X(ok, "ok")                                                            \
    X(data, "data")                                                        \
    X(errors, "errors")                                                    \
    X(warnings, "warnings")                                                \
    X(indent, "indent")                                                    \
    X(ctx, "ctx")                                                          \
    X(obj, "obj")                                                          \
    X(name, "name")                                                        \
    /* module-level names */                                               \
    X(SCHEMA_VERSION, "SCHEMA_VERSION")                                    \
    X(ENVELOPE_KEYS, "ENVELOPE_KEYS")                                      \
    X(make_envelope, "make_envelope")                                      \
    X(_json, "_json")                                                      \
    X(sys, "sys")                                                          \
    X(click, "click")                                                      \
    X(Any, "Any")                                                          \
    X(__test__, "__test__")                                                \
    X(__builtins__, "__builtins__")                                        \
    X(__name__, "__name__")                                                \
    X(__path__, "__path__")                                                \
    X(__getattr__, "__getattr__")                                          \
    /* modules */                                                          \
    X(json, "json")                                                        \
    X(typing, "typing")                                                    \
    X(sdk_cli_output, "sdk.cli.output")                                    \
    X(sdk_cli_public_output, "sdk.cli.public_output")                      \
    X(sdk_cli_console, "sdk.cli.console")                                  \
    /* attributes and keywords used at call time */                        \
    X(dumps, "dumps")                                                      \
    X(default_, "default")                                                 \
    X(write, "write")                                                      \
    X(flush, "flush")                                                      \
    X(unfiltered_stdout, "unfiltered_stdout")                              \
    X(console, "console")                                                  \
    X(_file, "_file")                                                      \
    X(file, "file")                                                        \
    X(stderr_, "stderr")                                                   \
    X(get_current_context, "get_current_context")                          \
    X(silent, "silent")                                                    \
    X(parent, "parent")                                                    \
    X(get, "get")                                                          \
    X(AGENT_MODE, "AGENT_MODE")                                            \
    X(call_on_close, "call_on_close")                                      \
    X(newline, "\n")

namespace names {

#define SDK_DECLARE_NAME(name, text) extern Kept name;
SDK_NAMES(SDK_DECLARE_NAME)
#undef SDK_DECLARE_NAME

extern Kept one;                     // SCHEMA_VERSION
extern Kept two;                     // emit_json's indent
extern Kept envelope_keys;           // ENVELOPE_KEYS
extern Kept kw_ok_errors_warnings;   // keywords of emit_json's make_envelope call
extern Kept kw_indent_default;       // keywords of the dumps call
extern Kept kw_silent;               // keyword of get_current_context
extern Kept from_unfiltered_stdout;  // from-lists of the call-time imports
extern Kept from_console;
extern Kept from_any;

// Strings and numbers. Idempotent; 0, or -1 with the error set.
int create_strings();
// The tuples built from them. Idempotent; 0, or -1 with the error set.
int create_tuples();

}  // namespace names
