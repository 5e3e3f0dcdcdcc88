#include "dsp/fft_rows.hpp"

#include <cstddef>
#include <cstdint>

#include "core/cpu.hpp"

namespace ondavex {

namespace {

// The widest build this CPU runs with at most `most_double_lanes` rows in
// an envelope group (the portable build in any case).
const fft_rows& widest_build(std::size_t most_double_lanes) {
#if defined(__x86_64__)
    if (cpu_has_avx512() && fft_rows_avx512.double_lanes <= most_double_lanes) return fft_rows_avx512;
    if (cpu_has_avx2_fma() && fft_rows_avx2.double_lanes <= most_double_lanes) return fft_rows_avx2;
#endif
    return fft_rows_portable;
}

}  // namespace

const fft_rows& fft_rows_for_cpu() { return widest_build(SIZE_MAX); }

// Lanes without a row are transformed for nothing.
const fft_rows& fft_rows_for_envelope(std::size_t rows) { return widest_build(rows); }

}  // namespace ondavex
