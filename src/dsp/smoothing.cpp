#include "dsp/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/cpu.hpp"
#include "core/fma.hpp"
#include "core/parallel.hpp"
#include "dsp/correlate_rows.hpp"

namespace ondavex {

namespace {

// Forward elimination with partial pivoting (multiplier = value times the
// pivot's reciprocal) and back substitution on an n x n row-major system,
// in place. Returns false on a zero pivot; the caller reports it, since no
// exception may leave a multi-versioned function.
ONDAVEX_FMA_KERNEL
bool solve_linear_in_place(double* g, double* r, double* t, std::size_t n) {
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t best = col;
        for (std::size_t row = col + 1; row < n; ++row)
            if (std::fabs(g[row * n + col]) > std::fabs(g[best * n + col])) best = row;
        if (best != col) {
            for (std::size_t m = 0; m < n; ++m) std::swap(g[best * n + m], g[col * n + m]);
            std::swap(r[best], r[col]);
        }
        const double pivot = g[col * n + col];
        if (pivot == 0.0) return false;
        const double inverse = 1.0 / pivot;
        for (std::size_t row = col + 1; row < n; ++row) {
            const double f = inverse * g[row * n + col];
            if (f == 0.0) continue;
            for (std::size_t m = col; m < n; ++m) g[row * n + m] = std::fma(-f, g[col * n + m], g[row * n + m]);
            r[row] = std::fma(-f, r[col], r[row]);
        }
    }
    for (std::size_t l = n; l-- > 0;) {
        double s = r[l];
        for (std::size_t m = l + 1; m < n; ++m) s -= g[l * n + m] * t[m];
        t[l] = s / g[l * n + l];
    }
    return true;
}

// An orthonormal basis (window x terms, row-major) of the polynomials of
// degree < terms on the window's equally spaced points: Arnoldi iteration
// on the abscissae centred and scaled to [-1, 1], each new column
// orthogonalised twice. Unlike the monomials u^k, whose normal matrix
// overflows or loses every digit from order 9 or so, it stays well
// conditioned at every order below the window length. A least-squares fit
// is then a projection: fitted = Q (Q^T y). Also gives each basis
// polynomial's value at the window's midpoint (abscissa 0), which for an
// even window lies between two points; for an odd window these are the
// same bits as the middle row of the basis.
struct polynomial_basis {
    std::vector<double> q;
    std::vector<double> at_middle;
};

polynomial_basis make_polynomial_basis(std::size_t window, std::size_t terms) {
    const std::size_t w = window;
    polynomial_basis basis{std::vector<double>(w * terms), std::vector<double>(terms)};
    std::vector<double>& q = basis.q;
    std::vector<double>& mid = basis.at_middle;
    std::vector<double> s(w), v(w);
    const double half = static_cast<double>(w - 1) / 2.0;
    for (std::size_t u = 0; u < w; ++u) s[u] = half == 0.0 ? 0.0 : (static_cast<double>(u) - half) / half;
    const double first = 1.0 / std::sqrt(static_cast<double>(w));
    for (std::size_t u = 0; u < w; ++u) q[u * terms] = first;
    mid[0] = first;
    for (std::size_t k = 1; k < terms; ++k) {
        for (std::size_t u = 0; u < w; ++u) v[u] = s[u] * q[u * terms + k - 1];
        double vm = 0.0 * mid[k - 1];
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t j = 0; j < k; ++j) {
                double h = 0.0;
                for (std::size_t u = 0; u < w; ++u) h += q[u * terms + j] * v[u];
                for (std::size_t u = 0; u < w; ++u) v[u] -= h * q[u * terms + j];
                vm -= h * mid[j];
            }
        double norm = 0.0;
        for (std::size_t u = 0; u < w; ++u) norm += v[u] * v[u];
        norm = std::sqrt(norm);
        // Distinct points leave a new direction for every degree below w.
        if (!(norm > 0.0)) throw std::invalid_argument("savgol: polyorder too high to fit this window");
        for (std::size_t u = 0; u < w; ++u) q[u * terms + k] = v[u] / norm;
        mid[k] = vm / norm;
    }
    return basis;
}

// Shared by all rows: the interior kernel and the edge fits' basis.
struct savgol_plan {
    std::size_t window = 0;
    std::size_t terms = 0;             // polyorder + 1
    std::size_t centre = 0;            // window / 2: outputs each edge fit rewrites
    std::size_t lead = 0;              // (window - 1) / 2: inputs before an output's own
    std::vector<double> kernel;        // window values, application order
    std::vector<double> basis;         // make_polynomial_basis(window, terms).q
};

