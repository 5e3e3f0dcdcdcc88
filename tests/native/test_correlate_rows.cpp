/*
 * Checks that the AVX-512 row correlation gives, byte for byte, the same floats as a scalar
 * double-precision loop over a zero-padded row. The check runs over several row lengths and tap
 * counts, and under both rounding modes. Each row sits in a 64-byte aligned block with the
 * kernel's read slack. It is filled with samples that a float holds exactly, plus a -0, a NaN and
 * an infinity. The test returns without checking anything when the CPU lacks AVX-512.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/cpu.hpp"
#include "dsp/correlate_rows.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

// The plain loop: every output takes its taps in order from +0.
std::vector<float> expected_row(const double* ext, std::size_t n, const std::vector<double>& w, tap_rounding rounding) {
    // The caller must supply at least n + w.size() - 1 readable values in ext, because output i
    // reads ext[i] through ext[i + w.size() - 1].
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (std::size_t m = 0; m < w.size(); ++m)
            acc = rounding == tap_rounding::fused ? std::fma(w[m], ext[i + m], acc) : acc + w[m] * ext[i + m];
        out[i] = static_cast<float>(acc);
    }
    return out;
}

}  // namespace

static registrar wide_correlation("correlate_row_avx512 gives the plain loop's bits", [] {
    if (!cpu_has_avx512()) return;
    std::mt19937 rng(7);
    std::normal_distribution<double> normal(0.0, 40.0);
    for (const std::size_t n : {1, 7, 31, 32, 33, 64, 100, 1000})
        for (const std::size_t taps : {1, 2, 5, 8, 9, 16, 17, 31}) {
            // A zero-padded row as the filters lay it out, in an aligned
            // block with the slack the kernel may read.
            const std::size_t size = (n + 31) / 32 * 32 + taps - 1 + correlate_row_slack;
            // std::aligned_alloc needs a byte count that is a multiple of the alignment, so the
            // count is rounded up to the next 64 bytes.
            double* ext = static_cast<double*>(std::aligned_alloc(64, (size * sizeof(double) + 63) / 64 * 64));
            std::memset(ext, 0, size * sizeof(double));
            // The samples start after taps / 2 leading zeros. Passing each one through float keeps
            // it to a value a float represents exactly.
            for (std::size_t i = 0; i < n; ++i) ext[taps / 2 + i] = static_cast<double>(static_cast<float>(normal(rng)));
            ext[taps / 2] = -0.0;  // a first tap on -0 must still start from +0
            // The NaN and infinity go in only when indices 5 and 7 lie inside the row.
            if (n > 8) {
                ext[taps / 2 + 5] = std::numeric_limits<double>::quiet_NaN();
                ext[taps / 2 + 7] = std::numeric_limits<double>::infinity();
            }
            std::vector<double> w(taps);
            for (double& v : w) v = normal(rng) / 40.0;
            for (const tap_rounding rounding : {tap_rounding::fused, tap_rounding::product}) {
                const std::vector<float> expected = expected_row(ext, n, w, rounding);
                std::vector<float> got(n);
                correlate_row_avx512(ext, n, w.data(), taps, rounding, got.data());
                // A byte comparison is used because == would treat NaN outputs as unequal and
                // treat -0 and +0 as equal.
                check(std::memcmp(got.data(), expected.data(), n * sizeof(float)) == 0,
                      "n=" + std::to_string(n) + " taps=" + std::to_string(taps) +
                          (rounding == tap_rounding::fused ? " fused" : " product"));
            }
            std::free(ext);
        }
});
