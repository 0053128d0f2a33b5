// emit_json's native encoder: the exact text of json.dumps(obj, indent=indent,
// default=str), plus the line feed, for documents of exact built-in types.
#pragma once

#include "ref.hpp"

// At load, with the module bound as `_json`: remembers the standard json
// module's machinery and watches the namespaces it lives in. Never fails;
// when the module is not the standard one, the encoder always declines.
void remember_standard_json(PyObject* json);

enum class Encoding {
    done,      // `text` holds the document: the text of dumps and "\n"
    declined,  // dumps must produce it; no error is set
    failed,    // out of memory; MemoryError is set
};

// Declines when the json module is not as it was at load, when the indent is
// not one the encoder knows, or when the document holds anything but exact
// dict, list, tuple, str, int, float, bool and None (or nests too deep, or
// meets an int too large for its text). No user code runs inside.
Encoding encode_document(PyObject* json, PyObject* dumps, PyObject* document, PyObject* indent, Ref& text);