// Outputs of a correlation computed together, in registers.
constexpr std::size_t correlation_block = 32;

// Doubles of a padded row for correlate_padded: the row after some leading
// padding shorter than the taps, and zeros up to a whole last block.
std::size_t padded_row_size(std::size_t n, std::size_t taps) {
    return (n + correlation_block - 1) / correlation_block * correlation_block + taps - 1;
}

// dst[i] = the taps over ext[i .. i + taps), accumulated by
// acc = tap(m, ext[i + m], acc) from 0 in tap order, for i < n. ext is a
// zero-padded row of padded_row_size(n, taps), so every output takes every
// tap; a tap on padding adds a zero, which leaves the sum as it is (never
// -0), so this equals skipping the taps that fall outside the row. Inlined
// into kernels built without predictive commoning, which would turn the
// block's vector loads into scalar loads and shuffles.
template <class Tap>
__attribute__((always_inline)) inline void correlate_padded(const double* ext, std::size_t n, std::size_t taps,
                                                            float* dst, Tap tap) {
    constexpr std::size_t block = correlation_block;
    for (std::size_t i = 0; i < n; i += block) {
        double acc[block] = {};
        for (std::size_t m = 0; m < taps; ++m) {
            const double* xs = ext + i + m;
            for (std::size_t l = 0; l < block; ++l) acc[l] = tap(m, xs[l], acc[l]);
        }
        const std::size_t count = std::min(block, n - i);
        for (std::size_t l = 0; l < count; ++l) dst[i + l] = static_cast<float>(acc[l]);
    }
}

// A zeroed row for correlate_padded, 64-byte aligned and with the slack
// that correlate_row_avx512 may read past its end.
class padded_row {
public:
    padded_row(std::size_t n, std::size_t taps)
        : store_(padded_row_size(n, taps) + correlate_row_slack + alignment / sizeof(double), 0.0) {
        const auto misaligned = reinterpret_cast<std::uintptr_t>(store_.data()) % alignment;
        data_ = store_.data() + (misaligned == 0 ? 0 : (alignment - misaligned) / sizeof(double));
    }
    double* data() { return data_; }

private:
    static constexpr std::size_t alignment = 64;
    std::vector<double> store_;
    double* data_;
};

// dst[i] = the taps over ext[i .. i + taps) for i < n: in AVX-512 registers
// where the CPU has them, else through correlate_padded. Both give the same
// bits.
template <class Tap>
__attribute__((always_inline)) inline void correlate_row(const double* ext, std::size_t n, const double* weights,
                                                         std::size_t taps, tap_rounding rounding, bool wide,
                                                         float* dst, Tap tap) {
    if (wide)
        correlate_row_avx512(ext, n, weights, taps, rounding, dst);
    else
        correlate_padded(ext, n, taps, dst, tap);
}

// Per-thread buffers, allocated before the kernel runs: the zero-padded row
// (centre zeros first) and the edge fits' coefficients.
struct savgol_scratch {
    padded_row ext;
    std::vector<double> coef;
    savgol_scratch(std::size_t n, std::size_t window, std::size_t terms) : ext(n, window), coef(terms) {}
};

// Interior correlation with zero padding, then the least-squares fits that
// replace the first and last `centre` outputs.
ONDAVEX_FMA_KERNEL __attribute__((optimize("no-predictive-commoning")))
void savgol_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end,
                  const savgol_plan& plan, bool wide, savgol_scratch& scratch) {
    const std::size_t n = in.cols, w = plan.window, terms = plan.terms, c = plan.centre;
    double* ext = scratch.ext.data();
    double* x = ext + plan.lead;
    double* coef = scratch.coef.data();
    const double* q = plan.basis.data();
    for (std::size_t row = begin; row < end; ++row) {
        const float* src = in.row(row);
        float* dst = out.row(row);
        for (std::size_t i = 0; i < n; ++i) x[i] = src[i];

        // Taps in kernel order, each added after its product is rounded.
        const double* kernel = plan.kernel.data();
        correlate_row(ext, n, kernel, w, tap_rounding::product, wide, dst,
                      [kernel](std::size_t m, double v, double acc) { return acc + kernel[m] * v; });

        if (c == 0) continue;
        for (int edge = 0; edge < 2; ++edge) {
            const std::size_t start = edge == 0 ? 0 : n - w;          // fitted window [start, start + w)
            const std::size_t first_u = edge == 0 ? 0 : w - c;        // rewritten local abscissae
            const std::size_t last_u = edge == 0 ? c : w;
            std::fill(coef, coef + terms, 0.0);
            for (std::size_t u = 0; u < w; ++u) {
                const double xu = x[start + u];
                for (std::size_t k = 0; k < terms; ++k) coef[k] = std::fma(q[u * terms + k], xu, coef[k]);
            }
            for (std::size_t u = first_u; u < last_u; ++u) {
                double v = 0.0;
                for (std::size_t k = 0; k < terms; ++k) v = std::fma(q[u * terms + k], coef[k], v);
                dst[start + u] = static_cast<float>(v);
            }
        }
    }
}

