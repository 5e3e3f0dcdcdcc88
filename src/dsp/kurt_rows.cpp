/*
 * Computes the kurtosis of float rows (fourth central moment over the squared second, with no 3
 * subtracted) in groups of eight, one row per double lane of an AVX-512 register. kurt_rows_avx512
 * walks whole groups. For each group, kurt_group transposes 8 x 8 blocks with transpose_8x8 into
 * the caller's tile, while add_sample gathers the sums and a mask of the constant rows. A second
 * pass over the tile forms the centred moments. Builds without the x86 kernels return begin, so
 * the caller handles every row.
 */
#include "dsp/kurt_rows.hpp"

#include <limits>

#include "core/x86_intrinsics.hpp"

namespace ondavex {

#if ONDAVEX_X86_KERNELS

namespace {

// Eight rows per group: eight floats fill one __m256, and widened to double they fill one __m512d.
constexpr std::size_t lanes = 8;

// rows[r] becomes the r-th column of the 8 x 8 block.
__attribute__((target("avx2"))) inline void transpose_8x8(__m256 rows[lanes]) {
    const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]), t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
    const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]), t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
    const __m256 t4 = _mm256_unpacklo_ps(rows[4], rows[5]), t5 = _mm256_unpackhi_ps(rows[4], rows[5]);
    const __m256 t6 = _mm256_unpacklo_ps(rows[6], rows[7]), t7 = _mm256_unpackhi_ps(rows[6], rows[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    rows[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    rows[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    rows[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    rows[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    rows[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    rows[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    rows[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    rows[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Widens one tile entry (one sample of all eight rows) to double and adds it to the sums. It
// clears the constant bit of every row whose sample differs from that row's first sample; NaN
// compares unequal, so a row holding NaN never counts as constant.
__attribute__((target("avx512f"))) inline void add_sample(const float* samples, __m512d x0, __m512d& sum,
                                                        __mmask8& constant) {
    const __m512d v = _mm512_cvtps_pd(_mm256_loadu_ps(samples));
    sum = _mm512_add_pd(sum, v);
    constant &= _mm512_cmp_pd_mask(v, x0, _CMP_EQ_OQ);
}

// The first pass sums the eight rows (and notes which are constant) while
// copying them, transposed, into the tile; the second reads the tile,
// which stays in cache, one sample of all eight rows per load.
__attribute__((target("avx512f"))) void kurt_group(const float* data, std::size_t cols, std::size_t first,
                                                   double* out, float* tile) {
    const double n = static_cast<double>(cols);
    const double inv_n = 1.0 / n;
    const float* x = data + first * cols;
    // Reads sample 0 of every row, so cols must be at least 1; the 32-byte alignment is needed for
    // the aligned load below.
    alignas(32) float first_samples[lanes];
    for (std::size_t r = 0; r < lanes; ++r) first_samples[r] = x[r * cols];
    const __m512d x0 = _mm512_cvtps_pd(_mm256_load_ps(first_samples));
    __m512d sum = _mm512_setzero_pd();
    __mmask8 constant = 0xff;
    std::size_t j = 0;
    for (; j + lanes <= cols; j += lanes) {
        __m256 block[lanes];
        for (std::size_t r = 0; r < lanes; ++r) block[r] = _mm256_loadu_ps(x + r * cols + j);
        transpose_8x8(block);
        for (std::size_t k = 0; k < lanes; ++k) {
            _mm256_storeu_ps(tile + (j + k) * lanes, block[k]);
            add_sample(tile + (j + k) * lanes, x0, sum, constant);
        }
    }
    // The cols % 8 leftover columns are copied one float at a time into the same sample-major tile
    // layout.
    for (; j < cols; ++j) {
        for (std::size_t r = 0; r < lanes; ++r) tile[j * lanes + r] = x[r * cols + j];
        add_sample(tile + j * lanes, x0, sum, constant);
    }
    // A constant row's mean is its value exactly, so that it centres to 0.
    const __m512d mean = _mm512_mask_blend_pd(constant, _mm512_mul_pd(sum, _mm512_set1_pd(inv_n)), x0);
    __m512d m2s = _mm512_setzero_pd(), m4s = _mm512_setzero_pd();
    // Moments about the mean: per row, m2s gathers d^2 and m4s gathers d^4.
    for (j = 0; j < cols; ++j) {
        const __m512d d = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(tile + j * lanes)), mean);
        const __m512d d2 = _mm512_mul_pd(d, d);
        m2s = _mm512_add_pd(m2s, d2);
        m4s = _mm512_fmadd_pd(d2, d2, m4s);
    }
    alignas(64) double m2_sums[lanes], m4_sums[lanes];
    _mm512_store_pd(m2_sums, m2s);
    _mm512_store_pd(m4_sums, m4s);
    for (std::size_t r = 0; r < lanes; ++r) {
        const double m2 = m2_sums[r] * inv_n;
        // Computes (m4 / n) / (m2 * m2); zero variance, which a constant row gives exactly, yields
        // NaN. Example: the row [1, -1, 1, -1] gives m2 1 and an m4 sum of 4, so 4 / (1 * 1 * 4) =
        // 1.
        out[first + r] = m2 == 0.0 ? std::numeric_limits<double>::quiet_NaN() : m4_sums[r] / (m2 * m2 * n);
    }
}

}  // namespace

std::size_t kurt_rows_avx512(const float* data, std::size_t cols, std::size_t begin, std::size_t end, double* out,
                             float* tile) {
    std::size_t i = begin;
    // Whole groups only; the returned index is where the caller's one-row loop takes over.
    for (; i + lanes <= end; i += lanes) kurt_group(data, cols, i, out, tile);
    return i;
}

#else

// Does no rows and hands all of [begin, end) back to the caller.
std::size_t kurt_rows_avx512(const float*, std::size_t, std::size_t begin, std::size_t, double*, float*) {
    return begin;
}

#endif

}  // namespace ondavex
