// The fft_rows loops, compiled for AVX512 (see CMakeLists.txt); run only on CPUs that have it.
#include "dsp/fft_rows_isa.hpp"

namespace ondavex::fft_avx512 {
#include <pocketfft_hdronly.hpp>

#include "dsp/fft_rows_impl.hpp"
}  // namespace ondavex::fft_avx512

namespace ondavex {
const fft_rows fft_rows_avx512 = fft_avx512::this_build;
}  // namespace ondavex
