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
//    the whole call, so that dumps runs from the start, user code and errors
//    included, exactly as it would have.
//  * it nests no deeper than dumps could. dumps' pure-Python encoder needs a
//    Python frame for each container, empty ones included, besides its own
//    few; the frames left under the recursion limit are counted before the
//    walk starts, and a document that nests deeper than they allow is
//    declined, so that dumps raises its RecursionError itself. The C
//    recursion guard is entered at every level, with a reserve for dumps'
//    own calls (unless the recursion left covers all the walk could enter,
//    as it does but deep in C calls), and a fixed bound caps the rest. A
//    container holding itself is declined where it first repeats (Path),
//    for dumps to raise its ValueError.
//
// The walk has three outcomes (Encoding): the text is done, the document is
// declined (no error is left behind: an error met on the way, a
// RecursionError of the guard or an int too large for its text, is cleared
// and dumps meets it again in its own way), or it failed for want of memory,
// which is reported as the MemoryError it is: dumps, needing more memory
// still, would not fare better.
//
// Writing. With ensure_ascii and an ASCII indent the text is pure ASCII, so
// it is written straight into the storage of a compact ASCII str (Output):
// the first few kilobytes into a buffer on the stack, and past that into a
// str given the room of the last text that needed one, grown as needed (by
// doubling while small, then by a sixteenth) and trimmed when done, so that
// a large document exists in memory once, never as a byte buffer and a
// copy. Each token reserves its worst-case length, then is written without
// further checks. Strings go through one table of what each character
// becomes, runs of characters that need no escape a block at a time, and a
// short ASCII string with none at all is copied whole. Where the processor
// has AVX2 (chosen once, at load), one-byte text is copied thirty-two bytes
// at a time (sixty-four with AVX-512) up to each escape, or written whole
// when its escapes are a backslash and a letter (AVX-512), or, up to 128
// bytes of ASCII with nothing to escape, in one or two loads and stores
// (AVX-512); and two-byte text sixteen units at a time (thirty-two with
// AVX-512) with no branch a unit, falling back to the table for a block
// that holds anything but plain ASCII and \uXXXX. Four-byte text is
// written as the two-byte text of its UTF-16, made on the stack, which is
// the text dumps gives a character past U+FFFF (the \uXXXX of each unit of
// its surrogate pair). A one-byte string of one piece, and a two-byte one
// where the AVX-512 loop is, goes straight to its loop, and a float to
// float_digits.cpp.
// Where the interpreter is the one the module was built for, an int of one
// internal digit is read from its storage without a call, and the thread's
// recursion counts from its state (the frames running, the C recursion left)
// without walking the frames or entering the guard level by level. Each line
// break and its indentation is one copy from a run made once per call.
// A str key met again (records share their key objects) is copied, with the
// ": " after it, from where it was last written. Pointers stand for objects
// only while the walk runs, and nothing else runs then: the document cannot
// change or lose an object under it. Nothing is kept between calls but what
// the allocator has been told about large texts and the length of the last
// (Output), which choose no byte of any text, only where it is written; the
// rest lives in the call's own frame, so calls on several threads, or one
// made again from a finaliser, share nothing.
#include "encoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <frameobject.h>
// The AVX2 paths of one- and two-byte text: x86-64, with GCC's or clang's builtins.
#if defined(__x86_64__) && defined(__GNUC__)
#define SDK_ENCODER_AVX2 1
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "float_digits.hpp"
#include "names.hpp"

namespace {

constexpr int max_depth = 500;
constexpr Py_ssize_t max_indent = 1024;

// C recursion that dumps uses, in the interpreter's units: a few for its own
// calls (the call of dumps, the first resumption of its generator, the call
// of the C encoder), and for each level of nesting one where the C encoder
// writes the one-line layout, up to two where the pure-Python encoder
// indents (a level of it is a generator resumed, until its `yield from` is
// specialised, and resuming a frame from C takes two units). Reserved, so
// that a document the encoder accepts is one dumps could have finished too.
constexpr int recursion_margin = 6;
constexpr int recursion_per_level(bool pretty) { return pretty ? 2 : 1; }

// Whether the interpreter is of the minor version the module was built for,
// whose unstable API and thread state it may then read directly: an int of
// one internal digit (below 2^30 in magnitude, nearly all of them) by the
// inline accessors rather than a call, and the recursion counts of the
// thread. Their layout may change from one minor version to the next.
const bool built_for_this_interpreter = (Py_Version >> 16) == (PY_VERSION_HEX >> 16);

// Up to 3.13 the thread state counts the Python frames running and the C
// recursion left as plain fields; 3.14 measures the C stack instead.
#if PY_VERSION_HEX < 0x030E0000
#define SDK_RECURSION_COUNTS 1
#endif

// Python frames that dumps needs besides one for each container, with a
// margin: dumps, encode, and the generator of the outermost level.
constexpr int dumps_frames = 4;

// ---------------------------------------------------------------------------
// Output: the text, written into the str that will hold it

// What the allocator has been told of large texts (keep_blocks_of_capacity):
// process-wide, as the module lives in one interpreter a process, and read
// and written under that interpreter's lock, as every call runs.
bool large_text_seen = false;
std::size_t capacity_given_back = 0;
// The length of the last text that outgrew the stack. The next that does
// is given room for it and a sixteenth at once: a process that emits
// documents again and again (a server, a test run) then takes one block a
// call rather than growing through a dozen, any of which the allocator may
// have to move, copying all the text so far, where other memory lies past
// it. Room never written is never resident, and the str is trimmed to its
// text.
std::size_t last_text_length = 0;

class Output {
public:
    // Growth doubles the capacity up to here, then adds a sixteenth, so that
    // a large str is never much larger than its text. A block the allocator
    // has just handed out can mostly grow where it is; one much larger than
    // the text would also be fresh memory on every call.
    static constexpr std::size_t doubling_limit = std::size_t{1} << 20;

    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Room for `n` more bytes; false with MemoryError set when there is none.
    bool reserve(std::size_t n) { return static_cast<std::size_t>(limit_ - cursor_) >= n || grow(n); }

    // Writes that follow a reserve() covering them.
    char* cursor() { return cursor_; }
    std::size_t size() const { return static_cast<std::size_t>(cursor_ - data_); }
    // Text already written, from `offset` on: where the text now is, which
    // moves as the str grows.
    const char* written(std::size_t offset) const { return data_ + offset; }
    void move_to(char* cursor) { cursor_ = cursor; }
    void add(char c) { *cursor_++ = c; }
    void add(const char* text, std::size_t n) {
        std::memcpy(cursor_, text, n);
        cursor_ += n;
    }
    template <std::size_t N>
    void add(const char (&text)[N]) {
        add(text, N - 1);
    }

    // The text as a str of its exact length; empty with MemoryError set.
    Ref finish() {
        if (!str_) {
            Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size()), 127));
            if (str) {
                std::memcpy(PyUnicode_DATA(str.get()), stack_, size());
            }
            return str;
        }
        keep_blocks_of_capacity();
        last_text_length = size();
        return resize(static_cast<Py_ssize_t>(size())) ? std::move(str_) : Ref{};
    }

private:
    std::size_t capacity() const { return static_cast<std::size_t>(limit_ - data_); }

    [[gnu::cold, gnu::noinline]] bool grow(std::size_t n) {
        std::size_t size = this->size();
        std::size_t needed = size + n;
        std::size_t now = this->capacity();
        std::size_t capacity = now < doubling_limit ? now * 2 : now + now / 16;
        if (capacity < needed) {
            capacity = needed;
        }
        if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2) {
            PyErr_NoMemory();
            return false;
        }
        if (!str_) {
            // The last text's room, if that is more and can be had: failing,
            // this text grows as any does.
            std::size_t hinted = last_text_length + last_text_length / 16;
            if (hinted > capacity && hinted <= static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2) {
                str_ = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(hinted), 127));
                if (str_) {
                    capacity = hinted;
                } else {
                    PyErr_Clear();
                }
            }
            if (!str_) {
                str_ = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127));
            }
            if (!str_) {
                return false;
            }
            std::memcpy(PyUnicode_DATA(str_.get()), stack_, size);
        } else if (!resize(static_cast<Py_ssize_t>(capacity))) {
            return false;
        }
        data_ = static_cast<char*>(PyUnicode_DATA(str_.get()));
        cursor_ = data_ + size;
        limit_ = data_ + capacity;
        return true;
    }

    // glibc gives a block of at least its threshold (128 KiB at first) a map
    // of its own, raises the threshold to the size of each such block freed
    // (up to 32 MiB), and returns free memory past twice the threshold to
    // the system. The text's block is trimmed before it is freed, so a
    // document emitted again and again asked for more than it ever gave
    // back, and faulted in the pages of fresh memory on every call. Freeing
    // one block of twice the capacity (what all the blocks of a growth add up
    // to), never written and so never resident, tells the allocator that
    // blocks this large come back. Once for each larger capacity, from the
    // second large text on: a process that emits once does not pay for it.
    void keep_blocks_of_capacity() {
        std::size_t capacity = this->capacity();
        if (capacity < mapped_from || capacity > kept_up_to || capacity <= capacity_given_back) {
            return;
        }
        if (!large_text_seen) {
            large_text_seen = true;
            return;
        }
        capacity_given_back = capacity;
        PyObject_Free(PyObject_Malloc(sizeof(PyASCIIObject) + 2 * capacity + 1));
    }
    static constexpr std::size_t mapped_from = std::size_t{128} << 10;
    static constexpr std::size_t kept_up_to = std::size_t{16} << 20;  // twice it: glibc's largest threshold

    // The str is ours alone (one reference, never hashed): resizing it moves
    // its storage at most. On failure it is left as it was.
    bool resize(Py_ssize_t length) {
        PyObject* str = str_.release();
        int resized = PyUnicode_Resize(&str, length);
        str_ = Ref::steal(str);
        return resized == 0;
    }

    // Pointers, not sizes: a write needs the cursor alone, where a size
    // needed the text's start as well.
    char stack_[4096];
    char* data_ = stack_;
    char* cursor_ = stack_;
    char* limit_ = stack_ + sizeof stack_;
    Ref str_;  // once the text outgrows the stack: the str it is written into
};

// ---------------------------------------------------------------------------
// Characters, as ensure_ascii writes them

// What one character becomes: its text, stored eight bytes at a time so that
// writing it needs no branch, and how many of them count.
struct Escape {
    char text[8];
    std::uint8_t length;
};

constexpr char hex_digits[] = "0123456789abcdef";

