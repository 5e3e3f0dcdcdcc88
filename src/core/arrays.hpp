// array2d<T> and array3d<T>: owning row-major arrays with overflow-checked
// sizes. Storage is a buffer<T>, so NumPy views can keep it alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/buffer.hpp"

namespace ondavex {

// Multiplies in 64 bits with the compiler builtin and returns true when the product wrapped; out
// then holds only the low bits and must not be used.
inline bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return __builtin_mul_overflow(a, b, &out);
}

// The shape fields are public and separate from the storage, so assigning rows or cols changes
// indexing without resizing; callers must keep rows*cols equal to size().
template <class T>
class array2d {
public:
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    array2d() = default;
    // checked_size runs in the member initialiser, so an oversized shape throws before anything is
    // allocated.
    array2d(std::uint64_t r, std::uint64_t c) : rows(r), cols(c), storage_(checked_size(r, c)) {}

    // For outputs that are overwritten completely: no zero-fill pass.
    static array2d uninitialized(std::uint64_t r, std::uint64_t c) {
        array2d a;
        a.storage_ = buffer<T>::uninitialized(checked_size(r, c));
        a.rows = r;
        a.cols = c;
        return a;
    }

    std::size_t size() const { return storage_.size(); }
    bool empty() const { return storage_.empty(); }
    T* data() { return storage_.data(); }
    const T* data() const { return storage_.data(); }
    // No bounds check: the pointer is valid only for r < rows, and when the array is empty data()
    // may be null.
    T* row(std::uint64_t r) { return data() + r * cols; }
    const T* row(std::uint64_t r) const { return data() + r * cols; }
    // Unchecked: r*cols + c stays below size() only while r < rows and c < cols.
    T& operator()(std::uint64_t r, std::uint64_t c) { return storage_[r * cols + c]; }
    const T& operator()(std::uint64_t r, std::uint64_t c) const { return storage_[r * cols + c]; }

    buffer<T>& storage() { return storage_; }
    const buffer<T>& storage() const { return storage_; }
    // A view holds this to keep the current storage alive after the array is reassigned or
    // resized.
    std::shared_ptr<void> owner() const { return storage_.owner(); }

    static std::size_t checked_size(std::uint64_t r, std::uint64_t c) {
        std::uint64_t n = 0;
        // The second test keeps n*sizeof(T) in size_t range: for 8-byte T, r = c = 2^31 gives n =
        // 2^62, which fits in uint64 but exceeds SIZE_MAX/8 (about 2^61), so it throws.
        if (mul_overflows(r, c, n) || n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::overflow_error("array2d: rows*cols overflows size_t");
        return static_cast<std::size_t>(n);
    }

private:
    buffer<T> storage_;
};

template <class T>
class array3d {
public:
    std::uint64_t d0 = 0;
    std::uint64_t d1 = 0;
    std::uint64_t d2 = 0;

    array3d() = default;
    array3d(std::uint64_t a, std::uint64_t b, std::uint64_t c)
        : d0(a), d1(b), d2(c), storage_(checked_size(a, b, c)) {}

    // For outputs that are overwritten completely: no zero-fill pass.
    static array3d uninitialized(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        array3d out;
        out.storage_ = buffer<T>::uninitialized(checked_size(a, b, c));
        out.d0 = a;
        out.d1 = b;
        out.d2 = c;
        return out;
    }

    std::size_t size() const { return storage_.size(); }
    bool empty() const { return storage_.empty(); }
    T* data() { return storage_.data(); }
    const T* data() const { return storage_.data(); }
    // Flat index (i*d1 + j)*d2 + k: in a 2x3x4 array, (1,2,3) maps to (1*3+2)*4+3 = 23, the last
    // of 24 elements.
    T& operator()(std::uint64_t i, std::uint64_t j, std::uint64_t k) { return storage_[(i * d1 + j) * d2 + k]; }
    const T& operator()(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
        return storage_[(i * d1 + j) * d2 + k];
    }

    buffer<T>& storage() { return storage_; }
    const buffer<T>& storage() const { return storage_; }
    std::shared_ptr<void> owner() const { return storage_.owner(); }

    static std::size_t checked_size(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        std::uint64_t ab = 0, abc = 0;
        // Overflow is checked after each multiply, so a wrapped a*b cannot slip through. A zero
        // dimension gives size 0 and does not throw.
        if (mul_overflows(a, b, ab) || mul_overflows(ab, c, abc) ||
            abc > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::overflow_error("array3d overflow");
        return static_cast<std::size_t>(abc);
    }

private:
    buffer<T> storage_;
};

}  // namespace ondavex