// Zero-padded running mean: every output sums its window in tap order.
// weights: the window's equal weights that can reach the row; lead: how
// many of them come before an output's own sample; ext: a zeroed
// padded_row for that many taps, allocated by the caller.
ONDAVEX_FMA_KERNEL __attribute__((optimize("no-predictive-commoning")))
void moving_average_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end,
                          const std::vector<double>& weights, std::size_t lead, bool wide, double* ext) {
    const std::size_t n = in.cols, taps = weights.size();
    const double weight = weights[0];
    for (std::size_t row = begin; row < end; ++row) {
        const float* src = in.row(row);
        for (std::size_t i = 0; i < n; ++i) ext[lead + i] = src[i];
        correlate_row(ext, n, weights.data(), taps, tap_rounding::fused, wide, out.row(row),
                      [weight](std::size_t, double v, double acc) { return std::fma(weight, v, acc); });
    }
}

// Index of h in a row of n samples reflected about its first and last
// sample without repeating them, as often as needed.
std::size_t mirror_index(std::int64_t h, std::size_t n) {
    if (h >= 0 && static_cast<std::uint64_t>(h) < n) return static_cast<std::size_t>(h);
    if (n == 1) return 0;
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(n) - 2;
    std::uint64_t a = h < 0 ? 0 - static_cast<std::uint64_t>(h) : static_cast<std::uint64_t>(h);
    a %= period;
    return static_cast<std::size_t>(a < n ? a : period - a);
}

inline void order_pair(double& a, double& b) {
    const double lo = std::min(a, b), hi = std::max(a, b);
    a = lo;
    b = hi;
}

