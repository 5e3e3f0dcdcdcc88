// Handing native memory to NumPy: fresh results move their buffer into a
// capsule (no copy); views share the buffer's storage, so they stay valid
// after the native object replaces or drops that buffer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "bindings/array_args.hpp"
#include "core/arrays.hpp"
#include "core/buffer.hpp"

namespace ondavex::bindings {

namespace nb = nanobind;

template <class T>
using numpy_array = nb::ndarray<nb::numpy, T>;

// A capsule that keeps `owner` alive until NumPy releases the array.
inline nb::capsule keep_alive_capsule(std::shared_ptr<void> owner) {
    auto* held = new std::shared_ptr<void>(std::move(owner));
    return nb::capsule(held, [](void* p) noexcept { delete static_cast<std::shared_ptr<void>*>(p); });
}

template <class T>
numpy_array<T> make_view(T* data, std::initializer_list<std::size_t> shape, std::shared_ptr<void> owner) {
    return numpy_array<T>(data, shape.size(), shape.begin(), keep_alive_capsule(std::move(owner)));
}

template <class T>
numpy_array<T> to_numpy(buffer<T>&& values) {
    const std::size_t n = values.size();
    auto owner = values.owner();
    T* data = values.data();
    return make_view<T>(data, {n}, std::move(owner));
}

template <class T>
numpy_array<T> to_numpy(std::vector<T>&& values) {
    // The vector itself moves into the capsule: no copy.
    auto held = std::make_shared<std::vector<T>>(std::move(values));
    T* data = held->data();
    const std::size_t n = held->size();
    return make_view<T>(data, {n}, std::move(held));
}

template <class T>
numpy_array<T> to_numpy(array2d<T>&& a) {
    return make_view<T>(a.data(), {static_cast<std::size_t>(a.rows), static_cast<std::size_t>(a.cols)}, a.owner());
}

template <class T>
numpy_array<T> to_numpy(array3d<T>&& a) {
    return make_view<T>(a.data(),
                        {static_cast<std::size_t>(a.d0), static_cast<std::size_t>(a.d1), static_cast<std::size_t>(a.d2)},
                        a.owner());
}

// A writable view of a buffer that lives inside a native object.
template <class T>
numpy_array<T> view_of(buffer<T>& values) {
    return make_view<T>(values.data(), {values.size()}, values.owner());
}

template <class T>
numpy_array<T> view_of(array2d<T>& a) {
    return make_view<T>(a.data(), {static_cast<std::size_t>(a.rows), static_cast<std::size_t>(a.cols)}, a.owner());
}

// Copies a converted input array into a native 2-D array.
template <class T>
array2d<T> to_array2d(const input_2d<T>& in) {
    auto out = array2d<T>::uninitialized(in.shape(0), in.shape(1));
    std::copy(in.data(), in.data() + out.size(), out.data());
    return out;
}

}  // namespace ondavex::bindings
