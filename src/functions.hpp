// The five public functions, as the module body binds them, and what they
// need made at load.
#pragma once

#include "function.hpp"

extern const Signature make_envelope_signature;     // envelope.cpp
extern const Signature emit_json_signature;         // envelope.cpp
extern const Signature is_envelope_signature;       // envelope.cpp
extern const Signature agent_mode_enabled_signature;  // context.cpp
extern const Signature divert_console_to_stderr_signature;  // console.cpp

// The one parameter of agent_mode_enabled and divert_console_to_stderr.
extern const Parameter ctx_parameter[1];

// Creates the type of divert_console_to_stderr's restore callables once per
// process: 0, or -1 with the error set.
int create_restore_type();
