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

normalize_mode parse_normalize_mode(const std::string& mode) {
    if (mode == "max") return normalize_mode::max;
    if (mode == "zscore") return normalize_mode::zscore;
    if (mode == "minmax") return normalize_mode::minmax;
    throw std::invalid_argument("Unknown normalization mode: " + mode);
}

// IEEE maxNum / minNum: a NaN operand loses to a number.
inline double max_num(double a, double b) { return (b > a || std::isnan(a)) ? b : a; }
inline double min_num(double a, double b) { return (b < a || std::isnan(a)) ? b : a; }

ONDAVEX_FMA_KERNEL
void normalize_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end,
                     normalize_mode mode) {
    const std::size_t n = in.cols;
    const double inv_n = 1.0 / static_cast<double>(n);
    for (std::size_t row = begin; row < end; ++row) {
        const float* x = in.row(row);
        float* y = out.row(row);
        switch (mode) {
            case normalize_mode::max: {
                double m = 0.0;
                for (std::size_t i = 0; i < n; ++i) m = max_num(m, std::fabs(static_cast<double>(x[i])));
                const double s = m == 0.0 ? 1.0 : 1.0 / m;
                for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) * s);
                break;
            }
            case normalize_mode::zscore: {
                double sum = 0.0;
                for (std::size_t i = 0; i < n; ++i) sum += x[i];
                const double mean = sum * inv_n;
                double ss = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double d = static_cast<double>(x[i]) - mean;
                    ss = std::fma(d, d, ss);
                }
                const double var = ss * inv_n;
                const double s = var == 0.0 ? 1.0 : 1.0 / std::sqrt(var);
                for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>((static_cast<double>(x[i]) - mean) * s);
                break;
            }
            case normalize_mode::minmax: {
                double lo = x[0], hi = x[0];
                for (std::size_t i = 1; i < n; ++i) {
                    lo = min_num(lo, x[i]);
                    hi = max_num(hi, x[i]);
                }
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
    double mean = 0.0;              // of t_i = i
    double inv_stt = 0.0;           // 1 / sum of squared centred abscissae
    std::vector<double> centred;    // t_i - mean
};

ONDAVEX_FMA_KERNEL
void detrend_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end,
                   const trend_axis& axis) {
    const std::size_t n = in.cols;
    const double inv_n = 1.0 / static_cast<double>(n);
    const double* d = axis.centred.data();
    for (std::size_t row = begin; row < end; ++row) {
        const float* x = in.row(row);
        float* y = out.row(row);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += x[i];
        const double mu = inv_n * sum;
        double sxy = 0.0;
        for (std::size_t i = 0; i < n; ++i) sxy = std::fma(d[i], static_cast<double>(x[i]) - mu, sxy);
        const double beta = axis.inv_stt * sxy;
        const double c = axis.mean * beta - mu;
        for (std::size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>(std::fma(-beta, static_cast<double>(i), static_cast<double>(x[i]) + c));
    }
}

}  // namespace

array2d<float> normalize(const signal_rows& signals, const std::string& mode) {
    const normalize_mode parsed = parse_normalize_mode(mode);
    array2d<float> out(signals.rows, signals.cols);
    if (signals.cols == 0) return out;
    parallel_rows(signals.rows,
                  [&](std::size_t begin, std::size_t end) { normalize_block(signals, out, begin, end, parsed); });
    return out;
}

array2d<float> gate(const signal_rows& signals, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = signals.cols;
    if (end == 0) end = n;
    if (n < std::max(start, end) || end <= start)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(end) +
                                    "] for signal length " + std::to_string(n) + ".");
    array2d<float> out(signals.rows, end - start);
    for (std::uint64_t row = 0; row < signals.rows; ++row)
        std::copy(signals.row(row) + start, signals.row(row) + end, out.row(row));
    return out;
}

array2d<float> detrend(const signal_rows& signals) {
    const std::size_t n = signals.cols;
    array2d<float> out(signals.rows, signals.cols);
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
    if (stt == 0.0) {
        std::copy(signals.data, signals.data + out.size(), out.data());
        return out;
    }
    axis.inv_stt = 1.0 / stt;
    parallel_rows(signals.rows,
                  [&](std::size_t begin, std::size_t end) { detrend_block(signals, out, begin, end, axis); });
    return out;
}

}  // namespace ondavex
