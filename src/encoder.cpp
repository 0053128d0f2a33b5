// emit_json's native encoder.
//
// Design
// ------
// emit_json must write exactly what json.dumps(envelope, indent=indent,
// default=str) returns. With default=str the standard module builds a new
// JSONEncoder on every call, and with an indent it runs its pure-Python
// encoder: nearly all of emit_json's time. This file writes the same text
// itself when it can promise byte-identical output, and otherwise declines,
// so that emit_json calls dumps exactly as before.
//
// It can promise that when
//  * the json machinery is the standard one, unchanged since load: the
//    guard of json_guard.cpp, which emit_json consults before calling here;
//  * the indent is None, an exact int or bool, or an exact ASCII str;
//  * the document holds only exact dict, list, tuple, str, int, float, bool
//    and None, with dict keys of exact str, int, float, bool or None. Then
//    dumps runs no user code and never calls default=, and the walk below is
//    deterministic and runs no user code either. Anything else (a subclass, a
//    value that default=str would stringify, a key dumps refuses) declines
//    the whole call before anything is written, so that dumps runs from the
//    start, user code and errors included, exactly as it would have.
//  * it nests no deeper than dumps could. dumps' pure-Python encoder needs a
//    Python frame for each container, empty ones included, besides its own
//    few; the frames left under the recursion limit are counted before the
//    walk starts, and a document that nests deeper than they allow is
//    declined, so that dumps raises its RecursionError itself. The C
//    recursion guard is entered at every level, with a reserve for dumps'
//    own calls, and a fixed bound caps the rest. A container holding itself
//    exceeds every bound.
//
// A decline leaves no error behind: an error met on the way (a RecursionError
// of the guard, an int too large for its text) is cleared, and dumps meets it
// again in its own way. Running out of memory is not declined but reported as
// the MemoryError it is: dumps, needing more memory still, would not fare
// better.
//
// Output goes through one put primitive into one growable byte buffer with
// its growth out of line. The buffer is kept between calls: the interpreter
// lock guards it, and nothing between the first byte written and the str
// made lets another thread run: the frames are counted before, and the walk
// calls no Python code. (A failed recursion guard makes an exception object,
// which could set off a collection; nothing of the buffer or the document is
// read after it.) With ensure_ascii
// and an ASCII indent the text is pure ASCII, so the str is one copy of it.
#include "encoder.hpp"

#include <cmath>
#include <cstring>
#include <iterator>

#include <charconv>

#include <frameobject.h>

#include "names.hpp"

namespace {

// ---------------------------------------------------------------------------
// The output buffer

class Buffer {
public:
    bool put(char c) {
        if (size_ == capacity_ && !grow(1)) {
            return false;
        }
        data_[size_++] = c;
        return true;
    }

    bool put(const char* text, std::size_t n) {
        if (capacity_ - size_ < n && !grow(n)) {
            return false;
        }
        std::memcpy(data_ + size_, text, n);
        size_ += n;
        return true;
    }

    template <std::size_t N>
    bool put(const char (&text)[N]) {
        return put(text, N - 1);
    }

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }

