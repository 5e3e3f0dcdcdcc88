// The fft_rows loops, compiled for AVX2 (see CMakeLists.txt); run only on CPUs that have it.
#include "dsp/fft_rows_isa.hpp"

namespace ondavex::fft_avx2 {
#include <pocketfft_hdronly.hpp>

#include "dsp/fft_rows_impl.hpp"
}  // namespace ondavex::fft_avx2

namespace ondavex {
const fft_rows fft_rows_avx2 = fft_avx2::this_build;
}  // namespace ondavex
