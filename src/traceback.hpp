// The one traceback entry that the module adds to an exception leaving it.
#pragma once

#include <Python.h>

// Adds to the exception in flight an entry shaped like an interpreted frame's:
// file "sdk/cli/output", the given line, `function` as the frame's name and
// `globals` as its globals. The error stays set; should the entry itself fail
// to be made, the new error (a MemoryError) is set with the original as its
// context.
void add_traceback_entry(const char* function, int line, PyObject* globals);

// Where a function of the module is running: the name of its traceback entry
// and the namespace it resolves names in. fail() adds the entry for a line and
// returns null, so that a failing step reads `return here.fail(75);`.
struct Here {
    const char* function;
    PyObject* globals;

    [[nodiscard]] PyObject* fail(int line) const {
        add_traceback_entry(function, line, globals);
        return nullptr;
    }
};
