// Names and modules that the functions resolve when they run, the way the
// interpreter resolves them for code whose globals are the module's namespace.
#pragma once

#include "ref.hpp"

// Binds `__builtins__` in `globals` to the interpreter's builtins module and
// makes that module's dict the fallback of lookup_global. 0, or -1 with the
// error set (ImportError when the builtins module cannot be found).
int bind_builtins(PyObject* globals);

// Forgets the builtins bound by a load that then failed.
void forget_builtins();

// A module-level name: `globals` first, then the builtins; NameError
// "name '%U' is not defined" when neither holds it. Nothing is kept between
// calls: every call reads the namespace as it is now.
Ref lookup_global(PyObject* globals, PyObject* name);

// `import name` at level 0: the module table's entry when there is one, else
// the interpreter's import function itself (a replaced __import__ is not
// consulted).
Ref import_module(PyObject* globals, PyObject* name);

// `from module import name` as the interpreter runs it, `fromlist` being the
// tuple (name,): the module is imported with that from-list (a loaded module
// is used as it is, once no other thread is importing it), then the name is
// read from it once. AttributeError falls back to a loaded submodule of that
// name, else ImportError "cannot import name %S"; any other error of the read
// propagates unchanged. A loaded plain module is read directly, taking the
// same steps the import machinery would.
Ref import_from(PyObject* globals, PyObject* module, PyObject* fromlist);

// The module body's `from typing import Any`: a loaded module that already
// has the name is used as it is; otherwise it is imported with the from-list
// and the name read again. A name that is still missing falls back to a
// loaded submodule of that name; that failing, or the read failing in any
// other way, ends in ImportError "cannot import name %S". Exhausted memory
// stays the MemoryError it is.
Ref import_from_at_load(PyObject* globals, PyObject* module, PyObject* fromlist);

// click.get_current_context(silent=True), `click` resolved now: the running
// command's context, or None.
Ref current_context(PyObject* globals);
