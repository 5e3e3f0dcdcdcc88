#include "dsp/signal_utils.hpp"

#include <pocketfft_hdronly.hpp>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/cpu.hpp"
#include "core/fma.hpp"
#include "core/parallel.hpp"
#include "dsp/kurt_rows.hpp"
#include "dsp/signal_rows.hpp"

namespace ondavex {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

void check_freqs_length(const char* name, std::size_t nfreqs, std::size_t cols) {
    if (nfreqs != cols) throw std::invalid_argument(std::string(name) + ": freqs/psd length mismatch");
}

// One double per row, zero unless reduce(begin, end, out) sets it.
template <class Rows>
std::vector<double> reduce_rows(std::size_t rows, row_cost cost, Rows&& reduce) {
    std::vector<double> out(rows, 0.0);
    parallel_rows(rows, cost, [&](std::size_t begin, std::size_t end) { reduce(begin, end, out.data()); });
    return out;
}

// `rows` rows side by side: each row's sums keep their own order, the
// rows' dependency chains overlap.
template <std::size_t rows>
__attribute__((always_inline)) inline void kurt_group(const float* data, std::size_t cols, std::size_t first,
                                                      double* out) {
    const double n = static_cast<double>(cols);
    const double inv_n = 1.0 / n;
    const float* x[rows];
    for (std::size_t r = 0; r < rows; ++r) x[r] = data + (first + r) * cols;
    double mean[rows], m2s[rows] = {}, m4s[rows] = {};
    row_means<rows>(x, cols, inv_n, mean);
    for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t r = 0; r < rows; ++r) {
            const double d = static_cast<double>(x[r][j]) - mean[r];
            const double d2 = d * d;
            m2s[r] += d2;
            m4s[r] = std::fma(d2, d2, m4s[r]);
        }
    for (std::size_t r = 0; r < rows; ++r) {
        const double m2 = m2s[r] * inv_n;
        out[first + r] = m2 == 0.0 ? nan : m4s[r] / (m2 * m2 * n);
    }
}

ONDAVEX_FMA_KERNEL
void kurt_rows(const float* data, std::size_t cols, std::size_t begin, std::size_t end, double* out) {
    constexpr std::size_t group = 4;
    std::size_t i = begin;
    for (; i + group <= end; i += group) kurt_group<group>(data, cols, i, out);
    for (; i < end; ++i) kurt_group<1>(data, cols, i, out);
}

ONDAVEX_FMA_KERNEL
void spread_evenly(double tzero, double spacing, std::size_t num, double* out) {
    for (std::size_t i = 0; i < num; ++i) out[i] = std::fma(static_cast<double>(i), spacing, tzero);
}

ONDAVEX_FMA_KERNEL
void magnitudes(const std::complex<double>* spectrum, std::size_t bins, double* out) {
    for (std::size_t k = 0; k < bins; ++k) {
        const double re = spectrum[k].real(), im = spectrum[k].imag();
        out[k] = std::sqrt(std::fma(re, re, im * im));
    }
}

ONDAVEX_FMA_KERNEL
void entropy_rows(const float* psd, std::size_t cols, double inv_log_base, std::size_t begin, std::size_t end,
                  double* out) {
    for (std::size_t i = begin; i < end; ++i) {
        const float* p = psd + i * cols;
        double total = 0.0;
        for (std::size_t j = 0; j < cols; ++j) total += static_cast<double>(p[j]);
        if (total == 0.0) continue;  // silent row: 0
        const double inv_total = 1.0 / total;
        double h = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            const double q = static_cast<double>(p[j]) * inv_total;
            if (q > 0.0) h = std::fma(std::log(q), q, h);
        }
        out[i] = -(inv_log_base * h);
    }
}

// Splits m into its binary exponent (returned) and a mantissa in [1, 2)
// (left in m). m must be finite and normal.
inline std::int64_t take_exponent(double& m) {
    std::uint64_t bits;
    std::memcpy(&bits, &m, sizeof bits);
    const std::int64_t e = static_cast<std::int64_t>((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1023} << 52);
    std::memcpy(&m, &bits, sizeof bits);
    return e;
}

// Factors of the product path: after renormalising, four of them keep a
// mantissa well inside the double range. Every positive float32 (down to
// the smallest subnormal) is one, so only zero, negative, infinite and NaN
// bins leave the path.
constexpr double smallest_factor = 0x1p-149;
constexpr double largest_factor = 0x1p128;
constexpr double ln2 = 0.6931471805599453;

// Four lanes of a row: one register with AVX, two without.
using lanes4_f = float __attribute__((vector_size(16)));
using lanes4_d = double __attribute__((vector_size(32)));
using lanes4_u = std::uint64_t __attribute__((vector_size(32)));
using lanes4_i = std::int64_t __attribute__((vector_size(32)));