// For every character below U+0100: itself from ' ' to '~', but '"' and '\\';
// a short escape where JSON has one; \u00XX otherwise (DEL included).
constexpr std::array<Escape, 256> byte_escapes = [] {
    std::array<Escape, 256> table{};
    for (int c = 0; c < 256; ++c) {
        Escape& e = table[c];
        const char* short_form = c == '"'    ? "\\\""
                                 : c == '\\' ? "\\\\"
                                 : c == '\b' ? "\\b"
                                 : c == '\f' ? "\\f"
                                 : c == '\n' ? "\\n"
                                 : c == '\r' ? "\\r"
                                 : c == '\t' ? "\\t"
                                             : nullptr;
        if (short_form != nullptr) {
            e.text[0] = short_form[0];
            e.text[1] = short_form[1];
            e.length = 2;
        } else if (c >= ' ' && c <= '~') {
            e.text[0] = static_cast<char>(c);
            e.length = 1;
        } else {
            const char escape[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
            for (int i = 0; i < 6; ++i) {
                e.text[i] = escape[i];
            }
            e.length = 6;
        }
    }
    return table;
}();

// The two hex digits of every byte, as a 16-bit word whose bytes are in text
// order.
constexpr auto byte_digits = [] {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        auto high = static_cast<std::uint16_t>(static_cast<unsigned char>(hex_digits[b >> 4]));
        auto low = static_cast<std::uint16_t>(static_cast<unsigned char>(hex_digits[b & 0xF]));
        table[b] = static_cast<std::uint16_t>(std::endian::native == std::endian::little ? high | low << 8
                                                                                          : high << 8 | low);
    }
    return table;
}();

// The four hex digits of every code unit, as the bytes of a 32-bit word in
// text order, so that \uXXXX is one load and one eight-byte store (six of
// them count). 256 KiB of read-only data, paged in as text touches it; one
// step a unit, within clang's budget for constant evaluation.
struct UnitDigits {
    std::uint32_t word[65536];
};

constexpr UnitDigits unit_digits = [] {
    UnitDigits table{};
    constexpr int first = std::endian::native == std::endian::little ? 0 : 16;
    for (std::uint32_t u = 0; u < 65536; ++u) {
        table.word[u] = std::uint32_t{byte_digits[u >> 8]} << first | std::uint32_t{byte_digits[u & 0xFF]} << (16 - first);
    }
    return table;
}();

// "\u" as the first two bytes of a 64-bit word; the digits go in the next
// four (bits 16 to 47 on either byte order).
constexpr std::uint64_t backslash_u = std::endian::native == std::endian::little ? 0x755C : 0x5C75ULL << 48;

// Worst-case length of a character's text: \uXXXX, or a surrogate pair of
// them. A write may store up to sixteen bytes past the worst case of what
// it writes (two past a \uXXXX, eight past a group of four units written by
// the AVX2 path below, fifteen past eight units written by the AVX-512 one).
constexpr std::size_t store_slack = 16;

inline char* write_byte(char* out, std::uint32_t c) {
    const Escape& e = byte_escapes[c];
    std::memcpy(out, e.text, sizeof e.text);
    return out + e.length;
}

// \uXXXX for a code unit of U+0100 or more.
inline char* write_unit_escape(char* out, std::uint32_t u) {
    std::uint64_t word = backslash_u | std::uint64_t{unit_digits.word[u]} << 16;
    std::memcpy(out, &word, sizeof word);
    return out + 6;
}

// Each byte from `p` to `end`, through the table.
inline char* write_bytes(char* out, const std::uint8_t* p, const std::uint8_t* end) {
    for (; p < end; ++p) {
        out = write_byte(out, *p);
    }
    return out;
}

// The UTF-16 of the code points from `p` to `end` at `units`; where it ends.
// A surrogate code point is a unit of its own, which dumps writes as itself.
inline Py_UCS2* to_utf16_by_point(Py_UCS2* units, const Py_UCS4* p, const Py_UCS4* end) {
    for (; p < end; ++p) {
        std::uint32_t c = *p;
        if (c < 0x10000) {
            *units++ = static_cast<Py_UCS2>(c);
            continue;
        }
        c -= 0x10000;
        *units++ = static_cast<Py_UCS2>(0xD800 | c >> 10);
        *units++ = static_cast<Py_UCS2>(0xDC00 | (c & 0x3FF));
    }
    return units;
}

// A two-byte code unit's text.
inline char* write_unit(char* out, std::uint32_t u) {
    return u < 0x100 ? write_byte(out, u) : write_unit_escape(out, u);
}

// Whether any lane of `w` (eight bytes, or four two-byte code units) is
// written otherwise than as itself: below ' ', above '~', '"' or '\\'. Exact
// as a yes or no, never per lane.
template <typename Lane>
inline bool any_escaped_lane(std::uint64_t w) {
    constexpr int bits = 8 * sizeof(Lane);
    constexpr std::uint64_t ones = ~std::uint64_t{0} / ((std::uint64_t{1} << bits) - 1);
    constexpr std::uint64_t high = ones << (bits - 1);
    constexpr std::uint64_t below_high = (std::uint64_t{1} << (bits - 1)) - 1;
    std::uint64_t below_space = (w - ones * ' ') & ~w;
    std::uint64_t above_tilde = (w + ones * (below_high - '~')) | w;
    std::uint64_t quote = w ^ (ones * '"');
    std::uint64_t backslash = w ^ (ones * '\\');
    std::uint64_t zero_lane = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
    return ((below_space | above_tilde | zero_lane) & high) != 0;
}

#if defined(__GNUC__)
// Sixteen bytes at a time where the compiler has vectors (GCC and clang, on
// any target): whether any is written otherwise than as itself.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

inline bool any_escaped(Bytes16 v) {
    Bytes16 escaped = (v < ' ') | (v > '~') | (v == '"') | (v == '\\');
    std::uint64_t halves[2];
    std::memcpy(halves, &escaped, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}
// Sixteen bytes given as two words, in memory order.
inline bool any_escaped(std::uint64_t first, std::uint64_t second) {
    const std::uint64_t words[2] = {first, second};
    Bytes16 v;
    std::memcpy(&v, words, sizeof v);
    return any_escaped(v);
}
using Block = Bytes16;
#else
inline bool any_escaped(std::uint64_t w) { return any_escaped_lane<std::uint8_t>(w); }
inline bool any_escaped(std::uint64_t first, std::uint64_t second) { return any_escaped(first) || any_escaped(second); }
using Block = std::uint64_t;
#endif

// One-byte text, written a block at a time where nothing in the block needs
// an escape; `out` has room for its worst case.
char* write_units_by_block(char* out, const std::uint8_t* p, const std::uint8_t* end) {
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof(Block))) {
        Block block;
        std::memcpy(&block, p, sizeof block);
        if (!any_escaped(block)) {
            std::memcpy(out, p, sizeof block);
            out += sizeof block;
        } else {
            out = write_bytes(out, p, p + sizeof block);
        }
        p += sizeof block;
    }
    return write_bytes(out, p, end);
}

// `n` bytes, from sizeof(Piece) to twice it, as two pieces that may overlap.
template <typename Piece>
inline void copy_two_pieces(char* to, const char* from, std::size_t n) {
    Piece head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// 32 bytes from `from` to `to`, all read before any is written: the two may
// overlap.
inline void copy_32(char* to, const char* from) {
#if defined(__GNUC__)
    copy_two_pieces<Bytes16>(to, from, 32);
#else
    std::memmove(to, from, 32);
#endif
}

// `n` bytes, from 4 to 32 of them, copied from `from` to `to`, which do not
// overlap: two fixed-size pieces, read and written within the `n` bytes.
inline void copy_short(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {  // most keys
        copy_two_pieces<std::uint64_t>(to, from, n);
    } else if (n < 8) {
        copy_two_pieces<std::uint32_t>(to, from, n);
    } else {
#if defined(__GNUC__)
        copy_two_pieces<Bytes16>(to, from, n);
#else
        std::memcpy(to, from, n);
#endif
    }
}

// Whether the `n` bytes at `p`, from 4 to 32 of them, need no escape, read
// as two fixed-size pieces within them, as copy_short copies them. False
// for fewer than four.
inline bool plain_short(const std::uint8_t* p, std::size_t n) {
#if defined(__GNUC__)
    if (n > 16) {
        Bytes16 head, tail;
        std::memcpy(&head, p, sizeof head);
        std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
        return !any_escaped(head) && !any_escaped(tail);
    }
#endif
    if (n >= 8 && n <= 16) {
        std::uint64_t head, tail;
        std::memcpy(&head, p, sizeof head);
        std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
        return !any_escaped(head, tail);
    }
    if (n >= 4 && n < 8) {
        std::uint32_t head, tail;
        std::memcpy(&head, p, sizeof head);
        std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
        std::uint64_t both = head | std::uint64_t{tail} << 32;
        return !any_escaped(both, both);
    }
    return false;
}

// Four two-byte units below 0x80, as loaded into `w`, narrowed to the four
// bytes they are written as, in text order on either byte order.
inline std::uint32_t narrow(std::uint64_t w) {
    w = (w | (w >> 8)) & 0x0000FFFF0000FFFF;
    return static_cast<std::uint32_t>(w | (w >> 16));
}

// Whether none of four two-byte code units is below U+0100.
inline bool none_below_0100(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0001000100010001;
    constexpr std::uint64_t high = 0x8000800080008000;
    std::uint64_t high_bytes = (w >> 8) & 0x00FF00FF00FF00FF;
    return (((high_bytes - ones) & ~high_bytes) & high) == 0;
}

// Two-byte units four at a time: all written as \uXXXX (text of another
// script), all as themselves (ASCII), or one by one.
char* write_units_by_four(char* out, const Py_UCS2* p, const Py_UCS2* end) {
    for (; end - p >= 4; p += 4) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (none_below_0100(w)) {
            for (int i = 0; i < 4; ++i) {
                write_unit_escape(out + 6 * i, p[i]);
            }
            out += 24;
        } else if (!any_escaped_lane<Py_UCS2>(w)) {
            std::uint32_t bytes = narrow(w);
            std::memcpy(out, &bytes, sizeof bytes);
            out += sizeof bytes;
        } else {
            for (int i = 0; i < 4; ++i) {
                out = write_unit(out, p[i]);
            }
        }
    }
    for (; p < end; ++p) {
        out = write_unit(out, *p);
    }
    return out;
}

#if defined(SDK_ENCODER_AVX2)

// Two-byte units sixteen at a time, where the processor has AVX2: text of
// another script with ASCII words between, as most non-Latin text is. A block
// whose units are each either plain ASCII (written as itself) or U+0100 and
// above (written as \uXXXX) is written without a branch a unit: each unit's
// four digits (or the character itself) are made in one four-byte lane, and
// each group of four units becomes its text by one shuffle of its sixteen
// bytes, chosen by which of the four are escaped, and one store. Any other
// unit (a control, a quote, a backslash, Latin-1) sends its block through
// the four-unit loop.
const bool cpu_has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// For each pattern of four units (bit i set: unit i is written as \uXXXX,
// else as itself), the shuffle that makes their text from their four lanes
// (each lane: the digits of nibbles 1, 0, 3 and 2, or the character first),
// and the "\u" of each escape to put in the bytes the shuffle leaves zero;
// the text's length in group_lengths. The text is at most 24 bytes; the rest
// of the 32 stored is zero, written over by what comes next or left in the
// room its string reserved (store_slack).
struct GroupLayout {
    alignas(32) std::uint8_t shuffle[32];
    alignas(32) std::uint8_t marks[32];
};

