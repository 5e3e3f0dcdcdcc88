#include "dsp/fft_rows.hpp"

#include <cstddef>

#include "core/cpu.hpp"

namespace ondavex {

const fft_rows& fft_rows_for_cpu() {
#if defined(__x86_64__)
    if (cpu_has_avx512()) return fft_rows_avx512;
    if (cpu_has_avx2_fma()) return fft_rows_avx2;
#endif
    return fft_rows_portable;
}

const fft_rows& fft_rows_for_envelope(std::size_t rows) {
    // Lanes without a row are transformed for nothing.
#if defined(__x86_64__)
    if (cpu_has_avx512() && fft_rows_avx512.double_lanes <= rows) return fft_rows_avx512;
    if (cpu_has_avx2_fma() && fft_rows_avx2.double_lanes <= rows) return fft_rows_avx2;
#endif
    return fft_rows_portable;
}

}  // namespace ondavex