// Kernels of 3 and 5: a fixed compare-exchange network per output over the
// mirrored row; branch-free, so several outputs run side by side.
ONDAVEX_FMA_KERNEL
void small_median_row(const double* ext, float* dst, std::size_t n, std::size_t kernel) {
    if (kernel == 3) {
        for (std::size_t i = 0; i < n; ++i) {
            double a = ext[i], b = ext[i + 1];
            order_pair(a, b);
            dst[i] = static_cast<float>(std::max(a, std::min(b, ext[i + 2])));
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        double p0 = ext[i], p1 = ext[i + 1], p2 = ext[i + 2], p3 = ext[i + 3], p4 = ext[i + 4];
        order_pair(p0, p1);
        order_pair(p3, p4);
        order_pair(p0, p3);
        order_pair(p1, p4);
        order_pair(p1, p2);
        order_pair(p2, p3);
        order_pair(p1, p2);
        dst[i] = static_cast<float>(p2);
    }
}

// Running median over a sorted window: each step drops the outgoing sample
// and inserts the incoming one. NaN samples count as larger than every
// number; they stay out of the sorted part and are only counted.
void running_median_row(const double* ext, float* dst, std::size_t n, std::size_t kernel, double* sorted) {
    const std::size_t middle = kernel / 2;
    std::size_t count = 0;  // numbers in the window
    for (std::size_t k = 0; k < kernel; ++k)
        if (!std::isnan(ext[k])) sorted[count++] = ext[k];
    std::sort(sorted, sorted + count);
    for (std::size_t i = 0;; ++i) {
        dst[i] = middle < count ? static_cast<float>(sorted[middle]) : std::numeric_limits<float>::quiet_NaN();
        if (i + 1 == n) break;
        const double outgoing = ext[i], incoming = ext[i + kernel];
        const bool drop = !std::isnan(outgoing), add = !std::isnan(incoming);
        if (drop && add) {
            // Overwrite the outgoing value and move the new one into place.
            std::size_t at = static_cast<std::size_t>(std::lower_bound(sorted, sorted + count, outgoing) - sorted);
            for (; at > 0 && incoming < sorted[at - 1]; --at) sorted[at] = sorted[at - 1];
            for (; at + 1 < count && sorted[at + 1] < incoming; ++at) sorted[at] = sorted[at + 1];
            sorted[at] = incoming;
        } else if (drop) {
            std::size_t at = static_cast<std::size_t>(std::lower_bound(sorted, sorted + count, outgoing) - sorted);
            for (--count; at < count; ++at) sorted[at] = sorted[at + 1];
        } else if (add) {
            std::size_t at = count++;
            for (; at > 0 && incoming < sorted[at - 1]; --at) sorted[at] = sorted[at - 1];
            sorted[at] = incoming;
        }
    }
}

// Kernels longer than twice the row: the row reflected over and over is
// periodic (period 2n - 2), so a window is some whole periods plus one run
// shorter than a period. Each output's window is held as a count per rank
// of the row's sorted values (a Fenwick tree), slid by one sample per
// output, and its median found by descending the tree: the cost follows
// the row, whatever the kernel.
class long_median_row {
public:
    explicit long_median_row(std::size_t n) : order_(n), rank_(n), sorted_(n), tree_(n + 1) {}

    void run(const float* src, float* dst, std::uint64_t kernel) {
        const std::size_t n = order_.size();
        if (n == 1) {  // every window holds the one sample
            dst[0] = src[0];
            return;
        }
        // Ranks by value, NaN above every number (as in running_median_row).
        for (std::size_t j = 0; j < n; ++j) order_[j] = j;
        std::sort(order_.begin(), order_.end(), [src](std::size_t a, std::size_t b) {
            const bool nan_a = std::isnan(src[a]), nan_b = std::isnan(src[b]);
            return nan_a != nan_b ? nan_b : (!nan_a && src[a] < src[b]);
        });
        for (std::size_t r = 0; r < n; ++r) {
            rank_[order_[r]] = r;
            sorted_[r] = src[order_[r]];
        }
        // Counts of the first window: whole periods hold the end samples
        // once and the others twice; then the run left over.
        const std::uint64_t period = 2 * static_cast<std::uint64_t>(n) - 2;
        const std::uint64_t whole = kernel / period, rest = kernel % period;
        std::fill(tree_.begin(), tree_.end(), 0);
        std::vector<std::uint64_t>& counts = tree_;  // plain counts at 1..n, made a tree below
        for (std::size_t j = 0; j < n; ++j) counts[rank_[j] + 1] += (j == 0 || j + 1 == n ? 1 : 2) * whole;
        // Window of output 0 starts kernel / 2 samples before the row.
        const std::uint64_t start = (period - (kernel / 2) % period) % period;
        for (std::uint64_t t = 0, at = start; t < rest; ++t, at = at + 1 == period ? 0 : at + 1)
            counts[rank_[reflect(at, n)] + 1] += 1;
        for (std::size_t i = 1; i <= n; ++i) {
            const std::size_t parent = i + (i & (0 - i));
            if (parent <= n) tree_[parent] += tree_[i];
        }
        const std::uint64_t middle = kernel / 2;
        std::uint64_t leaving = start, entering = (start + rest) % period;
        for (std::size_t i = 0;; ++i) {
            dst[i] = static_cast<float>(sorted_[select(middle)]);
            if (i + 1 == n) break;
            add(rank_[reflect(leaving, n)], -1);
            add(rank_[reflect(entering, n)], +1);
            leaving = leaving + 1 == period ? 0 : leaving + 1;
            entering = entering + 1 == period ? 0 : entering + 1;
        }
    }

private:
    // Row index of position t (0 <= t < 2n - 2) of one period.
    static std::size_t reflect(std::uint64_t t, std::size_t n) {
        return static_cast<std::size_t>(t < n ? t : 2 * static_cast<std::uint64_t>(n) - 2 - t);
    }

    void add(std::size_t rank, int delta) {
        for (std::size_t i = rank + 1; i < tree_.size(); i += i & (0 - i))
            tree_[i] += static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
    }

    // The rank holding the k-th smallest (0-based) window value.
    std::size_t select(std::uint64_t k) const {
        std::size_t at = 0, step = 1;
        while (step * 2 < tree_.size()) step *= 2;
        for (; step > 0; step /= 2)
            if (at + step < tree_.size() && tree_[at + step] <= k) {
                at += step;
                k -= tree_[at];
            }
        return at;  // ranks before it hold k values or fewer
    }

    std::vector<std::size_t> order_, rank_;
    std::vector<double> sorted_;
    std::vector<std::uint64_t> tree_;
};

// Each row is mirrored into ext (n + kernel - 1 values), so that the window
// of output i is ext[i, i + kernel).
void medfilt_block(const signal_rows& in, array2d<float>& out, std::size_t begin, std::size_t end,
                   std::size_t kernel) {
    const std::size_t n = in.cols;
    const std::int64_t half = static_cast<std::int64_t>(kernel / 2);
    std::vector<double> ext(n + kernel - 1), sorted(kernel);
    const auto edge = static_cast<std::size_t>(half);
    for (std::size_t row = begin; row < end; ++row) {
        const float* src = in.row(row);
        for (std::size_t j = 0; j < edge; ++j) ext[j] = src[mirror_index(static_cast<std::int64_t>(j) - half, n)];
        bool has_nan = false;
        for (std::size_t j = 0; j < n; ++j) {
            ext[edge + j] = src[j];
            has_nan |= src[j] != src[j];
        }
        for (std::size_t j = edge + n; j < ext.size(); ++j)
            ext[j] = src[mirror_index(static_cast<std::int64_t>(j) - half, n)];
        // The networks order NaN differently, so rows with NaN take the general path.
        if ((kernel == 3 || kernel == 5) && !has_nan)
            small_median_row(ext.data(), out.row(row), n, kernel);
        else
            running_median_row(ext.data(), out.row(row), n, kernel, sorted.data());
    }
}

}  // namespace

