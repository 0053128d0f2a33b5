// Agent-mode console control: reading the agent-mode request from the click
// context chain, and diverting the shared console to standard error.
#pragma once

#include "function.hpp"

extern const Signature agent_mode_enabled_signature;
extern const Signature divert_console_to_stderr_signature;

// Creates the type of the restore callables once per process: 0, or -1 with
// the error set.
int create_restore_type();
