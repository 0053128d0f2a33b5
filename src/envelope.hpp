// The envelope functions: build, emit and recognise the five-key envelope.
#pragma once

#include "function.hpp"

extern const Signature make_envelope_signature;
extern const Signature emit_json_signature;
extern const Signature is_envelope_signature;