std::vector<double> solve_linear(std::vector<double> g, std::vector<double> r) {
    const std::size_t n = r.size();
    if (g.size() != n * n) throw std::invalid_argument("solve_linear: matrix and right-hand side sizes differ");
    std::vector<double> t(n);
    if (!solve_linear_in_place(g.data(), r.data(), t.data(), n)) throw std::runtime_error("solve_linear: singular system");
    return t;
}

namespace {

// The interior weights: each output is the value, at the window's midpoint,
// of the least-squares polynomial over its window (for an even window the
// midpoint lies half a sample after the output, as SciPy places it). From
// the normal equations of the monomials centred on the midpoint wherever
// those are accurate (the low orders nearly every caller uses, whose
// results stay as they were); from the projection onto the
// well-conditioned basis where the normal equations overflow, are singular
// or drift from it (from about order 16 they lose every digit). The
// projection does not depend on how the abscissae are shifted or scaled.
std::vector<double> interior_kernel(std::size_t w, std::size_t terms, const polynomial_basis& basis) {
    const double middle = static_cast<double>(w - 1) / 2.0;
    std::vector<double> a(w * terms);
    for (std::size_t i = 0; i < w; ++i) {
        const double xi = static_cast<double>(i) - middle;
        double p = 1.0;
        for (std::size_t k = 0; k < terms; ++k) {
            a[i * terms + k] = p;
            p *= xi;
        }
    }
    std::vector<double> g(terms * terms, 0.0);
    for (std::size_t i = 0; i < w; ++i)
        for (std::size_t k = 0; k < terms; ++k)
            for (std::size_t j = 0; j <= k; ++j)
                g[k * terms + j] = std::fma(a[i * terms + k], a[i * terms + j], g[k * terms + j]);
    for (std::size_t k = 0; k < terms; ++k)
        for (std::size_t j = k + 1; j < terms; ++j) g[k * terms + j] = g[j * terms + k];
    std::vector<double> r(terms, 0.0);  // the polynomial's value at abscissa 0
    r[0] = 1.0;
    std::vector<double> t(terms);
    bool usable = solve_linear_in_place(g.data(), r.data(), t.data(), terms);

    std::vector<double> projected(w);
    double size = 0.0;
    for (std::size_t i = 0; i < w; ++i) {
        double h = 0.0;
        for (std::size_t k = 0; k < terms; ++k) h = std::fma(basis.q[i * terms + k], basis.at_middle[k], h);
        projected[w - 1 - i] = h;
        size += std::fabs(h);
    }
    if (!usable) return projected;

    std::vector<double> kernel(w);
    double drift = 0.0;  // bounds the change of an output, relative to the largest input
    for (std::size_t i = 0; i < w; ++i) {
        double h = 0.0;
        for (std::size_t k = 0; k < terms; ++k) h = std::fma(a[i * terms + k], t[k], h);
        kernel[w - 1 - i] = h;
        drift += std::fabs(h - projected[w - 1 - i]);
    }
    // NaN drift (an overflowed kernel) fails the test too.
    constexpr double agreement = 1e-9;
    return drift <= agreement * size ? kernel : projected;
}

}  // namespace

