/*
 * AVX-512 kernel for the header's correlation, built once for fused and once for unfused tap
 * rounding, with a stub that does nothing when x86 kernels are not compiled in. Each outer step
 * makes 32 outputs in four accumulators of eight doubles. Taps go in stretches of eight, for which
 * five aligned vectors hold every shifted input the stretch needs.
 */
#include "dsp/correlate_rows.hpp"

#include <algorithm>

#include "core/x86_intrinsics.hpp"

namespace ondavex {

#if ONDAVEX_X86_KERNELS

namespace {

// block is 32 outputs per outer iteration.
constexpr std::size_t lanes = 8, accumulators = 4, block = lanes * accumulators;

template <tap_rounding rounding>
__attribute__((target("avx512f"))) void correlate(const double* ext, std::size_t n, const double* weights,
                                                  std::size_t taps, float* dst) {
    // Index vectors of the shifts: lanes s .. s + 7 of the pair (low, high).
    __m512i shift[lanes];
    // shift[s] picks lanes s to s+7 from the 16 lanes of two adjacent vectors; the largest index,
    // 14, stays in range.
    for (std::size_t s = 0; s < lanes; ++s)
        shift[s] = _mm512_add_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(static_cast<long long>(s)));
    for (std::size_t i = 0; i < n; i += block) {
        __m512d acc[accumulators];
        for (std::size_t j = 0; j < accumulators; ++j) acc[j] = _mm512_setzero_pd();
        // Taps in order, a stretch of eight at a time: the vectors the
        // stretch reaches are loaded once.
        for (std::size_t first = 0; first < taps; first += lanes) {
            // ext is 64-byte aligned, i is a multiple of 32 and first a multiple of 8, so base
            // stays aligned as _mm512_load_pd requires.
            const double* base = ext + i + first;
            __m512d v[accumulators + 1];
            // Five vectors reach base+39; in the last stretch this reads past the final tap, which
            // correlate_row_slack covers.
            for (std::size_t j = 0; j <= accumulators; ++j) v[j] = _mm512_load_pd(base + j * lanes);
            const std::size_t last = std::min(taps, first + lanes);
            for (std::size_t m = first; m < last; ++m) {
                const __m512d w = _mm512_set1_pd(weights[m]);
                const std::size_t s = m - first;
                for (std::size_t j = 0; j < accumulators; ++j) {
                    // For s = 3 this gives the eight doubles starting at ext[i + first + 8j + 3].
                    const __m512d x = _mm512_permutex2var_pd(v[j], shift[s], v[j + 1]);
                    if constexpr (rounding == tap_rounding::fused)
                        acc[j] = _mm512_fmadd_pd(w, x, acc[j]);
                    else
                        acc[j] = _mm512_add_pd(acc[j], _mm512_mul_pd(w, x));
                }
            }
        }
        // A full block is stored straight as floats; a short tail goes through an aligned buffer
        // so nothing is written past dst[n-1].
        if (n - i >= block) {
            for (std::size_t j = 0; j < accumulators; ++j) _mm256_storeu_ps(dst + i + j * lanes, _mm512_cvtpd_ps(acc[j]));
        } else {
            alignas(64) double tail[block];
            for (std::size_t j = 0; j < accumulators; ++j) _mm512_store_pd(tail + j * lanes, acc[j]);
            for (std::size_t l = 0; l < n - i; ++l) dst[i + l] = static_cast<float>(tail[l]);
        }
    }
}

}  // namespace

void correlate_row_avx512(const double* ext, std::size_t n, const double* weights, std::size_t taps,
                          tap_rounding rounding, float* dst) {
    if (rounding == tap_rounding::fused)
        correlate<tap_rounding::fused>(ext, n, weights, taps, dst);
    else
        correlate<tap_rounding::product>(ext, n, weights, taps, dst);
}

#else

// This stub leaves dst untouched, so callers must check cpu_has_avx512() before choosing this
// path.
void correlate_row_avx512(const double*, std::size_t, const double*, std::size_t, tap_rounding, float*) {}

#endif

}  // namespace ondavex
