// The one traceback entry that the module adds to an exception leaving it.
#pragma once

#include <Python.h>

// The steps that can fail, by the line of "sdk/cli/output" they report.
enum class Line : int {
#define SDK_LINE(name, number, step) name = number,
#include "lines.def"
#undef SDK_LINE
};

// Adds to the exception in flight an entry shaped like an interpreted frame's:
// file "sdk/cli/output", the given line, `function` as the frame's name and
// `globals` as its globals. The error stays set; should the entry itself fail
// to be made, the new error (a MemoryError) is set with the original as its
// context.
void add_traceback_entry(const char* function, Line line, PyObject* globals);

// Where a function of the module is running: the name of its traceback entry
// and the namespace it resolves names in. fail() adds the entry for a step
// and returns null, so that a failing step reads
// `return here.fail(Line::emit_json_flush);`.
struct Here {
    const char* function;
    PyObject* globals;

    [[nodiscard]] PyObject* fail(Line line) const {
        add_traceback_entry(function, line, globals);
        return nullptr;
    }
};
