/*
 * Scales, slices or detrends each row of a float signal matrix into a new array2d<float>.
 * normalize parses the mode string once, then parallel_rows hands row ranges to zscore_block for
 * zscore or to normalize_block for max and minmax. gate copies a column range of every row.
 * detrend computes the abscissa statistics of trend_axis once and shares them read-only with every
 * detrend_block worker. The z-score and detrend helpers run four rows interleaved and then single
 * rows. Each uses row_means, so a constant row centres to exact zeros.
 */
#include "dsp/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "core/fma.hpp"
#include "core/parallel.hpp"

namespace ondavex {

namespace {

enum class normalize_mode { max, zscore, minmax };

// Matching is exact and case-sensitive; any other string throws before any output is allocated.
normalize_mode parse_normalize_mode(const std::string& mode) {
    if (mode == "max") return normalize_mode::max;
    if (mode == "zscore") return normalize_mode::zscore;
    if (mode == "minmax") return normalize_mode::minmax;
    throw std::invalid_argument("Unknown normalization mode: " + mode);
}

// Extremes in the IEEE maxNum / minNum sense (NaN samples are ignored),
// kept per lane so that the loop runs several samples at a time; the
// extremes of a set do not depend on the order of comparison.
constexpr std::size_t lanes = 8;

// Returns the row's largest |x| in double. The partials start at 0 and NaN fails every comparison,
// so NaNs are skipped, and an all-zero, all-NaN or empty row gives 0. Leftover samples go into m
// before the partials are folded in.
__attribute__((always_inline)) inline double largest_magnitude(const float* x, std::size_t n) {
    double part[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (std::size_t g = 0; g < lanes; ++g) {
            const double a = std::fabs(static_cast<double>(x[i + g]));
            part[g] = a > part[g] ? a : part[g];
        }
    double m = 0.0;
    for (; i < n; ++i) {
        const double a = std::fabs(static_cast<double>(x[i]));
        m = a > m ? a : m;
    }
    for (std::size_t g = 0; g < lanes; ++g) m = part[g] > m ? part[g] : m;
    return m;
}

// lo and hi stay NaN only when every sample is NaN. Compared as floats:
// widening to double is exact and keeps the order, so with the same lanes
// the same samples win (signed zeros included), with twice the lanes per
// vector.
__attribute__((always_inline)) inline void extremes(const float* x, std::size_t n, double& lo, double& hi) {
    constexpr std::size_t float_lanes = lanes;
    // Skips leading NaNs so that every partial starts from a real sample; a later NaN v then loses
    // every < and > comparison and is ignored.
    std::size_t i = 0;
    while (i < n && std::isnan(x[i])) ++i;
    // When every sample is NaN, both extremes become the row's first sample. This reads x[0], so n
    // must be at least 1, which normalize ensures by returning early on zero columns.
    if (i == n) {
        lo = hi = static_cast<double>(x[0]);
        return;
    }
    const float first = x[i];
    float part_lo[float_lanes], part_hi[float_lanes];
    for (std::size_t g = 0; g < float_lanes; ++g) part_lo[g] = part_hi[g] = first;
    // The scan starts after first, because first already seeds every partial.
    for (++i; i + float_lanes <= n; i += float_lanes)
        for (std::size_t g = 0; g < float_lanes; ++g) {
            const float v = x[i + g];
            part_lo[g] = v < part_lo[g] ? v : part_lo[g];
            part_hi[g] = v > part_hi[g] ? v : part_hi[g];
        }
    float l = first, h = first;
    for (; i < n; ++i) {
        const float v = x[i];
        l = v < l ? v : l;
        h = v > h ? v : h;
    }
    for (std::size_t g = 0; g < float_lanes; ++g) {
        l = part_lo[g] < l ? part_lo[g] : l;
        h = part_hi[g] > h ? part_hi[g] : h;
    }
    lo = static_cast<double>(l);
    hi = static_cast<double>(h);
}

// `rows` rows side by side: each row's sums keep their own order, but the
// rows' dependency chains overlap instead of waiting on each other.
template <std::size_t rows>
__attribute__((always_inline)) inline void zscore_rows(const signal_rows& in, array2d<float>& out,
                                                       std::size_t first) {
    const std::size_t n = in.cols;
    const double inv_n = 1.0 / static_cast<double>(n);
    const float* x[rows];
    for (std::size_t r = 0; r < rows; ++r) x[r] = in.row(first + r);
    double mean[rows], ss[rows] = {};
    row_means<rows>(x, n, inv_n, mean);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < rows; ++r) {
            const double d = static_cast<double>(x[r][i]) - mean[r];
            ss[r] = std::fma(d, d, ss[r]);
        }
    for (std::size_t r = 0; r < rows; ++r) {
        // Population variance (divided by n). Zero variance keeps the scale at 1, so a constant
        // row, whose mean is exact, comes out all zeros. Example: [1, 3] has mean 2, ss 2 and var
        // 1, so the output is [-1, 1].
        const double var = ss[r] * inv_n;
        const double s = var == 0.0 ? 1.0 : 1.0 / std::sqrt(var);
        const float* xr = x[r];
        float* y = out.row(first + r);
        for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>((static_cast<double>(xr[i]) - mean[r]) * s);
    }
}

ONDAVEX_FMA_KERNEL
void zscore_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end) {
    // Four rows interleaved per call, then the leftover rows one at a time.
    constexpr std::size_t group = 4;
    std::size_t row = begin;
    for (; row + group <= end; row += group) zscore_rows<group>(in, out, row);
    for (; row < end; ++row) zscore_rows<1>(in, out, row);
}

ONDAVEX_FMA_KERNEL
void normalize_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end,
                     normalize_mode mode) {
    const std::size_t n = in.cols;
    for (std::size_t row = begin; row < end; ++row) {
        const float* x = in.row(row);
        float* y = out.row(row);
        switch (mode) {
            case normalize_mode::max: {
                // Example: [-4, 2] gives m 4 and scale 0.25, so the output is [-1, 0.5]; m 0 keeps
                // the scale at 1 and copies the row.
                const double m = largest_magnitude(x, n);
                const double s = m == 0.0 ? 1.0 : 1.0 / m;
                for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) * s);
                break;
            }
            case normalize_mode::zscore:
                // normalize routes zscore to zscore_block, so this case only completes the switch.
                break;  // by zscore_block
            case normalize_mode::minmax: {
                double lo = 0.0, hi = 0.0;
                extremes(x, n, lo, hi);
                // Example: [2, 4, 6] gives lo 2 and range 4, so the output is [0, 0.5, 1]; a
                // constant row has range 0, replaced by 1, so it maps to zeros.
                double range = hi - lo;
                if (range == 0.0) range = 1.0;
                const double s = 1.0 / range;
                for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(s * (static_cast<double>(x[i]) - lo));
                break;
            }
        }
    }
}

