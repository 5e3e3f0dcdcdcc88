// pocketfft's SIMD vector of T (or T itself when vectors are off): the
// kernels lay several transforms side by side in its lanes so that they can
// write and read pocketfft's own layout instead of copying around the FFT.
#pragma once

#include <cstddef>

#include <pocketfft_hdronly.hpp>

namespace ondavex {

#ifndef POCKETFFT_NO_VECTORS
template <class T>
using pocketfft_lane_group = pocketfft::detail::vtype_t<T>;
#else
template <class T>
using pocketfft_lane_group = T;
#endif

template <class T>
constexpr std::size_t pocketfft_lanes = sizeof(pocketfft_lane_group<T>) / sizeof(T);

}  // namespace ondavex
