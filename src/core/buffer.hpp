// buffer<T>: an owning, contiguous array with value semantics (copies are
// deep) whose storage can be shared with NumPy views. A view holds owner(),
// so the memory it points into stays valid even after the buffer is
// replaced, moved from or resized: a buffer never reallocates storage that
// somebody else still holds, it switches to fresh storage instead.
#pragma once

#include <complex>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ondavex {

// Element types that construction without arguments may leave as raw
// memory: trivial types, and std::complex, whose default constructor zeroes
// but which is trivially copyable and valid for any bits.
template <class U>
struct leaves_memory_as_is : std::is_trivially_default_constructible<U> {};
template <class F>
struct leaves_memory_as_is<std::complex<F>> : std::true_type {};

// Asks the kernel to back a large block with huge pages, as NumPy does for
// its arrays: the first touch of a large output then costs a fault per
// 2 MiB instead of per 4 KiB. Smaller blocks, and any refusal, are left as
// they are.
void advise_huge_pages(void* block, std::size_t bytes) noexcept;

// An allocator whose element construction without arguments leaves
// trivial types and complex numbers uninitialised, so outputs that a
// kernel overwrites completely are not zero-filled first.
template <class T>
struct default_init_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = default_init_allocator<U>;
    };
    using std::allocator<T>::allocator;
    T* allocate(std::size_t n) {
        T* block = std::allocator<T>::allocate(n);
        advise_huge_pages(block, n * sizeof(T));
        return block;
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (!leaves_memory_as_is<U>::value) ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
class buffer {
    using storage_type = std::vector<T, default_init_allocator<T>>;

public:
    using value_type = T;

    buffer() = default;
    // n value-initialised (zero) elements.
    explicit buffer(std::size_t n) : store_(std::make_shared<storage_type>(n, T())) {}
    buffer(std::size_t n, const T& value) : store_(std::make_shared<storage_type>(n, value)) {}
    buffer(const std::vector<T>& values) : store_(std::make_shared<storage_type>(values.begin(), values.end())) {}
    buffer(std::initializer_list<T> values) : store_(std::make_shared<storage_type>(values)) {}
    template <class It>
    buffer(It first, It last) : store_(std::make_shared<storage_type>(first, last)) {}

    // n elements left uninitialised (trivial types): only for outputs that
    // are overwritten completely before anybody reads them.
    static buffer uninitialized(std::size_t n) {
        buffer b;
        b.store_ = std::make_shared<storage_type>(n);
        return b;
    }

    buffer(const buffer& other)
        : store_(other.empty() ? nullptr : std::make_shared<storage_type>(*other.store_)) {}
    buffer(buffer&& other) noexcept = default;
    buffer& operator=(const buffer& other) {
        if (this != &other) buffer(other).swap(*this);
        return *this;
    }
    buffer& operator=(buffer&& other) noexcept = default;

    void swap(buffer& other) noexcept { store_.swap(other.store_); }

    std::size_t size() const { return store_ ? store_->size() : 0; }
    bool empty() const { return size() == 0; }
    T* data() { return store_ ? store_->data() : nullptr; }
    const T* data() const { return store_ ? store_->data() : nullptr; }
    T& operator[](std::size_t i) { return (*store_)[i]; }
    const T& operator[](std::size_t i) const { return (*store_)[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    T& back() { return store_->back(); }
    const T& back() const { return store_->back(); }

    // Size-changing operations: storage shared with a view is left alone.
    void resize(std::size_t n) { growable().resize(n, T()); }
    void resize(std::size_t n, const T& value) { growable().resize(n, value); }
    void push_back(const T& value) { growable().push_back(value); }
    void reserve(std::size_t n) { growable().reserve(n); }
    void clear() { store_.reset(); }

    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    // Keeps the current storage alive for as long as the returned pointer lives.
    std::shared_ptr<void> owner() const { return store_; }

private:
    storage_type& growable() {
        if (!store_)
            store_ = std::make_shared<storage_type>();
        else if (store_.use_count() > 1)
            store_ = std::make_shared<storage_type>(*store_);
        return *store_;
    }

    std::shared_ptr<storage_type> store_;
};

template <class T>
bool operator==(const buffer<T>& a, const buffer<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace ondavex
