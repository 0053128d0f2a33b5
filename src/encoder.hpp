// emit_json's native encoder: the exact text of json.dumps(obj, indent=indent,
// default=str), plus the line feed, for documents of exact built-in types.
#pragma once

#include "ref.hpp"

enum class Encoding {
    done,      // the text of dumps and "\n"
    declined,  // dumps must produce it; no error is set
    failed,    // out of memory; MemoryError is set
};

struct Encoded {
    Encoding outcome;
    Ref text;  // when done
};

// The envelope as make_envelope would build it, without the dict: its five
// values in order. An empty list may be given as null.
struct EnvelopeValues {
    PyObject* schema_version;
    PyObject* ok;
    PyObject* data;
    PyObject* errors;
    PyObject* warnings;
};

// To be called only where json_is_standard() holds. Each declines when the
// indent is not one the encoder knows, or when the document holds anything
// but exact dict, list, tuple, str, int, float, bool and None (or nests
// deeper than dumps could from the running frame, or meets an int too large
// for its text). No Python code runs inside.
Encoded encode_document(PyObject* document, PyObject* indent);
Encoded encode_envelope(const EnvelopeValues& envelope, PyObject* indent);