constexpr auto group_layouts = [] {
    constexpr std::uint8_t zeroed = 0x80;
    constexpr std::uint8_t digit_order[4] = {2, 3, 0, 1};  // nibbles 3, 2, 1, 0
    std::array<GroupLayout, 16> table{};
    for (unsigned pattern = 0; pattern < 16; ++pattern) {
        GroupLayout& layout = table[pattern];
        for (auto& byte : layout.shuffle) {
            byte = zeroed;
        }
        unsigned at = 0;
        for (unsigned unit = 0; unit < 4; ++unit) {
            if (pattern >> unit & 1) {
                layout.marks[at] = '\\';
                layout.marks[at + 1] = 'u';
                for (unsigned digit = 0; digit < 4; ++digit) {
                    layout.shuffle[at + 2 + digit] = static_cast<std::uint8_t>(4 * unit + digit_order[digit]);
                }
                at += 6;
            } else {
                layout.shuffle[at++] = static_cast<std::uint8_t>(4 * unit);
            }
        }
    }
    return table;
}();

constexpr auto group_lengths = [] {
    std::array<std::uint8_t, 16> table{};
    for (unsigned pattern = 0; pattern < 16; ++pattern) {
        table[pattern] = static_cast<std::uint8_t>(4 + 5 * std::popcount(pattern));
    }
    return table;
}();

[[gnu::target("avx2")]] inline void store16(char* at, __m128i bytes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes);
}

// The text of four units, whose lanes are both halves of `lanes`, at `out`:
// 32 bytes stored, the text's length returned past it.
[[gnu::target("avx2")]] inline char* write_group(char* out, __m256i lanes, unsigned pattern) {
    const GroupLayout& layout = group_layouts[pattern];
    __m256i text = _mm256_or_si256(
        _mm256_shuffle_epi8(lanes, _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.shuffle))),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(layout.marks)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    return out + group_lengths[pattern];
}

// The sixteen units at `p`, written at `out` less the text of their first
// `overlap` units, which is there already; null, with nothing written, when
// one of them needs the table.
[[gnu::target("avx2")]] inline char* write_block_avx2(char* out, const Py_UCS2* p, unsigned overlap) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(-1);
    __m256i units = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i escaped = _mm256_xor_si256(
        _mm256_cmpeq_epi16(_mm256_and_si256(units, _mm256_set1_epi16(static_cast<short>(0xFF00))), zero), ones);
    // Signed comparisons: units from U+8000 read as negative, never plain.
    __m256i plain = _mm256_and_si256(_mm256_cmpgt_epi16(units, _mm256_set1_epi16(0x1F)),
                                     _mm256_cmpgt_epi16(_mm256_set1_epi16(0x7F), units));
    plain = _mm256_andnot_si256(
        _mm256_or_si256(_mm256_cmpeq_epi16(units, _mm256_set1_epi16('"')), _mm256_cmpeq_epi16(units, _mm256_set1_epi16('\\'))),
        plain);
    if (!_mm256_testc_si256(_mm256_or_si256(plain, escaped), ones)) {
        return nullptr;
    }
    if (_mm256_testc_si256(plain, ones)) {
        out -= overlap;
        __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(units, units), 0x08);
        store16(out, _mm256_castsi256_si128(bytes));
        return out + 16;
    }
    // Bit i of `patterns` (and bit 16 + i - 8 for i from 8) set: unit i is
    // written as \uXXXX.
    auto patterns = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(escaped, zero)));
    unsigned escaped_units = (patterns & 0xFF) | (patterns >> 8 & 0xFF00);
    out -= overlap + 5 * static_cast<unsigned>(std::popcount(escaped_units & ((1u << overlap) - 1)));

    // The digit of each byte's upper nibble (nibbles 1 and 3 of the unit),
    // or for a plain unit the character itself, and of each lower nibble (0
    // and 2), interleaved into a four-byte lane a unit: units 0-3 and 8-11
    // in `first`, 4-7 and 12-15 in `second`, a group in each half.
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
                                            '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    __m256i upper = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(units, 4), low_nibbles));
    __m256i lower = _mm256_shuffle_epi8(digits, _mm256_and_si256(units, low_nibbles));
    upper = _mm256_blendv_epi8(units, upper, escaped);
    __m256i first = _mm256_unpacklo_epi8(upper, lower), second = _mm256_unpackhi_epi8(upper, lower);
    // Each group's lanes in both halves, for the shuffle of its 24 bytes.
    out = write_group(out, _mm256_inserti128_si256(first, _mm256_castsi256_si128(first), 1), escaped_units & 0xF);
    out = write_group(out, _mm256_inserti128_si256(second, _mm256_castsi256_si128(second), 1), escaped_units >> 4 & 0xF);
    out = write_group(out, _mm256_permute2x128_si256(first, first, 0x11), escaped_units >> 8 & 0xF);
    return write_group(out, _mm256_permute2x128_si256(second, second, 0x11), escaped_units >> 12);
}

// Bytes written as themselves, as a mask of the 32 at `p`: from ' ' to '~',
// but not '"' or '\\'. Signed comparisons: bytes from 0x80 read as negative,
// never plain.
[[gnu::target("avx2")]] inline unsigned plain_bytes(const std::uint8_t* p) {
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i printable = _mm256_and_si256(_mm256_cmpgt_epi8(bytes, _mm256_set1_epi8(0x1F)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7F), bytes));
    __m256i special =
        _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_andnot_si256(special, printable)));
}

// After a block of `n` bytes at `p` stored at `out` as they are, `escaped`
// the mask of those that are not plain: on past the block when none is,
// through the table when more than a few are (Latin-1 text: a step of the
// loop each, where the table takes `n`), else on past the first escape,
// written over what was stored.
template <unsigned n>
[[gnu::always_inline]] inline void take_stored_block(char*& out, const std::uint8_t*& p, std::uint64_t escaped) {
    constexpr int few_escapes = 8;
    if (escaped == 0) {
        out += n;
        p += n;
    } else if (std::popcount(escaped) > few_escapes) {
        out = write_bytes(out, p, p + n);
        p += n;
    } else {
        auto plain = static_cast<unsigned>(std::countr_zero(escaped));
        out = write_byte(out + plain, p[plain]);
        p += plain + 1;
    }
}

// One-byte text of a string of at least 32 bytes, thirty-two at a time
// where the processor has AVX2, each block stored as it is and then taken
// as take_stored_block says. The last bytes are checked as part of the last
// 32, and copied whole when plain.
[[gnu::target("avx2")]] char* write_units_avx2(char* out, const std::uint8_t* p, const std::uint8_t* end) {
    while (end - p >= 32) {
        unsigned escaped = ~plain_bytes(p);
        std::memcpy(out, p, 32);
        take_stored_block<32>(out, p, escaped);
    }
    auto left = static_cast<unsigned>(end - p);
    if (left >= 4 && (~plain_bytes(end - 32) >> (32 - left)) == 0) {
        copy_short(out, reinterpret_cast<const char*>(p), left);
        return out + left;
    }
    return write_bytes(out, p, end);
}

// All the units from `p` to `end`, at least sixteen: whole blocks, then the
// last sixteen, of which those written already are written again.
[[gnu::target("avx2")]] char* write_units_avx2(char* out, const Py_UCS2* p, const Py_UCS2* end) {
    while (end - p >= 16) {
        // The blocks the vector path takes, with no call between them to
        // cost the loop its registers.
        for (char* next; end - p >= 16 && (next = write_block_avx2(out, p, 0)) != nullptr; p += 16) {
            out = next;
        }
        if (end - p >= 16) {
            out = write_units_by_four(out, p, p + 16);
            p += 16;
        }
    }
    if (p < end) {
        auto overlap = static_cast<unsigned>(16 - (end - p));
        char* next = write_block_avx2(out, end - 16, overlap);
        out = next != nullptr ? next : write_units_by_four(out, p, end);
    }
    return out;
}

// Two-byte units thirty-two at a time, where the processor has AVX-512 and
// its byte permutes (VBMI): the same text as the AVX2 path, in half the
// steps, and Latin-1 and DEL written as \u00XX here too, where the AVX2 path
// sends them through the table. A block of thirty-two units makes the digits
// of each unit's four nibbles at once, and each eight units become their
// text by one permute of their digits and the "\u" marks, chosen from a
// table by which of the eight are escaped, and one 64-byte store. A block
// holding anything else (a control, a quote, a backslash) goes to the AVX2
// path, sixteen units at a time. A masked load, which would spare the
// overlapping last block, cost more than that block where measured (Zen 5).
#define SDK_ENCODER_AVX512 "avx512f,avx512bw,avx512vbmi,popcnt"
// GCC 12's AVX-512 headers fill the unused operand of an unmasked
// intrinsic with a variable initialised from itself, which its own
// -Wmaybe-uninitialized then reports (fixed in GCC 13).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

const bool cpu_has_avx512_vbmi = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("popcnt") != 0;
}();

// For each pattern of eight units (bit i set: unit i is written as \uXXXX,
// else as itself), the permute that makes their text, from a source whose
// first 32 bytes are the digits of nibbles 1 and 3 of sixteen units, two a
// unit, and the next 32 those of nibbles 0 and 2 (for a plain unit, the
// character and zero), and a second source of "\u" repeated: in [0] for the
// first eight of the sixteen, in [1] for the second eight, whose indices
// are 16 more (which keeps an index of the marks on a mark). The text is
// 8 + 5 * popcount bytes, at most 48; the rest of the 64 stored is left for
// what comes next, or in the room its string reserved (store_slack), and
// the last index, which makes a byte past any text, holds the length
// instead, to be read with the permute.
constexpr unsigned octet_length_at = 63;

alignas(64) constexpr auto octet_permutes = [] {
    constexpr std::uint8_t backslash = 64, u = 65;  // in the second source
    std::array<std::array<std::array<std::uint8_t, 64>, 256>, 2> table{};
    for (std::uint8_t half = 0; half < 2; ++half) {
        for (unsigned pattern = 0; pattern < 256; ++pattern) {
            auto& permute = table[half][pattern];
            unsigned at = 0;
            for (std::uint8_t unit = 0; unit < 8; ++unit) {
                auto upper = static_cast<std::uint8_t>(16 * half + 2 * unit);
                auto lower = static_cast<std::uint8_t>(upper + 32);
                if (pattern >> unit & 1) {
                    for (std::uint8_t index : {static_cast<std::uint8_t>(backslash + 16 * half),
                                               static_cast<std::uint8_t>(u + 16 * half), static_cast<std::uint8_t>(upper + 1),
                                               static_cast<std::uint8_t>(lower + 1), upper, lower}) {
                        permute[at++] = index;
                    }
                } else {
                    permute[at++] = lower;
                }
            }
            permute[octet_length_at] = static_cast<std::uint8_t>(at);
        }
    }
    return table;
}();

// The text of eight units at `out`, from `source` by `permute`, an entry of
// octet_permutes.
[[gnu::target(SDK_ENCODER_AVX512)]] inline char* write_octet(char* out, __m512i source, const std::uint8_t* permute) {
    __m512i marks = _mm512_set1_epi16(static_cast<short>('\\' | 'u' << 8));
    _mm512_storeu_si512(out, _mm512_permutex2var_epi8(source, _mm512_load_si512(permute), marks));
    return out + permute[octet_length_at];
}

