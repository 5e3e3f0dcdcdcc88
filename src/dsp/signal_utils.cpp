#include "dsp/signal_utils.hpp"

#include <pocketfft_hdronly.hpp>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/fma.hpp"
#include "core/parallel.hpp"
#include "dsp/signal_rows.hpp"

namespace ondavex {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Added to every bin inside the logarithm of the geometric mean, so that
// empty bins do not send it to zero.
constexpr double flatness_floor = 1e-10;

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

ONDAVEX_FMA_KERNEL
void kurt_rows(const float* data, std::size_t cols, std::size_t begin, std::size_t end, double* out) {
    const double n = static_cast<double>(cols);
    const double inv_n = 1.0 / n;
    for (std::size_t i = begin; i < end; ++i) {
        const float* x = data + i * cols;
        const double mean = row_mean(x, cols, inv_n);
        double m2s = 0.0, m4s = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            const double d = static_cast<double>(x[j]) - mean;
            const double d2 = d * d;
            m2s += d2;
            m4s = std::fma(d2, d2, m4s);
        }
        const double m2 = m2s * inv_n;
        out[i] = m2 == 0.0 ? nan : m4s / (m2 * m2 * n);
    }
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

void flatness_rows(const float* psd, std::size_t cols, std::size_t begin, std::size_t end, double* out) {
    if (cols == 0) return;  // no bins: 0
    const double inv_n = 1.0 / static_cast<double>(cols);
    for (std::size_t i = begin; i < end; ++i) {
        const float* p = psd + i * cols;
        double log_sum = 0.0, sum = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            const double v = static_cast<double>(p[j]);
            log_sum += std::log(v + flatness_floor);
            sum += v;
        }
        const double mean = sum * inv_n;
        if (mean != 0.0) out[i] = std::exp(log_sum * inv_n) / mean;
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
    return reduce_rows(rows, per_sample(cols, 2.5), [&](std::size_t begin, std::size_t end, double* out) {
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
    // One logarithm per bin.
    return reduce_rows(rows, per_sample(cols, 5.0), [&](std::size_t begin, std::size_t end, double* out) {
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