// Helpers take and give vectors by reference: by value, a 32-byte vector
// is passed differently with and without AVX.
inline void load_lanes4(const float* p, lanes4_d& out) {
    lanes4_f v;
    std::memcpy(&v, p, sizeof v);
    out = __builtin_convertvector(v, lanes4_d);
}

// take_exponent on each lane, the exponents added to expo.
inline void take_exponents(lanes4_d& m, lanes4_i& expo) {
    lanes4_u bits;
    std::memcpy(&bits, &m, sizeof bits);
    expo += reinterpret_cast<lanes4_i>((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1023} << 52);
    std::memcpy(&m, &bits, sizeof bits);
}

// Row sums of ln(p_j) and of p_j for `rows` rows side by side.
// The logarithms are summed as the logarithm of their product: per row,
// four running products (lane l takes the bins j with j % 4 == l), each
// brought back to [1, 2) after every four factors with its binary exponent
// counted apart, and one logarithm. Each row keeps its own order of
// operations, so its bits do not depend on its neighbours; the rows'
// dependency chains overlap. ok[r] is false if a factor of row r left the
// range where that is safe (NaN, infinity, zero or negative bins); the
// caller then takes one logarithm per bin.
template <std::size_t rows>
__attribute__((always_inline)) inline void flatness_group(const float* const* x, std::size_t n, double* log_sum,
                                                          double* sum, bool* ok) {
    constexpr std::size_t lanes = 4, stride = lanes * 4;
    lanes4_d mant[rows], part[rows], low[rows], high[rows];
    lanes4_i expo[rows];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < rows; ++r) {
        mant[r] = lanes4_d{} + 1.0;
        part[r] = lanes4_d{};
        // Smallest and largest factor per lane: the range check is two
        // vector operations, and a NaN bin shows in the lane's sum.
        low[r] = lanes4_d{} + smallest_factor;
        high[r] = lanes4_d{} + 1.0;
        expo[r] = lanes4_i{};
    }
    std::size_t j = 0;
    for (; j + stride <= n; j += stride) {
#pragma GCC unroll 8
        for (std::size_t r = 0; r < rows; ++r) {
#pragma GCC unroll 4
            for (std::size_t c = 0; c < stride; c += lanes) {
                lanes4_d v;
                load_lanes4(x[r] + j + c, v);
                low[r] = v < low[r] ? v : low[r];
                high[r] = v > high[r] ? v : high[r];
                mant[r] *= v;
                part[r] += v;
            }
            take_exponents(mant[r], expo[r]);
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        bool in_range = true;
        for (std::size_t l = 0; l < lanes; ++l)
            in_range &= (low[r][l] >= smallest_factor) & (high[r][l] < largest_factor) & !std::isnan(part[r][l]);
        double m = 1.0;
        std::int64_t e = 0;
        double tail = 0.0;
        for (std::size_t k = j; k < n; ++k) {
            const double v = static_cast<double>(x[r][k]);
            in_range &= (v >= smallest_factor) & (v < largest_factor);
            m *= v;
            e += take_exponent(m);
            tail += v;
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            m *= mant[r][l];
            e += expo[r][l];
        }
        log_sum[r] = std::log(m) + static_cast<double>(e) * ln2;
        sum[r] = (part[r][0] + part[r][1]) + (part[r][2] + part[r][3]) + tail;
        ok[r] = in_range;
    }
}

// The fma clone also brings AVX, which runs a row's four lanes in one
// register.
ONDAVEX_FMA_KERNEL
void flatness_rows(const float* psd, std::size_t cols, std::size_t begin, std::size_t end, double* out) {
    if (cols == 0) return;  // no bins: 0
    constexpr std::size_t group = 4;
    const double inv_n = 1.0 / static_cast<double>(cols);
    double log_sum[group], sum[group];
    bool ok[group];
    const float* x[group];
    for (std::size_t i = begin; i < end;) {
        const std::size_t count = end - i >= group ? group : 1;
        for (std::size_t r = 0; r < count; ++r) x[r] = psd + (i + r) * cols;
        if (count == group)
            flatness_group<group>(x, cols, log_sum, sum, ok);
        else
            flatness_group<1>(x, cols, log_sum, sum, ok);
        for (std::size_t r = 0; r < count; ++r, ++i) {
            if (!ok[r]) {
                log_sum[r] = 0.0;
                sum[r] = 0.0;
                for (std::size_t j = 0; j < cols; ++j) {
                    const double v = static_cast<double>(x[r][j]);
                    log_sum[r] += std::log(v);  // a zero bin makes the geometric mean 0
                    sum[r] += v;
                }
            }
            const double mean = sum[r] * inv_n;
            if (mean != 0.0) out[i] = std::exp(log_sum[r] * inv_n) / mean;
        }
    }
}