// Thirty-two `units`, written at `out` less the text of their first
// `overlap` units, which is there already; null, with nothing written, when
// one of them is neither plain nor written as \uXXXX.
[[gnu::target(SDK_ENCODER_AVX512)]] inline char* write_block_avx512(char* out, __m512i units, unsigned overlap) {
    __mmask32 escaped = _mm512_cmpge_epu16_mask(units, _mm512_set1_epi16(0x7F));
    __mmask32 plain = _mm512_cmplt_epu16_mask(_mm512_sub_epi16(units, _mm512_set1_epi16(' ')), _mm512_set1_epi16(0x7F - ' '));
    plain = _mm512_mask_cmpneq_epu16_mask(plain, units, _mm512_set1_epi16('"'));
    plain = _mm512_mask_cmpneq_epu16_mask(plain, units, _mm512_set1_epi16('\\'));
    if (!_kortestc_mask32_u8(escaped, plain)) {
        return nullptr;
    }
    auto patterns = static_cast<std::uint32_t>(escaped);
    if (overlap != 0) {
        out -= overlap + 5 * static_cast<unsigned>(std::popcount(patterns & ((1u << overlap) - 1)));
    }
    if (patterns == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi16_epi8(units));
        return out + 32;
    }
    // A byte permute reads six bits of each index: the sixteen digits four
    // times over are looked up by a nibble with whatever lies above it.
    const __m512i digits = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hex_digits)));
    __m512i upper = _mm512_permutexvar_epi8(_mm512_srli_epi16(units, 4), digits);
    __m512i lower = _mm512_mask_mov_epi16(_mm512_permutexvar_epi8(units, digits), plain, units);
    // The sources of units 0-15 and 16-31: the upper digits of the sixteen, then their lower ones.
    __m512i first = _mm512_inserti64x4(upper, _mm512_castsi512_si256(lower), 1);
    __m512i second = _mm512_shuffle_i64x2(upper, lower, 0xEE);
    // Each eight's entry, by the byte of `patterns` that is theirs, 64 bytes an entry.
    const auto* permutes = octet_permutes[0][0].data();
    const auto* odd_permutes = octet_permutes[1][0].data();
    constexpr std::uint32_t entry = 0xFF << 6;
    out = write_octet(out, first, permutes + (patterns << 6 & entry));
    out = write_octet(out, first, odd_permutes + (patterns >> 2 & entry));
    out = write_octet(out, second, permutes + (patterns >> 10 & entry));
    return write_octet(out, second, odd_permutes + (patterns >> 18 & entry));
}

char* write_units(char* out, const Py_UCS2* p, const Py_UCS2* end);

// From a block at `p` that the AVX-512 path could not write, with its first
// `overlap` units written already: the string's last units, fewer than that
// path takes, as any shorter text; else the block through the AVX2 path,
// then the rest as any text.
[[gnu::noinline]] char* write_units_from_block(char* out, const Py_UCS2* p, const Py_UCS2* end, unsigned overlap) {
    if (overlap != 0) {
        return write_units(out, p + overlap, end);
    }
    return write_units(write_units_avx2(out, p, p + 32), p + 32, end);
}

// All the units from `p` to `end`, at least thirty-two, in blocks, the last
// of them the string's last thirty-two, of which those written already are
// written again. The loop makes no call, so that its constants stay in
// their registers: from a block it cannot write, the rest goes elsewhere.
[[gnu::target(SDK_ENCODER_AVX512)]] char* write_units_avx512(char* out, const Py_UCS2* p, const Py_UCS2* end) {
    const Py_UCS2* last = end - 32;
    unsigned overlap = 0;
    while (true) {
        char* next = write_block_avx512(out, _mm512_loadu_si512(p), overlap);
        if (next == nullptr) [[unlikely]] {
            return write_units_from_block(out, p, end, overlap);
        }
        out = next;
        p += 32;
        if (p > last) {
            if (p == end) {
                return out;
            }
            overlap = static_cast<unsigned>(p - last);
            p = last;
        }
    }
}

// The last `left` bytes before `end`, when the blocks of 32 that hold them,
// `from` bytes into the last 64, hold nothing escaped but Latin-1 (`escaped`
// the mask of those 64): the blocks widened to two-byte units and written by
// that path's loop, from the start of the text of their bytes before the
// last ones, which is there already by the same rule. Out of line and cold,
// so that it lies apart from the walk: inlined, its two blocks moved every
// function after them by 1,280 bytes, and 200 levels at indent=None took 7%
// longer for it.
[[gnu::target(SDK_ENCODER_AVX512), gnu::cold, gnu::noinline]] char* write_latin1_tail(char* out, const std::uint8_t* end, unsigned from,
                                                                                    unsigned left, std::uint64_t escaped) {
    alignas(64) Py_UCS2 units[64];
    __m512i bytes = _mm512_loadu_si512(end - 64);
    _mm512_store_si512(units, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(bytes)));
    _mm512_store_si512(units + 32, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(bytes, 1)));
    unsigned written = 64 - from - left;  // fewer than 32
    std::uint64_t escaped_written = escaped >> from & ((std::uint64_t{1} << written) - 1);
    out -= written + 5 * static_cast<unsigned>(std::popcount(escaped_written));
    return write_units_avx512(out, units + from, units + 64);
}

// Which of 64 `bytes` are written otherwise than as themselves: the three
// compares side by side, not one masking the next, as a block after an
// escape waits for this one's mask.
[[gnu::target(SDK_ENCODER_AVX512)]] inline std::uint64_t escaped_bytes(__m512i bytes) {
    __mmask64 printable = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8(' ')), _mm512_set1_epi8(0x7F - ' '));
    __mmask64 special = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
    return ~static_cast<std::uint64_t>(printable) | special;
}

// For each byte below 0x80 that byte_escapes writes as a backslash and a
// letter, the letter; zero for every other.
alignas(64) constexpr auto pair_letters = [] {
    std::array<std::uint8_t, 128> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        if (byte_escapes[c].length == 2) {
            table[c] = static_cast<std::uint8_t>(byte_escapes[c].text[1]);
        }
    }
    return table;
}();

// Each byte's place in a block of 64, from which its text is moved on by
// the backslashes written before it.
alignas(64) constexpr auto block_places = [] {
    std::array<std::uint8_t, 64> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

// A block of `count` (up to 64) `bytes` whose `escaped` ones are written as
// a backslash and a letter (line feeds, tabs, quotes, backslashes), in one
// permute and one store: each byte of text read from its own place less the
// backslashes before it, each escaped byte as its letter, a backslash in
// each gap. As many bytes are taken as their text fits in the 64 stored, the
// rest left to the caller; how many, or 0 with nothing written when an
// escaped byte is written otherwise.
[[gnu::target(SDK_ENCODER_AVX512)]] inline unsigned write_pairs_block(char*& out, __m512i bytes, std::uint64_t escaped,
                                                                      unsigned count) {
    __m512i letters = _mm512_permutex2var_epi8(_mm512_load_si512(pair_letters.data()), bytes,
                                               _mm512_load_si512(pair_letters.data() + 64));
    std::uint64_t paired = _mm512_test_epi8_mask(letters, letters) & ~_mm512_movepi8_mask(bytes);
    if ((escaped & ~paired) != 0) {
        return 0;
    }
    __m512i from = _mm512_load_si512(block_places.data());
    std::uint64_t backslashes = 0;
    unsigned taken = count;
    unsigned placed = 0;
    for (std::uint64_t left = escaped; left != 0; left &= left - 1, ++placed) {
        auto at = static_cast<unsigned>(std::countr_zero(left));
        unsigned backslash = at + placed;  // its place in the text
        if (backslash >= 63) {
            taken = at;  // its letter would fall past the 64
            break;
        }
        backslashes |= std::uint64_t{1} << backslash;
        from = _mm512_mask_sub_epi8(from, ~((std::uint64_t{2} << backslash) - 1), from, _mm512_set1_epi8(1));
    }
    taken = std::min(taken, 64 - placed);
    __m512i text = _mm512_permutexvar_epi8(from, _mm512_mask_mov_epi8(bytes, escaped, letters));
    _mm512_storeu_si512(out, _mm512_mask_mov_epi8(text, backslashes, _mm512_set1_epi8('\\')));
    out += taken + placed;
    return taken;
}

// One-byte text, at least 64 bytes of it, sixty-four at a time where the
// processor has the AVX-512 path: in half the steps of the AVX2 loop (about
// half the time of a long ASCII line). Each block is stored as it is, then
// taken whole when plain; when a few or more of its bytes are Latin-1 and
// nothing else is escaped, written as two-byte units by that path's blocks
// instead; when up to sixteen are escaped, each as a backslash and a letter,
// by write_pairs_block (a step for each line feed took a log's lines twice
// as long); else as take_stored_block says. The last bytes, when the last 64
// are plain, are copied as those 64 over what is written of them, and when
// they are plain themselves, stored alone under a mask; when the
// blocks of 32 that hold them hold nothing escaped but Latin-1, go through
// the two-byte loop (write_latin1_tail); when eight or more with escapes of
// a backslash and a letter, through write_pairs_block; else to the AVX2 loop,
// their last 32 in the string.
[[gnu::target(SDK_ENCODER_AVX512)]] char* write_units_avx512(char* out, const std::uint8_t* p, const std::uint8_t* end) {
    constexpr int few_latin1 = 2;  // fewer go a step of the loop each
    constexpr int few_pairs = 16;  // more go through the table
    while (end - p >= 64) {
        __m512i bytes = _mm512_loadu_si512(p);
        std::uint64_t escaped = escaped_bytes(bytes);
        _mm512_storeu_si512(out, bytes);
        if (escaped == 0) {
            out += 64;
            p += 64;
            continue;
        }
        if (std::popcount(escaped) > few_latin1 && (escaped & ~_mm512_movepi8_mask(bytes)) == 0) {
            // The two-byte blocks write every unit past 0x7E as \u00XX and
            // take every other here as itself: they decline none.
            out = write_block_avx512(out, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(bytes)), 0);
            out = write_block_avx512(out, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(bytes, 1)), 0);
            p += 64;
            continue;
        }
        if (std::popcount(escaped) <= few_pairs) {
            if (unsigned taken = write_pairs_block(out, bytes, escaped, 64); taken != 0) {
                p += taken;
                continue;
            }
        }
        take_stored_block<64>(out, p, escaped);
    }
    auto left = static_cast<unsigned>(end - p);
    if (left == 0) {
        return out;
    }
    __m512i last = _mm512_loadu_si512(end - 64);
    std::uint64_t escaped = escaped_bytes(last);
    if (escaped == 0) {
        // Those of the 64 before `p` are plain too, one byte each of what
        // is written.
        _mm512_storeu_si512(out + left - 64, last);
        return out + left;
    }
    if (escaped >> (64 - left) == 0) {
        // Only bytes before `p`, written already, are escaped (a message's
        // one accented letter): the last bytes alone, stored in their place.
        _mm512_mask_storeu_epi8(out + left - 64, ~std::uint64_t{0} << (64 - left), last);
        return out + left;
    }
    unsigned from = left <= 32 ? 32 : 0;  // the blocks of 32 of the last 64 that hold the last bytes
    if ((escaped & ~_mm512_movepi8_mask(last)) >> from == 0) {
        return write_latin1_tail(out, end, from, left, escaped);
    }
    // Enough last bytes that their worst case and store_slack hold a 64-byte
    // store go as one block, loaded under a mask (what lies past the string
    // is neither read nor escaped), and what its text leaves of them through
    // the table.
    constexpr unsigned fewest_for_block = (64 - store_slack + 5) / 6;
    if (left >= fewest_for_block) {
        std::uint64_t present = (std::uint64_t{1} << left) - 1;
        __m512i rest = _mm512_maskz_loadu_epi8(present, p);
        std::uint64_t rest_escaped = escaped_bytes(rest) & present;
        if (std::popcount(rest_escaped) <= few_pairs) {
            if (unsigned taken = write_pairs_block(out, rest, rest_escaped, left); taken != 0) {
                return write_bytes(out, p + taken, end);
            }
        }
    }
    return write_units_avx2(out, p, end);
}