// Abscissa statistics shared by every row of detrend.
struct trend_axis {
    // (n - 1) / 2 for abscissae 0..n-1.
    double mean = 0.0;              // of t_i = i
    double inv_stt = 0.0;           // 1 / sum of squared centred abscissae
    std::vector<double> centred;    // t_i - mean
};

// `rows` signals side by side: each row's sums keep their own order, but
// the rows' dependency chains overlap instead of waiting on each other.
template <std::size_t rows>
__attribute__((always_inline)) inline void detrend_rows(const signal_rows& in, array2d<float>& out,
                                                        std::size_t first, const trend_axis& axis) {
    const std::size_t n = in.cols;
    const double inv_n = 1.0 / static_cast<double>(n);
    const double* d = axis.centred.data();
    const float* x[rows];
    for (std::size_t r = 0; r < rows; ++r) x[r] = in.row(first + r);
    double mu[rows], sxy[rows] = {};
    row_means<rows>(x, n, inv_n, mu);
    // sxy is the sum of (t_i - mean_t)(x_i - mu), the numerator of the least-squares slope sxy /
    // stt.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < rows; ++r) sxy[r] = std::fma(d[i], static_cast<double>(x[r][i]) - mu[r], sxy[r]);
    for (std::size_t r = 0; r < rows; ++r) {
        // The fitted line is mu + beta (t - mean_t), so the residual is x + c - beta * t with c =
        // mean_t * beta - mu, which takes one fma per sample. Example: [1, 3, 5] has mean_t 1, stt
        // 2, mu 3 and sxy 4, so beta is 2, c is -1 and the output is [0, 0, 0].
        const double beta = axis.inv_stt * sxy[r];
        const double c = axis.mean * beta - mu[r];
        const float* xr = x[r];
        float* y = out.row(first + r);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>(std::fma(-beta, static_cast<double>(i), static_cast<double>(xr[i]) + c));
    }
}

ONDAVEX_FMA_KERNEL
void detrend_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end,
                   const trend_axis& axis) {
    constexpr std::size_t group = 4;
    std::size_t row = begin;
    for (; row + group <= end; row += group) detrend_rows<group>(in, out, row, axis);
    for (; row < end; ++row) detrend_rows<1>(in, out, row, axis);
}

}  // namespace

array2d<float> normalize(const signal_rows& signals, const std::string& mode) {
    const normalize_mode parsed = parse_normalize_mode(mode);
    auto out = array2d<float>::uninitialized(signals.rows, signals.cols);
    // With zero columns the empty-width output is returned at once; the helpers below read x[0]
    // and need at least one sample.
    if (signals.cols == 0) return out;
    parallel_rows(signals.rows, per_sample(signals.cols, 2.5), [&](std::size_t begin, std::size_t end) {
        if (parsed == normalize_mode::zscore)
            zscore_block(signals, out, begin, end);
        else
            normalize_block(signals, out, begin, end, parsed);
    });
    return out;
}

array2d<float> gate(const signal_rows& signals, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = signals.cols;
    // end 0 selects up to the row's end. A start equal to end, a start past end, or either past
    // the row throws. Example: 10 columns with start 2 and end 0 give columns 2..9, 8 wide.
    if (end == 0) end = n;
    if (n < std::max(start, end) || end <= start)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(end) +
                                    "] for signal length " + std::to_string(n) + ".");
    auto out = array2d<float>::uninitialized(signals.rows, end - start);
    for (std::uint64_t row = 0; row < signals.rows; ++row)
        std::copy(signals.row(row) + start, signals.row(row) + end, out.row(row));
    return out;
}

array2d<float> detrend(const signal_rows& signals) {
    const std::size_t n = signals.cols;
    auto out = array2d<float>::uninitialized(signals.rows, signals.cols);
    trend_axis axis;
    double sum_t = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum_t += static_cast<double>(i);
    axis.mean = sum_t / static_cast<double>(n);
    axis.centred.resize(n);
    double stt = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        axis.centred[i] = static_cast<double>(i) - axis.mean;
        stt = std::fma(axis.centred[i], axis.centred[i], stt);
    }
    // stt is zero only for a single sample, or for none, whose NaN mean is never used. Such rows
    // have no slope to remove and are returned as copies.
    if (stt == 0.0) {
        std::copy(signals.data, signals.data + out.size(), out.data());
        return out;
    }
    axis.inv_stt = 1.0 / stt;
    parallel_rows(signals.rows, per_sample(signals.cols, 2.0),
                  [&](std::size_t begin, std::size_t end) { detrend_block(signals, out, begin, end, axis); });
    return out;
}

}  // namespace ondavex
