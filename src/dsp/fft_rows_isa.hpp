// What each fft_rows_<isa>.cpp includes before pocketfft: every standard
// header pocketfft includes (so that none of them lands in the build's
// namespace), the intrinsics, and the kernel macro of that build.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/fma.hpp"
#include "core/x86_intrinsics.hpp"
#include "dsp/fft_rows.hpp"

// Builds for a wider instruction set have FMA already.
#if defined(__FMA__)
#define ONDAVEX_FFT_ROWS_FMA_KERNEL
#else
#define ONDAVEX_FFT_ROWS_FMA_KERNEL ONDAVEX_FMA_KERNEL
#endif