char* write_units(char* out, const std::uint8_t* p, const std::uint8_t* end);

// ASCII text of 33 to 128 bytes (messages, paths, most log lines), where the
// processor has the AVX-512 path: in one load under a mask, or as its first
// and its last 64 bytes, stored whole when nothing in it is escaped, else
// written as any one-byte text. Such a string then costs two compares and a
// store or two, without the loop's setup. The 64 bytes stored for a shorter
// text lie within the worst case reserved for 33.
constexpr Py_ssize_t longest_medium_ascii = 128;

[[gnu::target(SDK_ENCODER_AVX512)]] char* write_ascii_avx512(char* out, const std::uint8_t* p, const std::uint8_t* end) {
    auto length = static_cast<unsigned>(end - p);
    if (length <= 64) {
        std::uint64_t present = ~std::uint64_t{0} >> (64 - length);
        __m512i bytes = _mm512_maskz_loadu_epi8(present, p);
        if ((escaped_bytes(bytes) & present) == 0) {
            _mm512_storeu_si512(out, bytes);
            return out + length;
        }
    } else {
        __m512i first = _mm512_loadu_si512(p);
        __m512i last = _mm512_loadu_si512(end - 64);
        if ((escaped_bytes(first) | escaped_bytes(last)) == 0) {
            _mm512_storeu_si512(out, first);
            _mm512_storeu_si512(out + length - 64, last);
            return out + length;
        }
    }
    return write_units(out, p, end);
}

// Four-byte text as UTF-16 (below), eight code points a step where none of
// them is past U+FFFF, where the processor has AVX2; else one at a time.
[[gnu::target("avx2")]] Py_UCS2* to_utf16_avx2(Py_UCS2* units, const Py_UCS4* p, const Py_UCS4* end) {
    const __m256i last_of_bmp = _mm256_set1_epi32(0xFFFF);  // code points are below 2^31: signed compares hold
    for (; end - p >= 8; p += 8) {
        __m256i points = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(points, last_of_bmp)) != 0) {
            units = to_utf16_by_point(units, p, p + 8);
            continue;
        }
        // Each lane's four, narrowed twice over; the first copy of each lane's.
        __m256i narrowed = _mm256_permute4x64_epi64(_mm256_packus_epi32(points, points), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(units), _mm256_castsi256_si128(narrowed));
        units += 8;
    }
    return to_utf16_by_point(units, p, end);
}

// Four-byte text as UTF-16 (below), sixteen code points a step, where the
// processor also has VBMI2's compress: each code point made its unit and,
// past U+FFFF, its surrogate pair's units in one 32-bit lane, and the second
// unit of every lane that has none squeezed out. Such a step stores 64
// bytes, of which the next step's units overwrite what is not its own. The
// last code points go eight at a time, then one at a time.
const bool cpu_has_avx512_vbmi2 = [] {
    __builtin_cpu_init();
    return cpu_has_avx512_vbmi && __builtin_cpu_supports("avx512vbmi2") != 0 && __builtin_cpu_supports("bmi2") != 0;
}();

[[gnu::target(SDK_ENCODER_AVX512 ",avx512vbmi2,bmi2")]] Py_UCS2* to_utf16_avx512(Py_UCS2* units, const Py_UCS4* p,
                                                                                 const Py_UCS4* end) {
    const __m512i last_of_bmp = _mm512_set1_epi32(0xFFFF);
    for (; end - p >= 16; p += 16) {
        __m512i points = _mm512_loadu_si512(p);
        __mmask16 astral = _mm512_cmpgt_epu32_mask(points, last_of_bmp);
        if (astral == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(units), _mm512_cvtepi32_epi16(points));
            units += 16;
            continue;
        }
        __m512i past = _mm512_sub_epi32(points, _mm512_set1_epi32(0x10000));
        __m512i high = _mm512_or_si512(_mm512_srli_epi32(past, 10), _mm512_set1_epi32(0xD800));
        __m512i low = _mm512_or_si512(_mm512_and_si512(past, _mm512_set1_epi32(0x3FF)), _mm512_set1_epi32(0xDC00));
        __m512i pairs = _mm512_or_si512(_mm512_mask_mov_epi32(points, astral, high), _mm512_slli_epi32(low, 16));
        auto kept = static_cast<__mmask32>(0x55555555u | _pdep_u32(astral, 0xAAAAAAAAu));
        _mm512_storeu_si512(units, _mm512_maskz_compress_epi16(kept, pairs));
        units += 16 + std::popcount(static_cast<unsigned>(astral));
    }
    return to_utf16_avx2(units, p, end);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

char* write_units(char* out, const std::uint8_t* p, const std::uint8_t* end) {
#if defined(SDK_ENCODER_AVX2)
    if (cpu_has_avx512_vbmi && end - p >= 64) {
        return write_units_avx512(out, p, end);
    }
    if (cpu_has_avx2 && end - p >= 32) {
        return write_units_avx2(out, p, end);
    }
#endif
    return write_units_by_block(out, p, end);
}

char* write_units(char* out, const Py_UCS2* p, const Py_UCS2* end) {
#if defined(SDK_ENCODER_AVX2)
    if (cpu_has_avx512_vbmi && end - p >= 32) {
        return write_units_avx512(out, p, end);
    }
    if (cpu_has_avx2 && end - p >= 16) {
        return write_units_avx2(out, p, end);
    }
#endif
    return write_units_by_four(out, p, end);
}

// Four-byte text. json.dumps writes a character past U+FFFF as the \uXXXX of
// each unit of its UTF-16 surrogate pair, and every other one as two-byte
// text has it written, so four-byte text is written as the two-byte text of
// its UTF-16: converted a piece at a time on the stack, then written by the
// two-byte paths (a character at a time, it took six to nine times orjson's
// time on lines with an emoji).
constexpr std::ptrdiff_t utf16_piece = 512;  // code points; at most twice as many units
// Units past the text that a step of the conversion may store: the compress
// step stores 32 units, at least 16 of them its own.
constexpr std::ptrdiff_t utf16_store_slack = 32 - 16;

// The UTF-16 of the code points from `p` to `end`, by the widest conversion
// the processor and their number allow, as write_units chooses its loop.
Py_UCS2* to_utf16(Py_UCS2* units, const Py_UCS4* p, const Py_UCS4* end) {
#if defined(SDK_ENCODER_AVX2)
    if (cpu_has_avx512_vbmi2 && end - p >= 16) {
        return to_utf16_avx512(units, p, end);
    }
    if (cpu_has_avx2 && end - p >= 8) {
        return to_utf16_avx2(units, p, end);
    }
#endif
    return to_utf16_by_point(units, p, end);
}

char* write_units(char* out, const Py_UCS4* p, const Py_UCS4* end) {
    alignas(64) Py_UCS2 units[2 * utf16_piece + utf16_store_slack];
    while (p < end) {
        const Py_UCS4* to = end - p > utf16_piece ? p + utf16_piece : end;
        out = write_units(out, units, to_utf16(units, p, to));
        p = to;
    }
    return out;
}

// Units `from` to `to` of a str's `data`, of `kind`. Out of line, so that
// what the paths of one kind keep in registers is set up by that kind alone,
// not by every string that calls.
[[gnu::noinline]] char* write_text(char* out, int kind, const void* data, Py_ssize_t from, Py_ssize_t to) {
    if (kind == PyUnicode_2BYTE_KIND) {
        const auto* units = static_cast<const Py_UCS2*>(data);
        return write_units(out, units + from, units + to);
    }
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto* units = static_cast<const std::uint8_t*>(data);
        return write_units(out, units + from, units + to);
    }
    const auto* units = static_cast<const Py_UCS4*>(data);
    return write_units(out, units + from, units + to);
}

// ---------------------------------------------------------------------------
// Numbers

// The two digits of each number below 100.
constexpr auto decimal_pairs = [] {
    std::array<char, 200> table{};
    for (int n = 0; n < 100; ++n) {
        table[2 * n] = static_cast<char>('0' + n / 10);
        table[2 * n + 1] = static_cast<char>('0' + n % 10);
    }
    return table;
}();

// The digits of `n`, below 10,000, as std::to_chars writes them but without
// its loops: most ints a document holds (counts, sizes, small ids).
inline char* write_small_decimal(char* out, std::uint32_t n) {
    if (n < 100) {
        if (n < 10) {
            *out = static_cast<char>('0' + n);
            return out + 1;
        }
        std::memcpy(out, &decimal_pairs[2 * n], 2);
        return out + 2;
    }
    if (n < 1000) {
        *out = static_cast<char>('0' + n / 100);
        std::memcpy(out + 1, &decimal_pairs[2 * (n % 100)], 2);
        return out + 3;
    }
    std::memcpy(out, &decimal_pairs[2 * (n / 100)], 2);
    std::memcpy(out + 2, &decimal_pairs[2 * (n % 100)], 2);
    return out + 4;
}

// `n` below 10^16 as sixteen digits, leading zeros included. With SSE2 (all
// of x86-64) the four groups of four digits are split into pairs and then
// digits in sixteen-bit lanes, a multiplication and a subtraction a step,
// where the table takes a division and a copy a pair.
#if defined(__SSE2__)
inline void write_sixteen_digits(char* out, std::uint64_t n) {
    auto high = static_cast<std::uint32_t>(n / 100'000'000), low = static_cast<std::uint32_t>(n % 100'000'000);
    // Each group (below 10,000) in the low half of a 32-bit lane, in text order.
    __m128i groups = _mm_setr_epi32(static_cast<int>(high / 10000), static_cast<int>(high % 10000),
                                    static_cast<int>(low / 10000), static_cast<int>(low % 10000));
    // x / 100 is (x * 5243) >> 19 below 43,699; x / 10 is (x * 6554) >> 16 below 16,389.
    __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi32(5243)), 3);
    __m128i pairs = _mm_sub_epi16(groups, _mm_mullo_epi16(hundreds, _mm_set1_epi32(100)));
    pairs = _mm_or_si128(hundreds, _mm_slli_epi32(pairs, 16));  // each pair in a 16-bit lane
    __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
    __m128i units = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
    __m128i digits = _mm_or_si128(tens, _mm_slli_epi16(units, 8));  // each digit in a byte
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(digits, _mm_set1_epi8('0')));
}
#else
// `n` below 10^8 as eight digits, leading zeros included.
inline void write_eight_digits(char* out, std::uint32_t n) {
    std::uint32_t high = n / 10000, low = n % 10000;
    std::memcpy(out, &decimal_pairs[2 * (high / 100)], 2);
    std::memcpy(out + 2, &decimal_pairs[2 * (high % 100)], 2);
    std::memcpy(out + 4, &decimal_pairs[2 * (low / 100)], 2);
    std::memcpy(out + 6, &decimal_pairs[2 * (low % 100)], 2);
}