    // A large buffer is not kept for the rest of the process.
    void trim() {
        if (capacity_ > (std::size_t{1} << 20)) {
            PyMem_Free(data_);
            data_ = nullptr;
            size_ = capacity_ = 0;
        }
    }

private:
    // Sets MemoryError when it fails.
    [[gnu::noinline, gnu::cold]] bool grow(std::size_t needed) {
        std::size_t capacity = capacity_ ? capacity_ : 4096;
        while (capacity - size_ < needed) {
            if (capacity > PY_SSIZE_T_MAX / 2) {
                PyErr_NoMemory();
                return false;
            }
            capacity *= 2;
        }
        void* data = PyMem_Realloc(data_, capacity);
        if (data == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<char*>(data);
        capacity_ = capacity;
        return true;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

Buffer buffer;

// ---------------------------------------------------------------------------
// The walk

constexpr int max_depth = 500;
constexpr Py_ssize_t max_indent = 1024;
constexpr char hex_digits[] = "0123456789abcdef";

struct Spaces {
    char text[max_indent];
    constexpr Spaces() : text() {
        for (char& c : text) {
            c = ' ';
        }
    }
};
constexpr Spaces spaces;

// Python frames that dumps needs besides one for each container, with a
// margin: dumps, encode, and the generator of the outermost level.
constexpr int dumps_frames = 4;

// How many levels of containers dumps could go into before the interpreter's
// recursion limit stops it, as called from the running frame; 0 in doubt.
// Counting materialises the frames above, which may allocate: it runs
// before anything of the document is read.
int levels_dumps_could_nest() {
    int limit = Py_GetRecursionLimit();
    int frames = 0;
    // No frame at all (a call from C), or one that could not be made.
    if (PyEval_GetGlobals() != nullptr) {
        Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
        if (!frame) {
            return 0;
        }
        while (frame && frames < limit) {
            ++frames;
            frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
    }
    int levels = limit - frames - dumps_frames;
    return levels < 0 ? 0 : levels;
}

class Encoder {
public:
    Encoder(const char* indent, Py_ssize_t indent_size, bool pretty, int depth_limit)
        : indent_(indent), indent_size_(indent_size), pretty_(pretty), depth_limit_(depth_limit) {}

    bool value(PyObject* object, int level) {
        if (object == Py_None) {
            return buffer.put("null");
        }
        if (object == Py_True) {
            return buffer.put("true");
        }
        if (object == Py_False) {
            return buffer.put("false");
        }
        PyTypeObject* type = Py_TYPE(object);
        if (type == &PyUnicode_Type) {
            return string(object);
        }
        if (type == &PyLong_Type) {
            return integer(object);
        }
        if (type == &PyFloat_Type) {
            return floating(PyFloat_AS_DOUBLE(object));
        }
        if (type == &PyList_Type || type == &PyTuple_Type) {
            return sequence(object, level);
        }
        if (type == &PyDict_Type) {
            return mapping(object, level);
        }
        return false;  // anything else is dumps' to handle, default=str and all
    }

private:
    bool string(PyObject* text) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        if (!buffer.put('"')) {
            return false;
        }
        if (PyUnicode_IS_ASCII(text)) {
            // Runs of characters that need no escape go in one copy.
            const char* data = static_cast<const char*>(PyUnicode_DATA(text));
            Py_ssize_t start = 0;
            for (Py_ssize_t i = 0; i < length; ++i) {
                unsigned char c = static_cast<unsigned char>(data[i]);
                if (c >= ' ' && c <= '~' && c != '"' && c != '\\') {
                    continue;
                }
                if (!buffer.put(data + start, static_cast<std::size_t>(i - start)) || !escape(c)) {
                    return false;
                }
                start = i + 1;
            }
            if (!buffer.put(data + start, static_cast<std::size_t>(length - start))) {
                return false;
            }
        } else {
            int kind = PyUnicode_KIND(text);
            const void* data = PyUnicode_DATA(text);
            for (Py_ssize_t i = 0; i < length; ++i) {
                Py_UCS4 c = PyUnicode_READ(kind, data, i);
                bool plain = c >= ' ' && c <= '~' && c != '"' && c != '\\';
                if (!(plain ? buffer.put(static_cast<char>(c)) : escape(c))) {
                    return false;
                }
            }
        }
        return buffer.put('"');
    }

    // As the standard encoder escapes with ensure_ascii: short escapes where
    // JSON has them, \uXXXX in lower case otherwise, a surrogate pair beyond
    // the Basic Multilingual Plane.
    static bool escape(Py_UCS4 c) {
        switch (c) {
            case '"': return buffer.put("\\\"");
            case '\\': return buffer.put("\\\\");
            case '\b': return buffer.put("\\b");
            case '\f': return buffer.put("\\f");
            case '\n': return buffer.put("\\n");
            case '\r': return buffer.put("\\r");
            case '\t': return buffer.put("\\t");
            default: break;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            return unicode_escape(0xD800 | ((c >> 10) & 0x3FF)) && unicode_escape(0xDC00 | (c & 0x3FF));
        }
        return unicode_escape(c);
    }

    static bool unicode_escape(Py_UCS4 c) {
        char text[6] = {'\\', 'u', hex_digits[(c >> 12) & 0xF], hex_digits[(c >> 8) & 0xF],
                        hex_digits[(c >> 4) & 0xF], hex_digits[c & 0xF]};
        return buffer.put(text, sizeof text);
    }

    static bool integer(PyObject* number) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (!overflow) {
            char text[24];
            auto end = std::to_chars(text, text + sizeof text, value).ptr;
            return buffer.put(text, static_cast<std::size_t>(end - text));
        }
        // Past 64 bits: the int's own text, unless the interpreter refuses to
        // make it (the digit limit), which dumps then reports.
        Ref text = Ref::steal(PyObject_Repr(number));
        Py_ssize_t size = 0;
        const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
        if (data == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
                PyErr_Clear();
            }
            return false;
        }
        return buffer.put(data, static_cast<std::size_t>(size));
    }

    // float.__repr__, and the bare tokens for the values JSON has no number for.
    static bool floating(double value) {
        if (std::isnan(value)) {
            return buffer.put("NaN");
        }
        if (std::isinf(value)) {
            return value > 0 ? buffer.put("Infinity") : buffer.put("-Infinity");
        }
        char text[32];
        std::size_t size = float_repr(value, text);
        return buffer.put(text, size);
    }

    // repr() of a finite float, without allocating: the shortest digits that
    // read back as the same double (what both the interpreter and
    // std::to_chars find), laid out as the interpreter's 'r' format does:
    // plain notation while the decimal point falls within 4 places before and
    // 16 after the first digit, "d.ddde+XX" otherwise, and ".0" on integers.
    static std::size_t float_repr(double value, char* out) {
        char scientific[32];
        char* end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
        const char* p = scientific;
        std::size_t size = 0;
        if (*p == '-') {
            out[size++] = *p++;
        }
        char digits[20];
        int count = 0;
        for (; *p != 'e'; ++p) {
            if (*p != '.') {
                digits[count++] = *p;
            }
        }
        int exponent = 0;
        std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
        int point = exponent + 1;  // digits before the decimal point
        auto put_digits = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                out[size++] = digits[i];
            }
        };
        auto put_zeros = [&](int n) {
            for (int i = 0; i < n; ++i) {
                out[size++] = '0';
            }
        };
        if (point <= -4 || point > 16) {
            out[size++] = digits[0];
            if (count > 1) {
                out[size++] = '.';
                put_digits(1, count);
            }
            out[size++] = 'e';
            out[size++] = exponent < 0 ? '-' : '+';
            int magnitude = exponent < 0 ? -exponent : exponent;
            if (magnitude < 10) {
                out[size++] = '0';
            }
            size = static_cast<std::size_t>(std::to_chars(out + size, out + 31, magnitude).ptr - out);
        } else if (point <= 0) {
            out[size++] = '0';
            out[size++] = '.';
            put_zeros(-point);
            put_digits(0, count);
        } else if (point >= count) {
            put_digits(0, count);
            put_zeros(point - count);
            out[size++] = '.';
            out[size++] = '0';
        } else {
            put_digits(0, point);
            out[size++] = '.';
            put_digits(point, count);
        }
        return size;
    }

    bool key(PyObject* key) {
        PyTypeObject* type = Py_TYPE(key);
        if (type == &PyUnicode_Type) {
            return string(key);
        }
        if (!buffer.put('"')) {
            return false;
        }
        bool written;
        if (key == Py_True) {
            written = buffer.put("true");
        } else if (key == Py_False) {
            written = buffer.put("false");
        } else if (key == Py_None) {
            written = buffer.put("null");
        } else if (type == &PyLong_Type) {
            written = integer(key);
        } else if (type == &PyFloat_Type) {
            written = floating(PyFloat_AS_DOUBLE(key));
        } else {
            return false;  // a key dumps refuses: its TypeError is the answer
        }
        return written && buffer.put('"');
    }

    // Whether a container at `level` is within the bound on nesting; empty
    // containers count too, as dumps gives them a frame of their own.
    bool within_depth(int level) const { return level < depth_limit_; }

    // Before a non-empty container at `level`: the bound, and the
    // interpreter's own guard against running out of C stack.
    bool enter(int level) {
        if (!within_depth(level)) {
            return false;
        }
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
            PyErr_Clear();
            return false;
        }
        return true;
    }

    // A line break and the indentation of `level`, when indenting.
    bool newline(int level) {
        if (!pretty_) {
            return true;
        }
        if (!buffer.put('\n')) {
            return false;
        }
        for (int i = 0; i < level; ++i) {
            if (!buffer.put(indent_, static_cast<std::size_t>(indent_size_))) {
                return false;
            }
        }
        return true;
    }

    bool separator(int level) { return pretty_ ? buffer.put(',') && newline(level) : buffer.put(", "); }

    bool sequence(PyObject* items, int level) {
        bool list = PyList_CheckExact(items);
        Py_ssize_t size = list ? PyList_GET_SIZE(items) : PyTuple_GET_SIZE(items);
        if (size == 0) {
            return within_depth(level) && buffer.put("[]");
        }
        if (!enter(level)) {
            return false;
        }
        bool written = buffer.put('[') && newline(level + 1);
        for (Py_ssize_t i = 0; written && i < size; ++i) {
            PyObject* item = list ? PyList_GET_ITEM(items, i) : PyTuple_GET_ITEM(items, i);
            written = (i == 0 || separator(level + 1)) && value(item, level + 1);
        }
        Py_LeaveRecursiveCall();
        return written && newline(level) && buffer.put(']');
    }

    bool mapping(PyObject* dict, int level) {
        if (PyDict_GET_SIZE(dict) == 0) {
            return within_depth(level) && buffer.put("{}");
        }
        if (!enter(level)) {
            return false;
        }
        bool written = buffer.put('{') && newline(level + 1);
        Py_ssize_t position = 0;
        PyObject* k;
        PyObject* v;
        for (bool first = true; written && PyDict_Next(dict, &position, &k, &v); first = false) {
            written = (first || separator(level + 1)) && key(k) && buffer.put(": ") && value(v, level + 1);
        }
        Py_LeaveRecursiveCall();
        return written && newline(level) && buffer.put('}');
    }

    const char* indent_;
    Py_ssize_t indent_size_;
    bool pretty_;
    int depth_limit_;
};

