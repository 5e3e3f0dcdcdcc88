/*
 * Resamples int8 rows by a rational factor, applying the filter directly to the input as if zeros
 * were inserted between its samples. resample_rows reduces up / down by their gcd and takes the
 * taps from resample_filter. For each output sample it sums only the taps that meet real input
 * samples. parallel_rows splits the rows across workers, and resampled_length fixes the output
 * width.
 */
#include "dsp/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/parallel.hpp"

namespace ondavex {

namespace {

constexpr double kaiser_beta = 5.0;
constexpr std::uint64_t taps_per_rate = 10;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

}  // namespace

std::vector<double> resample_filter(std::uint64_t up, std::uint64_t down) {
    // Example: up 3, down 2 gives half 30, 61 taps and a cutoff of 1/3.
    const std::uint64_t half = taps_per_rate * std::max(up, down);
    const std::uint64_t n = 2 * half + 1;
    const double cutoff = 1.0 / static_cast<double>(std::max(up, down));  // of the Nyquist rate
    std::vector<double> h(n);
    double sum = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const double m = static_cast<double>(k) - static_cast<double>(half);
        // ratio runs from -1 at the first tap to 1 at the last, so the window is 1 at the centre
        // and 1 / I0(beta) at both ends.
        const double ratio = 2.0 * static_cast<double>(k) / static_cast<double>(n - 1) - 1.0;
        const double window = std::cyl_bessel_i(0.0, kaiser_beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) /
                              std::cyl_bessel_i(0.0, kaiser_beta);
        h[k] = cutoff * sinc(cutoff * m) * window;
        sum += h[k];
    }
    for (double& v : h) v *= static_cast<double>(up) / sum;  // unit gain at DC, times up for the zeros
    return h;
}

std::uint64_t resampled_length(std::uint64_t n, std::uint64_t up, std::uint64_t down) {
    // Ceiling division: n 5, up 3, down 2 gives (15 + 1) / 2 = 8.
    return (n * up + down - 1) / down;
}

array2d<float> resample_rows(const array2d<std::int8_t>& in, std::uint64_t up, std::uint64_t down) {
    if (up < 1 || down < 1) throw std::invalid_argument("resample_rows: up and down must be at least 1");
    const std::uint64_t g = std::gcd(up, down);
    up /= g;
    down /= g;
    const std::vector<double> h = resample_filter(up, down);
    const std::uint64_t half = (h.size() - 1) / 2;
    // The filter is delayed so that its centre lands on a kept sample: the
    // output starts `skip` kept samples in.
    const std::uint64_t pre = down - half % down;
    // half + pre is the smallest multiple of down above half, so t below works out to i * down +
    // half. This puts the centre tap h[half] on upsampled sample i * down. Example: up 3, down 2
    // gives pre 2 and skip 16, and t for i 0 is 32 - 2 = 30.
    const std::uint64_t skip = (half + pre) / down;
    const std::uint64_t n_in = in.cols;
    const std::uint64_t n_out = resampled_length(n_in, up, down);
    array2d<float> out = array2d<float>::uninitialized(in.rows, n_out);
    const std::int64_t taps = static_cast<std::int64_t>(h.size());
    parallel_rows(in.rows, per_sample(n_out, static_cast<double>(h.size()) / static_cast<double>(up)),
                  [&](std::size_t begin, std::size_t end) {
                      for (std::size_t r = begin; r < end; ++r) {
                          const std::int8_t* x = in.row(r);
                          float* y = out.row(r);
                          for (std::uint64_t i = 0; i < n_out; ++i) {
                              // Position in the upsampled signal, filter taps at t - j * up - pre.
                              const std::int64_t t = static_cast<std::int64_t>((i + skip) * down) -
                                                     static_cast<std::int64_t>(pre);
                              const std::int64_t u = static_cast<std::int64_t>(up);
                              std::int64_t j_hi = std::min<std::int64_t>(static_cast<std::int64_t>(n_in) - 1,
                                                                         t >= 0 ? t / u : -1);
                              // j_hi and j_lo keep t - j * up inside [0, taps - 1] and j inside
                              // the row; an empty range leaves the output at 0.
                              std::int64_t j_lo = t - (taps - 1) <= 0 ? 0 : (t - (taps - 1) + u - 1) / u;
                              double acc = 0.0;
                              for (std::int64_t j = j_lo; j <= j_hi; ++j) acc += h[t - j * u] * x[j];
                              y[i] = static_cast<float>(acc);
                          }
                      }
                  });
    return out;
}

}  // namespace ondavex