inline void write_sixteen_digits(char* out, std::uint64_t n) {
    constexpr std::uint64_t eight_digits = 100'000'000;
    write_eight_digits(out, static_cast<std::uint32_t>(n / eight_digits));
    write_eight_digits(out + 8, static_cast<std::uint32_t>(n % eight_digits));
}
#endif

constexpr auto powers_of_ten = [] {
    std::array<std::uint64_t, 20> table{};
    table[0] = 1;
    for (std::size_t i = 1; i < table.size(); ++i) {
        table[i] = table[i - 1] * 10;
    }
    return table;
}();

// repr() of a finite float, without allocating: the shortest digits that read
// back as the same double (float_digits.cpp), laid out as the interpreter's
// 'r' format does: plain notation while the decimal point falls within 4
// places before and 16 after the first digit, "d.ddde+XX" otherwise, and
// ".0" on integers. `out` has room for float_room bytes: the layouts copy
// runs of digits as fixed-size pieces, whose bytes past the text (34 at
// most) are overwritten by what follows or left unused.
constexpr std::size_t float_room = 40;

char* write_float_repr(char* out, double value) {
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (value == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    Decimal decimal = shortest_decimal(value);
    // At most 17 digits, the last not a zero: written as seventeen with
    // leading zeros, and read from the first that is not.
    constexpr std::uint64_t sixteen_digits = 10'000'000'000'000'000;
    std::uint64_t n = decimal.digits;
    char padded[40] = {};  // room for the fixed-size reads below
    padded[0] = static_cast<char>('0' + n / sixteen_digits);
    write_sixteen_digits(padded + 1, n % sixteen_digits);
    int count = (std::bit_width(n) * 1233) >> 12;  // the digits, or one fewer
    count += n >= powers_of_ten[static_cast<std::size_t>(count)];
    const char* digits = padded + 17 - count;
    int exponent = decimal.exponent + count - 1;  // of the first digit
    int point = exponent + 1;  // digits before the decimal point
    if (point <= -4 || point > 16) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, 16);
            out += count - 1;
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            *out++ = '0';
        }
        return std::to_chars(out, out + 4, magnitude).ptr;
    }
    if (point <= 0) {
        // "0.", up to three zeros, the digits.
        std::memcpy(out, "0.000", 5);
        out += 2 - point;
        std::memcpy(out, digits, 17);
        return out + count;
    }
    if (point >= count) {
        // The digits, zeros up to the point, ".0".
        std::memcpy(out, digits, 17);
        std::memcpy(out + count, "0000000000000000", 16);
        out += point;
        std::memcpy(out, ".0", 2);
        return out + 2;
    }
    std::memcpy(out, digits, 16);
    out += point;
    *out = '.';
    std::memcpy(out + 1, digits + point, 16);
    return out + 1 + (count - point);
}

// ---------------------------------------------------------------------------
// Layout

// The line break and indentation of each level as one run: "\n" followed by
// the indent repeated, made once per call and extended as deeper levels come.
class Indentation {
public:
    // Each level is `width` bytes of `pattern` repeated (`pattern_size` > 0
    // bytes; a width of 0 gives line breaks without indentation).
    // Runs this long or shorter are copied whole.
    static constexpr std::size_t short_run = 32;

    Indentation(const char* pattern, std::size_t pattern_size, std::size_t width)
        : pattern_(pattern), pattern_size_(pattern_size), width_(width), repeated_(pattern_size == 1 ? pattern[0] : '\0') {
        text_[0] = '\n';
        std::size_t run = width_ > 0 ? 1 + (short_run + pattern_size_ - 1) / pattern_size_ * pattern_size_ : 0;
        if (run <= sizeof stack_) {
            fill(run);
        }
    }

    // Whether the first short_run bytes of text() are made.
    bool has_short_run() const { return made_ >= short_run; }
    // Whether each indent is one byte repeated (an int indent, a tab): the
    // byte, else 0.
    char repeated_byte() const { return repeated_; }
    Indentation(const Indentation&) = delete;
    Indentation& operator=(const Indentation&) = delete;
    ~Indentation() {
        if (text_ != stack_) {
            PyMem_Free(text_);
        }
    }

    // "\n" and `level` indents: the first size_of(level) bytes of text(),
    // once has(level) holds; false with MemoryError set when it cannot.
    std::size_t size_of(int level) const { return 1 + static_cast<std::size_t>(level) * width_; }
    const char* text() const { return text_; }
    bool has(int level) { return size_of(level) <= made_ || extend(size_of(level)); }

private:
    // Repeats the pattern from made_ up to `size` (a whole number of
    // patterns past the line break, as every level is).
    void fill(std::size_t size) {
        if (made_ == 1 && size > 1) {
            std::memcpy(text_ + 1, pattern_, pattern_size_);
            made_ += pattern_size_;
        }
        while (made_ < size) {
            std::size_t n = made_ - 1 < size - made_ ? made_ - 1 : size - made_;
            std::memcpy(text_ + made_, text_ + 1, n);
            made_ += n;
        }
    }

    [[gnu::cold, gnu::noinline]] bool extend(std::size_t needed) {
        std::size_t size = made_ * 2 > needed ? made_ * 2 : needed;
        size = 1 + (size - 1 + pattern_size_ - 1) / pattern_size_ * pattern_size_;
        if (text_ == stack_ && size <= sizeof stack_) {
            fill(size);
            return true;
        }
        char* text = static_cast<char*>(PyMem_Malloc(size));
        if (text == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(text, text_, made_);
        if (text_ != stack_) {
            PyMem_Free(text_);
        }
        text_ = text;
        fill(size);
        return true;
    }

    const char* pattern_;
    std::size_t pattern_size_;
    std::size_t width_;
    char repeated_;
    char stack_[256];
    char* text_ = stack_;
    std::size_t made_ = 1;
};

// The Python frames running on this thread, or -1 in doubt: the thread
// state's own count where it may be read; elsewhere the frames are walked,
// up to `limit` of them, which materialises them and may allocate: it runs
// before anything of the document is read.
int frames_running(int limit) {
#ifdef SDK_RECURSION_COUNTS
    if (built_for_this_interpreter) {
        PyThreadState* state = PyThreadState_Get();
        return state->py_recursion_limit - state->py_recursion_remaining;
    }
#endif
    if (PyEval_GetGlobals() == nullptr) {
        return 0;  // a call from C, with no frame at all
    }
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    if (!frame) {
        return -1;  // one that could not be made
    }
    int frames = 0;
    while (frame && frames < limit) {
        ++frames;
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return frames;
}

// How many levels of containers dumps could go into before the interpreter's
// recursion limit stops it, as called from the running frame; 0 in doubt.
int levels_dumps_could_nest() {
    int limit = Py_GetRecursionLimit();
    int frames = frames_running(limit);
    int levels = limit - frames - dumps_frames;
    return frames < 0 || levels < 0 ? 0 : levels;
}

// ---------------------------------------------------------------------------
// The containers being written

// The slot of `object` in a table of 2^bits slots keyed by address: objects
// are 16-byte aligned, so the bits above those, mixed.
template <int bits>
std::size_t address_slot(const PyObject* object) {
    auto hash = (reinterpret_cast<std::uintptr_t>(object) >> 4) * std::uint64_t{0x9E3779B97F4A7C15};
    return static_cast<std::size_t>(hash >> (64 - bits));
}

// The containers from the envelope down to the one being written, by level,
// so that a container holding itself is declined where it repeats, not at
// the depth bound, which would write what precedes the repeat at every level
// (dumps meets the cycle once). Shallow paths, nearly all of them, are
// searched in turn; from `searched_levels` down the path is also a hash set
// of levels, made then from the levels above and kept until the walk ends.
// Containers leave it in the reverse of their arrival, so emptying a
// container's slot restores the set exactly as it was before it came.
class Path {
public:
    static constexpr int searched_levels = 16;

    Path() = default;
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;

    // Puts `container` (null for the envelope itself) at `level`; false
    // when it is already on the path, above. A container whose one reference
    // is the item or member it was reached through cannot be above: one
    // there is held by its own parent as well. It is put as null, compared
    // with nothing and never hashed, as records and nested lists mostly are.
    bool arrive(int level, PyObject* container) {
        if (container != nullptr && Py_REFCNT(container) == 1) {
            path_[level] = nullptr;
            slot_of_[level] = empty;
            return true;
        }
        if (!hashed_ && level >= searched_levels) {
            std::fill(std::begin(slots_), std::end(slots_), empty);
            hashed_ = true;
            for (int above = 0; above < level; ++above) {
                add(above);
            }
        }
        if (hashed_) {
            path_[level] = container;
            return add(level);
        }
        for (int above = 0; above < level; ++above) {
            if (path_[above] == container) {
                return false;
            }
        }
        path_[level] = container;
        return true;
    }

    // After the container at `level` has been written.
    void leave(int level) {
        if (hashed_ && slot_of_[level] != empty) {
            slots_[slot_of_[level]] = empty;
        }
    }

private:
    // Levels and slots both fit in 16 bits; the set takes 2 KiB of the
    // call's stack, not 8 for pointers.
    using Small = std::int16_t;
    static constexpr Small empty = -1;
    static constexpr int slot_bits = 10;
    static constexpr std::size_t slot_count = std::size_t{1} << slot_bits;  // twice the levels: short probes
    static_assert(slot_count >= 2 * max_depth && slot_count <= 32768);

    bool add(int level) {
        PyObject* container = path_[level];
        slot_of_[level] = empty;
        if (container == nullptr) {
            return true;
        }
        for (std::size_t slot = address_slot<slot_bits>(container);; slot = (slot + 1) % slot_count) {
            if (slots_[slot] == empty) {
                slots_[slot] = static_cast<Small>(level);
                slot_of_[level] = static_cast<Small>(slot);
                return true;
            }
            if (path_[slots_[slot]] == container) {
                return false;
            }
        }
    }

    PyObject* path_[max_depth];  // by level (borrowed); past the current level, stale
    Small slot_of_[max_depth];   // each level's slot, once hashed
    Small slots_[slot_count];    // the levels in the hash set, filled only once hashed_
    bool hashed_ = false;
};

// ---------------------------------------------------------------------------
// The walk

constexpr Encoding done = Encoding::done;
constexpr Encoding declined = Encoding::declined;
constexpr Encoding failed = Encoding::failed;

// One walk for each layout, so that the one-line layout's walk holds no test
// of the indentation at all.
template <bool pretty>
class Encoder {
public:
    // `indentation` is null for the one-line layout; `guarded`, whether the
    // walk enters the recursion guard as it goes down.
    Encoder(Indentation* indentation, int depth_limit, bool guarded)
        : indentation_(indentation), depth_limit_(depth_limit), guarded_(guarded) {}
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        for (; entered_ > 0; --entered_) {
            Py_LeaveRecursiveCall();
        }
    }

    // Written where it is met, so that a scalar costs no call of its own:
    // only containers, numbers and long or non-ASCII strings are called.
    // By type: strings and ints, the commonest values, first; then lists
    // and dicts, which every record and every level of nesting is, before
    // the rarer scalars; tuples, which JSON text never decodes to, last.
    [[gnu::always_inline]] Encoding value(PyObject* object, int level) {
        PyTypeObject* type = Py_TYPE(object);
        if (type == &PyUnicode_Type) {
            return string(object);
        }
        if (type == &PyLong_Type) {
            return integer(object);
        }
        if (type == &PyList_Type) {
            return sequence(object, PyList_GET_SIZE(object), reinterpret_cast<PyListObject*>(object)->ob_item, level);
        }
        if (type == &PyDict_Type) {
            return mapping(object, level);
        }
        if (type == &PyFloat_Type) {
            return floating(PyFloat_AS_DOUBLE(object));
        }
        if (type == &PyBool_Type) {
            return object == Py_True ? literal("true") : literal("false");
        }
        if (object == Py_None) {
            return literal("null");
        }
        if (type == &PyTuple_Type) {
            return sequence(object, PyTuple_GET_SIZE(object), reinterpret_cast<PyTupleObject*>(object)->ob_item, level);
        }
        return declined;  // anything else is dumps' to handle, default=str and all
    }

    // The envelope's five members, as dumps writes the dict make_envelope
    // would have built.
    Encoding envelope(const EnvelopeValues& values) {
        const struct {
            const Kept& key;
            PyObject* value;
        } members[] = {
            {names::schema_version, values.schema_version}, {names::ok, values.ok}, {names::data, values.data},
            {names::errors, values.errors},                 {names::warnings, values.warnings},
        };
        if (!enter(0, nullptr)) {
            return declined;
        }
        Encoding e = open('{', 0);
        for (std::size_t i = 0; e == done && i < std::size(members); ++i) {
            if (i > 0) {
                e = separator(1);
            }
            if (e == done) {
                e = string(members[i].key);
            }
            if (e == done) {
                e = literal(": ");
            }
            if (e == done) {
                e = members[i].value != nullptr ? value(members[i].value, 1) : empty_list(1);
            }
        }
        if (e == done) {
            e = close('}', 0);
        }
        path_.leave(0);
        return e;
    }

private:
    template <std::size_t N>
    Encoding literal(const char (&text)[N]) {
        if (!out_.reserve(N - 1)) {
            return failed;
        }
        out_.add(text);
        return done;
    }

    [[gnu::always_inline]] Encoding string(PyObject* text) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        // Most strings are short and ASCII (keys, names): one reserve, then
        // copied whole when nothing in them is escaped, else a byte at a
        // time through the table.
        constexpr Py_ssize_t short_string = 32;
        if (PyUnicode_IS_COMPACT_ASCII(text) && length <= short_string) {
            if (!out_.reserve(static_cast<std::size_t>(length) * 6 + store_slack + 2)) {
                return failed;
            }
            const auto* units = static_cast<const std::uint8_t*>(PyUnicode_DATA(text));
            auto size = static_cast<std::size_t>(length);
            char* cursor = out_.cursor();
            *cursor++ = '"';
            if (plain_short(units, size)) {
                copy_short(cursor, reinterpret_cast<const char*>(units), size);
                cursor += size;
            } else {
                cursor = write_bytes(cursor, units, units + size);
            }
            *cursor++ = '"';
            out_.move_to(cursor);
            return done;
        }
        return long_string(text);
    }

