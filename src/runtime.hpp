// Names and modules that the functions resolve when they run, the way the
// interpreter resolves them for code whose globals are the module's namespace.
#pragma once

#include "ref.hpp"

// The builtins dictionary that global names fall back to; set once at load.
void set_builtins(PyObject* builtins_dict);

// A module-level name: `globals` first, then the builtins; NameError
// "name '%U' is not defined" when neither holds it.
Ref lookup_global(PyObject* globals, PyObject* name);

// `import name` at level 0: the module table's entry when there is one, else
// the interpreter's import function itself (a replaced __import__ is not
// consulted).
Ref import_module(PyObject* globals, PyObject* name);

// `from module import name`, `fromlist` being the tuple (name,). A loaded
// module that already has the name is used as it is; otherwise the module is
// imported with that from-list. A name that is still missing falls back to a
// loaded submodule of that name, else ImportError "cannot import name %S".
Ref import_from(PyObject* globals, PyObject* module, PyObject* fromlist);
