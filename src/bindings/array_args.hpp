// Array arguments: C-ordered, native byte order, the stated dtype, never
// written. An array that already has that form is used as it is; any other
// NumPy-convertible array (another dtype or order, byte-swapped) is
// converted by NumPy. A conversion to int8 that would change a value (out
// of range, fractional, NaN) is refused with ValueError naming the first
// such value instead of wrapping it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace ondavex::bindings {

template <class T, std::size_t N>
struct input_array : nanobind::ndarray<const T, nanobind::ndim<N>, nanobind::c_contig, nanobind::device::cpu> {
    using base = nanobind::ndarray<const T, nanobind::ndim<N>, nanobind::c_contig, nanobind::device::cpu>;
    input_array() = default;
    explicit input_array(base array) : base(std::move(array)) {}
};

template <class T>
using input_1d = input_array<T, 1>;
template <class T>
using input_2d = input_array<T, 2>;

template <class T>
constexpr const char* numpy_dtype_name();
template <>
constexpr const char* numpy_dtype_name<std::int8_t>() { return "int8"; }
template <>
constexpr const char* numpy_dtype_name<std::int32_t>() { return "int32"; }
template <>
constexpr const char* numpy_dtype_name<float>() { return "float32"; }
template <>
constexpr const char* numpy_dtype_name<double>() { return "float64"; }

// The NumPy conversion of `src` into a C-ordered array of `dtype` with
// `ndim` dimensions, or an invalid object when src is no such array (a
// list, another number of dimensions, complex or non-numeric values).
// For "int8", `refused` receives the message about the first value that
// would change, and nothing is converted. Never raises.
nanobind::object convert_array_argument(nanobind::handle src, std::size_t ndim, const char* dtype,
                                        std::string& refused) noexcept;

}  // namespace ondavex::bindings

namespace nanobind::detail {

template <class T, std::size_t N>
struct type_caster<ondavex::bindings::input_array<T, N>> {
    using Value = ondavex::bindings::input_array<T, N>;
    using Base = typename Value::base;
    static constexpr auto Name = make_caster<Base>::Name;
    template <typename T_>
    using Cast = movable_cast_t<T_>;
    template <typename T_>
    static constexpr bool can_cast() {
        return true;
    }

    Value value;
    std::string refused;  // raised when the call uses the argument

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        const uint32_t exact = flags & ~static_cast<uint32_t>(cast_flags::convert);
        make_caster<Base> array;
        if (!array.from_python(src, exact, cleanup)) {
            if (!(flags & static_cast<uint32_t>(cast_flags::convert))) return false;
            object converted = ondavex::bindings::convert_array_argument(src, N, ondavex::bindings::numpy_dtype_name<T>(),
                                                                         refused);
            if (!refused.empty()) return true;
            if (!converted.is_valid() || !array.from_python(converted, exact, cleanup)) return false;
            if (cleanup) cleanup->append(converted.release().ptr());
        }
        value = Value(std::move(array.value));
        return true;
    }

    explicit operator Value*() { return &checked(); }
    explicit operator Value&() { return checked(); }
    explicit operator Value&&() { return std::move(checked()); }

private:
    Value& checked() {
        if (!refused.empty()) throw std::invalid_argument(refused);
        return value;
    }
};

}  // namespace nanobind::detail
