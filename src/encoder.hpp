// emit_json's native encoder: the exact text of json.dumps(obj, indent=indent,
// default=str), plus the line feed, for documents of exact built-in types.
#pragma once

#include "ref.hpp"

enum class Encoding {
    done,      // `text` holds the document: the text of dumps and "\n"
    declined,  // dumps must produce it; no error is set
    failed,    // out of memory; MemoryError is set
};

// To be called only where json_is_standard() holds. Declines when the indent
// is not one the encoder knows, or when the document holds anything but
// exact dict, list, tuple, str, int, float, bool and None (or nests deeper
// than dumps could, or meets an int too large for its text). No user code
// runs inside.
Encoding encode_document(PyObject* document, PyObject* indent, Ref& text);
