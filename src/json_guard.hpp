// Whether the json machinery that emit_json finds is the standard library's,
// as it was at load: the condition for writing dumps' text natively.
#pragma once

#include <Python.h>

// At load, with the module bound as `_json`: records what dumps(obj,
// indent=..., default=str) consults when it runs. Never fails; when the
// module is not the standard one, nothing is recorded and
// json_is_standard() is always false.
void record_standard_json(PyObject* json);

// Whether `json` and its `dumps` are the recorded ones and everything dumps
// consults still holds what it held at load. Checked in full on every call;
// runs no code of the caller's and leaves no error set.
bool json_is_standard(PyObject* json, PyObject* dumps);