    // Both quotes and the worst case of a string's characters in one
    // reserve, for all but long strings, which go in pieces so that what is
    // reserved stays small.
    static constexpr Py_ssize_t piece = 4096;

    // A string of one piece that goes straight to its loop: both quotes and
    // the worst case of its `length` units of `Unit` in one reserve, its text
    // written by `write(out, units, end)`, which returns where the text ends.
    // The loop is a template argument, not a lambda, so that both walks'
    // copies of long_string stay the same code, which the compiler keeps once.
    template <typename Unit, char* (*write)(char*, const Unit*, const Unit*)>
    [[gnu::always_inline]] Encoding whole_string(PyObject* text, Py_ssize_t length) {
        if (!out_.reserve(static_cast<std::size_t>(length) * 6 + store_slack + 2)) {
            return failed;
        }
        const auto* units = static_cast<const Unit*>(PyUnicode_DATA(text));
        char* cursor = out_.cursor();
        *cursor++ = '"';
        cursor = write(cursor, units, units + length);
        *cursor++ = '"';
        out_.move_to(cursor);
        return done;
    }

    // A string longer than a short one, or not compact ASCII.
    [[gnu::noinline]] Encoding long_string(PyObject* text) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
#if defined(SDK_ENCODER_AVX2)
        // ASCII up to 128 bytes, where AVX-512 is, takes its two compares
        // (2,000 messages of 85 bytes in 0.76 of the loop's time). Not in
        // string(): any change there moves the walk's code, and the records
        // took 1.2 to 1.5% longer for it.
        if (cpu_has_avx512_vbmi && PyUnicode_IS_COMPACT_ASCII(text) && length <= longest_medium_ascii) {
            return whole_string<std::uint8_t, write_ascii_avx512>(text, length);
        }
        // Two-byte text of one piece that the AVX-512 loop takes (nearly
        // every string of a non-Latin script) goes straight to it: the calls
        // that choose the loop, and the registers that the pieces' loop
        // saves, took 3 to 6% of a document of such strings.
        if (cpu_has_avx512_vbmi && PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND && length >= 32 && length <= piece) {
            return whole_string<Py_UCS2, write_units_avx512>(text, length);
        }
#endif
        // So does one-byte text of one piece (paths, messages, log lines).
        if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND && length <= piece) {
            return whole_string<std::uint8_t, write_units>(text, length);
        }
        return string_in_pieces(text, length);
    }

    [[gnu::noinline]] Encoding string_in_pieces(PyObject* text, Py_ssize_t length) {
        int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        std::size_t per_unit = kind == PyUnicode_4BYTE_KIND ? 12 : 6;
        Py_ssize_t from = 0;
        do {
            Py_ssize_t to = length - from > piece ? from + piece : length;
            if (!out_.reserve(static_cast<std::size_t>(to - from) * per_unit + store_slack + 2)) {
                return failed;
            }
            char* cursor = out_.cursor();
            if (from == 0) {
                *cursor++ = '"';
            }
            cursor = write_text(cursor, kind, data, from, to);
            if (to == length) {
                *cursor++ = '"';
            }
            out_.move_to(cursor);
            from = to;
        } while (from < length);
        return done;
    }

    // Where it is met, an int of one internal digit from 0 to 9,999: most
    // that a document holds (counts, sizes, small ids). Any other in a call.
    [[gnu::always_inline]] Encoding integer(PyObject* number) {
        auto* digits_of = reinterpret_cast<PyLongObject*>(number);
        if (built_for_this_interpreter && PyUnstable_Long_IsCompact(digits_of)) {
            Py_ssize_t value = PyUnstable_Long_CompactValue(digits_of);
            if (static_cast<std::size_t>(value) < 10000) {
                if (!out_.reserve(4)) {
                    return failed;
                }
                out_.move_to(write_small_decimal(out_.cursor(), static_cast<std::uint32_t>(value)));
                return done;
            }
            return decimal(value);
        }
        return large_integer(number);
    }

    // The text of an int that fits 64 bits.
    [[gnu::noinline]] Encoding decimal(long long value) {
        if (!out_.reserve(24)) {
            return failed;
        }
        char* cursor = out_.cursor();
        std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        *cursor = '-';
        cursor += value < 0;
        out_.move_to(magnitude < 10000 ? write_small_decimal(cursor, static_cast<std::uint32_t>(magnitude))
                                       : std::to_chars(cursor, cursor + 24, magnitude).ptr);
        return done;
    }

    // An int of more than one internal digit, or any int where they cannot be read.
    [[gnu::noinline]] Encoding large_integer(PyObject* number) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (!overflow) {
            return decimal(value);
        }
        // Past 64 bits: the int's own text, unless the interpreter refuses to
        // make it (the digit limit), which dumps then reports.
        Ref text = Ref::steal(PyObject_Repr(number));
        Py_ssize_t size = 0;
        const char* digits = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
        if (digits == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
                return failed;
            }
            PyErr_Clear();
            return declined;
        }
        if (!out_.reserve(static_cast<std::size_t>(size))) {
            return failed;
        }
        out_.add(digits, static_cast<std::size_t>(size));
        return done;
    }

    // float.__repr__, and the bare tokens for the values JSON has no number for.
    [[gnu::noinline]] Encoding floating(double value) {
        if (std::isnan(value)) {
            return literal("NaN");
        }
        if (std::isinf(value)) {
            return value > 0 ? literal("Infinity") : literal("-Infinity");
        }
        if (!out_.reserve(float_room)) {
            return failed;
        }
        out_.move_to(write_float_repr(out_.cursor(), value));
        return done;
    }

    // A key that is not a str, as dumps writes it: quoted.
    Encoding other_key(PyObject* key) {
        PyTypeObject* type = Py_TYPE(key);
        Encoding e = literal("\"");
        if (e != done) {
            return e;
        }
        if (key == Py_True) {
            e = literal("true");
        } else if (key == Py_False) {
            e = literal("false");
        } else if (key == Py_None) {
            e = literal("null");
        } else if (type == &PyLong_Type) {
            e = integer(key);
        } else if (type == &PyFloat_Type) {
            e = floating(PyFloat_AS_DOUBLE(key));
        } else {
            return declined;  // a key dumps refuses: its TypeError is the answer
        }
        return e == done ? literal("\"") : e;
    }

    // What comes before a member's value at `level`: the separator (unless
    // it is the first), the key and ": ". Records repeat the same key
    // objects, so a str key's text and its ": " are copied from where they
    // were last written, when that is remembered: at indent=None with the
    // separator, in one reserve. The document cannot change while it is
    // walked (no other code runs), so the same object is the same text. A
    // key is remembered at its slot, or at the slot beside it when another
    // key holds its own: so that two keys of one record that share a slot
    // (a pair among five keys in one layout of six, among ten in one of two)
    // do not each write the other out, record after record.
    Encoding member_key(PyObject* key, bool first, int level) {
        // Only str keys are remembered, and each is alive while the walk
        // runs: no other key is found there.
        std::size_t own = address_slot<key_slot_bits>(key);
        std::size_t slot = key_of_[own] == key ? own : own ^ 1;
        if (key_of_[slot] == key) {
            // Most keys and their ": " are copied as 32 bytes, in room
            // reserved for them: past the key, the bytes that followed where
            // it was written, which what comes next writes over.
            std::size_t size = key_size_[slot];
            std::size_t copied = size <= 32 ? 32 : size;
            char* cursor;
            if (!first && pretty) {
                cursor = break_line(level, ',', '\0', copied);
                if (cursor == nullptr) {
                    return failed;
                }
            } else {
                if (!out_.reserve(2 + copied)) {
                    return failed;
                }
                cursor = out_.cursor();
                if (!first) {
                    std::memcpy(cursor, ", ", 2);
                    cursor += 2;
                }
            }
            // Written before the cursor, the key ends at or before it, and
            // 32 bytes from its start within the room reserved.
            const char* text = out_.written(key_at_[slot]);
            if (size <= 32) {
                copy_32(cursor, text);
            } else {
                std::memcpy(cursor, text, size);
            }
            out_.move_to(cursor + size);
            return done;
        }
        const bool is_str = Py_TYPE(key) == &PyUnicode_Type;
        Encoding e = first ? done : separator(level);
        std::size_t at = out_.size();
        if (e == done) {
            e = is_str ? string(key) : other_key(key);
        }
        if (e == done) {
            e = literal(": ");
        }
        if (e == done && is_str) {
            slot = key_of_[own] == nullptr ? own : own ^ 1;
            key_of_[slot] = key;
            key_at_[slot] = at;
            key_size_[slot] = out_.size() - at;
        }
        return e;
    }

    // Whether a container at `level` is within the bound on nesting; empty
    // containers count too, as dumps gives them a frame of their own.
    bool within_depth(int level) const { return level < depth_limit_; }

    // Before a non-empty container at `level`: the bound, and the
    // interpreter's own guard against running out of C stack. The guard is
    // entered for each level the walk reaches and left only at the end, so
    // that it always holds what dumps would need for the deepest level so far.
    bool enter(int level, PyObject* container) {
        if (!within_depth(level)) {
            return false;
        }
        if (!path_.arrive(level, container)) {
            return false;  // it holds itself: dumps' ValueError is the answer
        }
        if (!guarded_) {
            return true;
        }
        for (int needed = recursion_per_level(pretty) * (level + 1); entered_ < needed; ++entered_) {
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
                PyErr_Clear();
                path_.leave(level);
                return false;
            }
        }
        return true;
    }

    Encoding empty_list(int level) { return within_depth(level) ? literal("[]") : declined; }

    // The line break and indentation of `level`, when indenting, after
    // `lead` and before `tail` where they are not '\0' (a comma, a
    // bracket), with `room` bytes more reserved past them for what the caller
    // writes next: the cursor past them, for the caller to write on from
    // and move to; null when there is no room. One reserve and one local
    // cursor for it all: a byte stored through the Output's own cursor may,
    // for all the compiler knows, have changed it, so that each write apart
    // reads it from memory again.
    [[gnu::always_inline]] char* break_line(int level, char lead, char tail, std::size_t room) {
        std::size_t size = indentation_->size_of(level);
        // The common short run as one fixed-size copy (the bytes past it are
        // overwritten by what follows); the run is made at least that long.
        // Room the text cannot grow to is a failure here too: it leaves
        // MemoryError set, which no later write may hide.
        if (size <= Indentation::short_run && indentation_->has_short_run()) {
            if (!out_.reserve(Indentation::short_run + 2 + room)) {
                return nullptr;
            }
            char* cursor = out_.cursor();
            const char* run = indentation_->text();
            if (lead != '\0') {
                *cursor++ = lead;
            }
            std::memcpy(cursor, run, Indentation::short_run);
            cursor += size;
            if (tail != '\0') {
                *cursor++ = tail;
            }
            return cursor;
        }
        return break_long_line(level, lead, tail, room);
    }

    char* break_long_line(int level, char lead, char tail, std::size_t room) {
        std::size_t size = indentation_->size_of(level);
        if (!out_.reserve(size + 2 + room)) {
            return nullptr;
        }
        char byte = indentation_->repeated_byte();
        if (byte == '\0' && !indentation_->has(level)) {
            return nullptr;
        }
        char* cursor = out_.cursor();
        if (lead != '\0') {
            *cursor++ = lead;
        }
        // A longer run of one byte is set, not copied: nothing to read.
        if (byte != '\0') {
            *cursor = '\n';
            std::memset(cursor + 1, byte, size - 1);
        } else {
            std::memcpy(cursor, indentation_->text(), size);
        }
        cursor += size;
        if (tail != '\0') {
            *cursor++ = tail;
        }
        return cursor;
    }

    Encoding line_break(int level, char lead, char tail) {
        char* cursor = break_line(level, lead, tail, 0);
        if (cursor == nullptr) {
            return failed;
        }
        out_.move_to(cursor);
        return done;
    }

    // Between two members or items of a container at `level` - 1.
    Encoding separator(int level) {
        if constexpr (pretty) {
            return line_break(level, ',', '\0');
        } else {
            return literal(", ");
        }
    }

    Encoding open(char bracket, int level) {
        if constexpr (pretty) {
            return line_break(level + 1, bracket, '\0');
        } else {
            if (!out_.reserve(1)) {
                return failed;
            }
            out_.add(bracket);
            return done;
        }
    }

    Encoding close(char bracket, int level) {
        if constexpr (pretty) {
            return line_break(level, '\0', bracket);
        } else {
            if (!out_.reserve(1)) {
                return failed;
            }
            out_.add(bracket);
            return done;
        }
    }

    // A list's or tuple's `size` items, at `item`. A list's items cannot
    // move while it is walked: no other code runs.
    //
    // The compact walk's copy starts a page, and its mapping follows it:
    // where in a page that code lay moved 200 levels at indent=None by up to
    // a tenth, so that code added anywhere before it could cost that. Pinned,
    // only a change to the walk itself moves it.
    [[gnu::noinline, gnu::aligned(pretty ? 64 : 4096)]] Encoding sequence(PyObject* items, Py_ssize_t size, PyObject* const* item, int level) {
        if (size == 0) {
            return empty_list(level);
        }
        if (!enter(level, items)) {
            return declined;
        }
        Encoding e = open('[', level);
        if (e == done) {
            e = value(item[0], level + 1);
        }
        for (Py_ssize_t i = 1; e == done && i < size; ++i) {
            e = separator(level + 1);
            if (e == done) {
                e = value(item[i], level + 1);
            }
        }
        if (e == done) {
            e = close(']', level);
        }
        path_.leave(level);
        return e;
    }

    [[gnu::noinline]] Encoding mapping(PyObject* dict, int level) {
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        if (size == 0) {
            return within_depth(level) ? literal("{}") : declined;
        }
        if (!enter(level, dict)) {
            return declined;
        }
        Encoding e = open('{', level);
        Py_ssize_t position = 0;
        PyObject* k;
        PyObject* v;
        // As many members as the dict holds, which cannot change while it is
        // walked: the call that would find none after the last is not made.
        for (Py_ssize_t i = 0; e == done && i < size && PyDict_Next(dict, &position, &k, &v); ++i) {
            e = member_key(k, i == 0, level + 1);
            if (e == done) {
                e = value(v, level + 1);
            }
        }
        if (e == done) {
            e = close('}', level);
        }
        path_.leave(level);
        return e;
    }