void centroid_rows(const float* freqs, const float* psd, std::size_t cols, std::size_t begin, std::size_t end,
                   double* out) {
    for (std::size_t i = begin; i < end; ++i) {
        const float* p = psd + i * cols;
        double power = 0.0, weighted = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            power += static_cast<double>(p[j]);
            weighted += static_cast<double>(p[j] * freqs[j]);
        }
        if (power != 0.0) out[i] = weighted / power;
    }
}

void energy_ratio_rows(const float* freqs, const float* psd, std::size_t cols, double critical_freq,
                       std::size_t begin, std::size_t end, double* out) {
    for (std::size_t i = begin; i < end; ++i) {
        const float* p = psd + i * cols;
        double upper = 0.0, lower = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            // A NaN frequency fails the comparison and counts as lower.
            if (critical_freq <= static_cast<double>(freqs[j]))
                upper += static_cast<double>(p[j]);
            else
                lower += static_cast<double>(p[j]);
        }
        if (lower != 0.0) out[i] = upper / lower;
    }
}

}  // namespace

std::vector<double> kurt(const float* data, std::size_t rows, std::size_t cols) {
    if (cols == 0) return std::vector<double>(rows, nan);
    const bool wide = cpu_has_avx512();
    return reduce_rows(rows, per_sample(cols, wide ? 0.4 : 1.25), [&](std::size_t begin, std::size_t end, double* out) {
        if (wide && end - begin >= 8) {
            std::vector<float> tile(8 * cols);
            begin = kurt_rows_avx512(data, cols, begin, end, out, tile.data());
        }
        kurt_rows(data, cols, begin, end, out);
    });
}

std::vector<double> time_index(double tzero, double delta_t, std::uint64_t num) {
    std::vector<double> t(static_cast<std::size_t>(num));
    if (num == 1) t[0] = tzero;
    if (num > 1) spread_evenly(tzero, delta_t / static_cast<double>(num - 1), t.size(), t.data());
    return t;
}

magnitude_spectrum fft_spec(const float* signal, std::size_t n, double d) {
    if (n == 0) throw std::invalid_argument("fft_spec: empty signal");
    const std::vector<double> x(signal, signal + n);
    const std::size_t bins = n / 2 + 1;
    std::vector<std::complex<double>> spectrum(bins);
    pocketfft::r2c<double>({n}, {sizeof(double)}, {sizeof(std::complex<double>)}, 0, pocketfft::FORWARD, x.data(),
                           spectrum.data(), 1.0, 1);

    magnitude_spectrum r{std::vector<double>(bins), std::vector<double>(bins)};
    magnitudes(spectrum.data(), bins, r.magnitude.data());
    const double df = 1.0 / (static_cast<double>(n) * d);
    for (std::size_t k = 0; k < bins; ++k) r.freqs[k] = df * static_cast<double>(k);
    return r;
}

std::vector<double> spectral_entropy(const float* psd, std::size_t rows, std::size_t cols, double base) {
    // log(base) is a divisor: base 1 gives infinities, base <= 0 NaN.
    if (!(base > 0.0) || base == 1.0)
        throw std::invalid_argument("spectral_entropy: base must be positive and different from 1");
    const double inv_log_base = 1.0 / std::log(base);
    // One logarithm per bin.
    return reduce_rows(rows, per_sample(cols, 5.0), [&](std::size_t begin, std::size_t end, double* out) {
        entropy_rows(psd, cols, inv_log_base, begin, end, out);
    });
}

std::vector<double> spectral_flatness(const float* psd, std::size_t rows, std::size_t cols) {
    // A product per bin, four rows in flight.
    return reduce_rows(rows, per_sample(cols, 0.5), [&](std::size_t begin, std::size_t end, double* out) {
        flatness_rows(psd, cols, begin, end, out);
    });
}

std::vector<double> spectral_centroid(const float* freqs, std::size_t nfreqs, const float* psd, std::size_t rows,
                                      std::size_t cols) {
    check_freqs_length("spectral_centroid", nfreqs, cols);
    return reduce_rows(rows, per_sample(cols, 0.5), [&](std::size_t begin, std::size_t end, double* out) {
        centroid_rows(freqs, psd, cols, begin, end, out);
    });
}

std::vector<double> spectral_energy_ratio(const float* freqs, std::size_t nfreqs, const float* psd,
                                          std::size_t rows, std::size_t cols, double critical_freq) {
    check_freqs_length("spectral_energy_ratio", nfreqs, cols);
    return reduce_rows(rows, per_sample(cols, 0.5), [&](std::size_t begin, std::size_t end, double* out) {
        energy_ratio_rows(freqs, psd, cols, critical_freq, begin, end, out);
    });
}

}  // namespace ondavex
