// The fft_rows loops, portable (SSE2 on x86-64; the scaling loops carry FMA and AVX-512 clones).
#include "dsp/fft_rows_isa.hpp"

namespace ondavex::fft_portable {
#include <pocketfft_hdronly.hpp>

#include "dsp/fft_rows_impl.hpp"
}  // namespace ondavex::fft_portable

namespace ondavex {
const fft_rows fft_rows_portable = fft_portable::this_build;
}  // namespace ondavex