// Reserved C recursion for dumps' own calls, so that a document the encoder
// accepts is one dumps could have finished too.
constexpr int recursion_margin = 10;

}  // namespace

Encoding encode_document(PyObject* document, PyObject* indent, Ref& text) {
    // The indent as dumps applies it: an int is that many spaces (none when
    // not positive), a str is used as it is.
    const char* indent_text = nullptr;
    Py_ssize_t indent_size = 0;
    bool pretty = indent != Py_None;
    if (pretty && (PyBool_Check(indent) || PyLong_CheckExact(indent))) {
        int overflow = 0;
        long width = PyLong_AsLongAndOverflow(indent, &overflow);
        if (overflow || width > max_indent) {
            return Encoding::declined;
        }
        indent_text = spaces.text;
        indent_size = width > 0 ? width : 0;
    } else if (pretty && PyUnicode_CheckExact(indent) && PyUnicode_IS_ASCII(indent) &&
               PyUnicode_GET_LENGTH(indent) <= max_indent) {
        indent_text = static_cast<const char*>(PyUnicode_DATA(indent));
        indent_size = PyUnicode_GET_LENGTH(indent);
    } else if (pretty) {
        return Encoding::declined;
    }

    int levels = levels_dumps_could_nest();
    int depth_limit = levels < max_depth ? levels : max_depth;

    int reserved = 0;
    while (reserved < recursion_margin && !Py_EnterRecursiveCall(" while encoding a JSON object")) {
        ++reserved;
    }
    buffer.clear();
    bool written = reserved == recursion_margin && Encoder(indent_text, indent_size, pretty, depth_limit).value(document, 0) &&
                   buffer.put('\n');
    while (reserved-- > 0) {
        Py_LeaveRecursiveCall();
    }
    if (written) {
        text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(buffer.size()), 127));
        if (text) {
            std::memcpy(PyUnicode_DATA(text.get()), buffer.data(), buffer.size());
        }
    }
    buffer.trim();
    if (text) {
        return Encoding::done;
    }
    // Out of memory is reported as it is; a decline leaves nothing behind (a
    // RecursionError of the guard included): dumps meets it in its own way.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return Encoding::failed;
    }
    PyErr_Clear();
    return Encoding::declined;
}