std::vector<double> savgol_kernel(std::uint64_t window_length, std::uint64_t polyorder) {
    return interior_kernel(window_length, polyorder + 1, make_polynomial_basis(window_length, polyorder + 1));
}

array2d<float> savgol(const signal_rows& signals, std::uint64_t window_length, std::uint64_t polyorder) {
    if (window_length > signals.cols)
        throw std::invalid_argument(
            "If mode is 'interp', window_length must be less than or equal to the size of x.");
    if (polyorder >= window_length) throw std::invalid_argument("polyorder must be less than window_length.");

    savgol_plan plan;
    plan.window = window_length;
    plan.terms = polyorder + 1;
    plan.centre = plan.window / 2;
    plan.lead = (plan.window - 1) / 2;
    polynomial_basis basis = make_polynomial_basis(plan.window, plan.terms);
    plan.kernel = interior_kernel(plan.window, plan.terms, basis);
    plan.basis = std::move(basis.q);

    auto out = array2d<float>::uninitialized(signals.rows, signals.cols);
    const bool wide = cpu_has_avx512();
    parallel_rows(signals.rows, per_sample(signals.cols, 0.25 * static_cast<double>(plan.window)),
                  [&](std::size_t begin, std::size_t end) {
                      savgol_scratch scratch(signals.cols, plan.window, plan.terms);
                      savgol_block(signals, out, begin, end, plan, wide, scratch);
                  });
    return out;
}

array2d<float> medfilt(const signal_rows& signals, std::uint64_t kernel_size) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    require_nonempty_rows(signals);
    auto out = array2d<float>::uninitialized(signals.rows, signals.cols);  // every row is written
    const std::size_t n = signals.cols;
    if (kernel_size > 2 * static_cast<std::uint64_t>(n)) {
        parallel_rows(signals.rows, per_sample(n, 2.0 + std::log2(static_cast<double>(n))),
                      [&](std::size_t begin, std::size_t end) {
                          long_median_row median(n);
                          for (std::size_t row = begin; row < end; ++row)
                              median.run(signals.row(row), out.row(row), kernel_size);
                      });
        return out;
    }
    parallel_rows(signals.rows, per_sample(n, 0.5 * static_cast<double>(kernel_size)),
                  [&](std::size_t begin, std::size_t end) { medfilt_block(signals, out, begin, end, kernel_size); });
    return out;
}

array2d<float> moving_average(const signal_rows& signals, std::uint64_t window) {
    if (window == 0) throw std::invalid_argument("moving_average: window must be at least 1");
    const std::size_t n = signals.cols;
    if (signals.rows == 0 || n == 0) return array2d<float>(signals.rows, n);
    // Output i takes taps m of x[i - half + m]. Taps that reach no sample of
    // any output (possible once the window is longer than the row) would
    // only add zeros, which leaves every sum as it is: dropping them bounds
    // the cost by the row, whatever the window.
    const std::uint64_t half = (window - 1) / 2;
    const std::uint64_t first_tap = half >= n ? half - (n - 1) : 0;
    const std::uint64_t last_tap = std::min<std::uint64_t>(window - 1, half + (n - 1));
    const std::size_t taps = static_cast<std::size_t>(last_tap - first_tap + 1);
    const std::vector<double> weights(taps, 1.0 / static_cast<double>(window));
    const auto lead = static_cast<std::size_t>(half - first_tap);
    auto out = array2d<float>::uninitialized(signals.rows, n);
    const bool wide = cpu_has_avx512();
    parallel_rows(signals.rows, per_sample(n, std::max(1.0, 0.2 * static_cast<double>(taps))),
                  [&](std::size_t begin, std::size_t end) {
                      padded_row ext(n, taps);
                      moving_average_block(signals, out, begin, end, weights, lead, wide, ext.data());
                  });
    return out;
}

}  // namespace ondavex
