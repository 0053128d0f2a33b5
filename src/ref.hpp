// Reference ownership, made visible in the types.
//
// Rules that every file of the module follows:
//  1. A function that returns a new reference returns a Ref; one that returns
//     a borrowed reference returns a plain PyObject*.
//  2. Parameters are borrowed PyObject*. Nothing takes ownership of an
//     argument except through an explicit Ref&&.
//  3. Ownership changes hands only by name: Ref::steal adopts a new reference,
//     Ref::borrow takes a new reference to a borrowed one, and release() hands
//     the reference out; release() appears only where the interpreter takes
//     the reference over (a return value, a slot it owns from then on).
//  4. An empty Ref returned from a function means "failed, with the Python
//     error set". A function never returns a value with an error set, nor an
//     empty Ref without one. A result with a third outcome (absent, declined)
//     says so in its type, as an enum beside the Ref.
//  5. What is kept for the process, in a file-level record, is a Kept: it
//     owns its reference, replacing or clearing it releases the old one, and
//     it reads as the borrowed PyObject* it holds. Nothing else is held in a
//     file-level variable.
#pragma once

#include <Python.h>

#include <utility>

class Ref;

// A strong reference held by a file-level record for the rest of the process.
// Unlike Ref it has no destructor, on purpose: static destructors run after
// the interpreter has been finalised, when a release would touch freed memory.
class Kept {
public:
    constexpr Kept() noexcept = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    // Holds `object` (borrowed; may be null) from now on.
    void hold(PyObject* object) noexcept { replace(Py_XNewRef(object)); }
    // Takes over a new reference.
    inline void hold(Ref&& ref) noexcept;
    void clear() noexcept { replace(nullptr); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    // Read as the borrowed reference it holds (null while empty).
    operator PyObject*() const noexcept { return object_; }

private:
    // The old value is released last: its release may run arbitrary code.
    void replace(PyObject* object) noexcept {
        PyObject* old = std::exchange(object_, object);
        Py_XDECREF(old);
    }

    PyObject* object_ = nullptr;
};

class Ref {
public:
    Ref() noexcept = default;

    // Adopts a new reference (or null, after a failed C API call).
    [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // A Kept's reference stays the record's: borrow it, never steal it.
    static Ref steal(const Kept&) = delete;

    // Takes a new reference to a borrowed object.
    [[nodiscard]] static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

    Ref& operator=(Ref&& other) noexcept {
        // Swap first, release after: the release may run arbitrary code.
        PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
        Py_XDECREF(old);
        return *this;
    }

    ~Ref() { Py_XDECREF(object_); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

inline void Kept::hold(Ref&& ref) noexcept { replace(ref.release()); }