public:
    // After a walk that is done: the line feed, and the text as a str.
    Encoding end_line() { return literal("\n"); }
    Ref finish() { return out_.finish(); }

private:
    Output out_;  // held here, so that the walk reaches it without a pointer
    Indentation* indentation_;
    int depth_limit_;
    bool guarded_;
    int entered_ = 0;  // units of the recursion guard entered
    Path path_;
    // The str keys written so far, each at the slot a hash of its address
    // gives or the one beside it (member_key): the last one put in each
    // slot, where its text and the ": " after it are and how long they are.
    static constexpr int key_slot_bits = 6;
    PyObject* key_of_[std::size_t{1} << key_slot_bits] = {};
    std::size_t key_at_[std::size_t{1} << key_slot_bits];
    std::size_t key_size_[std::size_t{1} << key_slot_bits];
};

// The indent as dumps applies it: an int is that many spaces (none when not
// positive), a str is used as it is. False when the encoder does not know it.
struct IndentUnit {
    const char* pattern;
    std::size_t pattern_size;
    std::size_t width;
};

bool indent_unit(PyObject* indent, IndentUnit* unit) {
    if (PyBool_Check(indent) || PyLong_CheckExact(indent)) {
        int overflow = 0;
        long width = PyLong_AsLongAndOverflow(indent, &overflow);
        if (overflow || width > max_indent) {
            return false;
        }
        *unit = {" ", 1, width > 0 ? static_cast<std::size_t>(width) : 0};
        return true;
    }
    if (PyUnicode_CheckExact(indent) && PyUnicode_IS_ASCII(indent) && PyUnicode_GET_LENGTH(indent) <= max_indent) {
        auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(indent));
        *unit = {static_cast<const char*>(PyUnicode_DATA(indent)), size, size};
        return true;
    }
    return false;
}

// Whether the walk must enter the C recursion guard as it goes: unless the
// C recursion left covers all the `units` it could enter, each entry of
// which would then succeed and change nothing. The count is read where the
// thread state's layout is known; where the interpreter also checks the
// machine's stack at its entries (USE_STACKCHECK), or measures the stack
// instead of counting (3.14 on), they are always made.
bool recursion_guard_needed([[maybe_unused]] int units) {
#if defined(USE_STACKCHECK) || !defined(SDK_RECURSION_COUNTS)
    return true;
#else
    return !built_for_this_interpreter || PyThreadState_Get()->c_recursion_remaining < units;
#endif
}

// Runs `walk` over `encoder`, then adds the line feed and takes the text.
template <typename Walked, typename Walk>
Encoding run(Walked& encoder, Walk walk, Ref* text) {
    Encoding outcome = walk(encoder);
    if (outcome == Encoding::done) {
        outcome = encoder.end_line();
    }
    if (outcome == Encoding::done && !(*text = encoder.finish())) {
        outcome = Encoding::failed;
    }
    return outcome;
}

// Runs `walk` over an Encoder set up for `indent`.
template <typename Walk>
Encoded encode(PyObject* indent, Walk walk) {
    IndentUnit unit = {" ", 1, 0};
    bool pretty = indent != Py_None;
    if (pretty && !indent_unit(indent, &unit)) {
        return {Encoding::declined, {}};
    }
    int levels = levels_dumps_could_nest();
    int depth_limit = levels < max_depth ? levels : max_depth;

    bool guarded = recursion_guard_needed(recursion_margin + recursion_per_level(pretty) * depth_limit);
    int reserved = 0;
    while (guarded && reserved < recursion_margin && !Py_EnterRecursiveCall(" while encoding a JSON object")) {
        ++reserved;
    }
    Encoding outcome = Encoding::declined;
    Ref text;
    if (!guarded || reserved == recursion_margin) {
        if (pretty) {
            Indentation indentation(unit.pattern, unit.pattern_size, unit.width);
            Encoder<true> encoder(&indentation, depth_limit, guarded);
            outcome = run(encoder, walk, &text);
        } else {
            Encoder<false> encoder(nullptr, depth_limit, guarded);
            outcome = run(encoder, walk, &text);
        }
    } else {
        PyErr_Clear();  // the RecursionError of the reservation
    }
    while (reserved-- > 0) {
        Py_LeaveRecursiveCall();
    }
    return {outcome, std::move(text)};
}

}  // namespace

Encoded encode_document(PyObject* document, PyObject* indent) {
    return encode(indent, [document](auto& encoder) { return encoder.value(document, 0); });
}

Encoded encode_envelope(const EnvelopeValues& envelope, PyObject* indent) {
    return encode(indent, [&envelope](auto& encoder) { return encoder.envelope(envelope); });
}
