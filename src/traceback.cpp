#include "traceback.hpp"

#include <frameobject.h>

#include <cstring>
#include <iterator>

#include "ref.hpp"

namespace {

// One code object per (function, line): an entry's code carries its line as
// the first line number, which is what a frame that never ran reports. Made on
// the first failure at that place and kept for the process.
struct CachedCode {
    const char* function;
    Line line;
    Kept code;
};

// Larger than the number of failing places the module has.
CachedCode cache[64];
int cache_used = 0;

Ref code_for(const char* function, Line line) {
    for (int i = 0; i < cache_used; ++i) {
        if (cache[i].line == line && std::strcmp(cache[i].function, function) == 0) {
            return Ref::borrow(cache[i].code);
        }
    }
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty("sdk/cli/output", function, static_cast<int>(line))));
    if (code && cache_used < static_cast<int>(std::size(cache))) {
        CachedCode& entry = cache[cache_used++];
        entry.function = function;
        entry.line = line;
        entry.code.hold(code.get());
    }
    return code;
}

}  // namespace

void add_traceback_entry(const char* function, Line line, PyObject* globals) {
    // Making the code and the frame may run the interpreter; it must not see
    // the pending exception.
    PyObject* exception = PyErr_GetRaisedException();
    if (exception == nullptr) {
        return;
    }
    Ref code = code_for(function, line);
    Ref frame;
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    }
    if (!frame) {
        PyObject* failure = PyErr_GetRaisedException();
        PyException_SetContext(failure, exception);  // steals `exception`
        PyErr_SetRaisedException(failure);
        return;
    }
    PyErr_SetRaisedException(exception);
    // Chains its own failure, if any, the same way.
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}
