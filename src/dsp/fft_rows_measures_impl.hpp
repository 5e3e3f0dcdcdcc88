// The last part of the fft_rows loops (see fft_rows_impl.hpp, which includes
// it inside a build's namespace): one value per int8 row from its real
// transform, in float, a lane group of rows at a time.
//
// ---- the peak of the analytic envelope ----
//
// The analytic signal of x is x + i y, with y the Hilbert transform of x:
// the inverse real transform of -i X(k) over the positive frequencies, DC
// and the Nyquist bin of an even length left out. So one forward and one
// inverse real transform of a lane group of rows give y, the squared
// envelope x^2 + y^2 is scanned for its largest value as it is formed, and
// only the three values around each row's peak are ever taken a root of. No
// envelope is kept beyond the group's two buffers.

// Packed half-complex X (r0, r1, i1, r2, i2, ..., r(n/2) last for even n) of
// a lane group into -i X in place: (r, i) -> (i, -r), DC and Nyquist zero.
inline void hilbert_spectrum(float* group, std::size_t n) {
    constexpr std::size_t lanes = float_lanes;
    for (std::size_t l = 0; l < lanes; ++l) group[l] = 0.0f;
    for (std::size_t k = 1; 2 * k < n; ++k) {
        float* re = group + (2 * k - 1) * lanes;
        float* im = re + lanes;
        for (std::size_t l = 0; l < lanes; ++l) {
            const float r = re[l];
            re[l] = im[l];
            im[l] = -r;
        }
    }
    if (n % 2 == 0)
        for (std::size_t l = 0; l < lanes; ++l) group[(n - 1) * lanes + l] = 0.0f;
}

// Rows of an int8 matrix into a lane group as floats: value m of lane l is
// sample m of row first + l.
class row_loader {
public:
    row_loader(const std::int8_t* signals, std::size_t stride, std::size_t n)
        : signals_(signals), stride_(stride), n_(n), ones_(n) {
        for (std::size_t m = 0; m < n; ++m) ones_[m] = 1.0f;
    }

    // Rows [first, first + count); lanes past the last row repeat the
    // first one (transformed, never read).
    void load(std::size_t first, std::size_t count, float* group) const {
        const std::int8_t* src[float_lanes];
        for (std::size_t l = 0; l < float_lanes; ++l) src[l] = signals_ + (first + (l < count ? l : 0)) * stride_;
#if defined(__AVX2__)
        window_group(src, n_, ones_.data(), group);
#else
        for (std::size_t m = 0; m < n_; ++m)
            for (std::size_t l = 0; l < float_lanes; ++l) group[m * float_lanes + l] = static_cast<float>(src[l][m]);
#endif
    }

private:
    const std::int8_t* signals_;
    std::size_t stride_, n_;
    pocketfft::detail::arr<float> ones_;
};

// For each lane: the first m of largest x^2 + y^2, and that value. Local
// running values, so that they stay in registers.
ONDAVEX_FFT_ROWS_FMA_KERNEL
void strongest_samples(const float* xs, const float* ys, std::size_t n, float* best, std::uint32_t* at) {
    constexpr std::size_t lanes = float_lanes;
    float top[lanes];
    std::uint32_t where[lanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        top[l] = -1.0f;
        where[l] = 0;
    }
    for (std::size_t m = 0; m < n; ++m) {
        const float* x = xs + m * lanes;
        const float* y = ys + m * lanes;
        const std::uint32_t here = static_cast<std::uint32_t>(m);
        for (std::size_t l = 0; l < lanes; ++l) {
            const float v = std::fma(x[l], x[l], y[l] * y[l]);
            const bool more = v > top[l];
            top[l] = more ? v : top[l];
            where[l] = more ? here : where[l];
        }
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        best[l] = top[l];
        at[l] = where[l];
    }
}

// Envelope of lane l at sample m, from the group's samples and their
// Hilbert transform.
ONDAVEX_FFT_ROWS_FMA_KERNEL
float envelope_at(const float* xs, const float* ys, std::size_t m, std::size_t l) {
    const float x = xs[m * float_lanes + l], y = ys[m * float_lanes + l];
    return std::sqrt(std::fma(x, x, y * y));
}

void envelope_peak_rows(const envelope_peak_job& job, std::size_t first, std::size_t last) {
    constexpr std::size_t lanes = float_lanes;
    const std::size_t n = job.n;
    const pocketfft::detail::pocketfft_r<float> plan(n);
    const row_loader rows(job.signals, job.stride, n);
    pocketfft::detail::arr<float_group> samples(n), hilbert(n);
    float* xs = reinterpret_cast<float*>(samples.data());
    float* ys = reinterpret_cast<float*>(hilbert.data());
    const float inverse_factor = 1.0f / static_cast<float>(n);
    for (std::size_t group = first; group < last; group += lanes) {
        const std::size_t count = std::min(lanes, last - group);
        rows.load(group, count, xs);
        std::memcpy(static_cast<void*>(ys), xs, n * sizeof(float_group));
        plan.exec(hilbert.data(), 1.0f, true);
        hilbert_spectrum(ys, n);
        plan.exec(hilbert.data(), inverse_factor, false);
        float best[lanes];
        std::uint32_t at[lanes];
        strongest_samples(xs, ys, n, best, at);
        for (std::size_t l = 0; l < count; ++l) {
            const std::size_t p = at[l];
            float* around = job.around + 3 * (group + l);
            around[1] = envelope_at(xs, ys, p, l);
            around[0] = p > 0 ? envelope_at(xs, ys, p - 1, l) : around[1];
            around[2] = p + 1 < n ? envelope_at(xs, ys, p + 1, l) : around[1];
            job.at[group + l] = at[l];
        }
    }
}

// ---- band magnitudes ----

// Square roots of `float_lanes` values at once (the float form of
// square_roots in fft_rows_impl.hpp).
inline void square_roots(const float* v, float* root) {
#if defined(__AVX512F__)
    static_assert(float_lanes == 16);
    _mm512_storeu_ps(root, _mm512_sqrt_ps(_mm512_loadu_ps(v)));
#elif defined(__AVX__)
    static_assert(float_lanes == 8);
    _mm256_storeu_ps(root, _mm256_sqrt_ps(_mm256_loadu_ps(v)));
#elif defined(__SSE2__)
    static_assert(float_lanes == 4);
    _mm_storeu_ps(root, _mm_sqrt_ps(_mm_loadu_ps(v)));
#else
    for (std::size_t l = 0; l < float_lanes; ++l) root[l] = std::sqrt(v[l]);
#endif
}

// For each lane: the sum of |X(k)| over the bins of [first_bin, last_bin]
// of a transformed group.
ONDAVEX_FFT_ROWS_FMA_KERNEL
void band_sums(const float* group, std::size_t n, std::size_t first_bin, std::size_t last_bin, float* sum) {
    constexpr std::size_t lanes = float_lanes;
    for (std::size_t l = 0; l < lanes; ++l) sum[l] = 0.0f;
    for (std::size_t k = first_bin; k <= last_bin; ++k) {
        const float *re, *im;
        group_bin(group, k, n, re, im);
        float squared[lanes], root[lanes];
        for (std::size_t l = 0; l < lanes; ++l) squared[l] = std::fma(re[l], re[l], im[l] * im[l]);
        square_roots(squared, root);
        for (std::size_t l = 0; l < lanes; ++l) sum[l] += root[l];
    }
}

void band_magnitude_rows(const band_job& job, std::size_t first, std::size_t last) {
    constexpr std::size_t lanes = float_lanes;
    const std::size_t n = job.n;
    const pocketfft::detail::pocketfft_r<float> plan(n);
    const row_loader rows(job.signals, job.stride, n);
    pocketfft::detail::arr<float_group> samples(n);
    float* xs = reinterpret_cast<float*>(samples.data());
    const float inverse_bins = 1.0f / static_cast<float>(job.last_bin - job.first_bin + 1);
    for (std::size_t group = first; group < last; group += lanes) {
        const std::size_t count = std::min(lanes, last - group);
        rows.load(group, count, xs);
        plan.exec(samples.data(), 1.0f, true);
        float sum[lanes];
        band_sums(xs, n, job.first_bin, job.last_bin, sum);
        for (std::size_t l = 0; l < count; ++l) job.out[group + l] = sum[l] * inverse_bins;
    }
}
