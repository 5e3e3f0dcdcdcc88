// The body of the fft_rows loops. Included by each fft_rows_<isa>.cpp inside
// a namespace of its own, after pocketfft itself: pocketfft is header-only,
// so every build must get its own copy of it, or the linker would keep one
// build's inline functions for all. For the same reason this code uses no
// template from outside that namespace (pocketfft's arr for buffers, not
// std::vector). No #include here but of its own last part.

// ---- windowed-segment spectra -------------------------------------------

// A batch's segments in pocketfft's SIMD layout, transformed in place:
// groups of `lanes` consecutive segments (segment q = signal * T + frame),
// value m of the group's segments side by side. Before the transform value
// m is sample m; after it, the packed half-complex spectrum r0, r1, i1, r2,
// i2, ..., with r(n/2) last for even n. Windowing writes and scaling reads
// this layout directly, so nothing is copied in or out around the FFT.
using float_group = pocketfft::detail::vtype_t<float>;
constexpr std::size_t float_lanes = sizeof(float_group) / sizeof(float);

struct packed_batch {
    float* data = nullptr;
    std::size_t n = 0;  // samples per segment

    // Value m of segment q sits at segment(q)[m * float_lanes].
    float* segment(std::size_t q) const { return data + (q / float_lanes * n) * float_lanes + q % float_lanes; }
};


// Bin k of the packed spectra of a lane group (or, from a segment's first
// value, of that segment); DC and (even n) Nyquist have no imaginary part.
inline void group_bin(const float* group, std::size_t k, std::size_t n, const float*& re, const float*& im) {
    static constexpr float zeros[float_lanes] = {};
    re = k == 0 ? group : group + (2 * k - 1) * float_lanes;
    im = k >= 1 && 2 * k < n ? group + 2 * k * float_lanes : zeros;
}

inline void packed_bin(const float* s, std::size_t k, std::size_t n, float& re, float& im) {
    const float *r, *i;
    group_bin(s, k, n, r, i);
    re = *r;
    im = *i;
}

// Bins [1, end) of a one-sided spectrum carry the power of the negative
// frequencies too; the Nyquist bin of an even length has no mirror.
inline std::size_t doubled_end(const framing& f) { return f.n % 2 == 0 ? f.nfreq - 1 : f.nfreq; }

#if defined(__AVX2__)
// Sixteen vectors of 16 bytes transposed in place: four rounds of the
// perfect shuffle.
inline void transpose_bytes_16x16(__m128i v[16]) {
    for (int round = 0; round < 4; ++round) {
        __m128i t[16];
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(v[i], v[i + 8]);
            t[2 * i + 1] = _mm_unpackhi_epi8(v[i], v[i + 8]);
        }
        for (int i = 0; i < 16; ++i) v[i] = t[i];
    }
}

// out[l] = bytes[l] * weight for the group's lanes (the first float_lanes
// bytes).
inline void store_windowed(float* out, __m128i bytes, float weight) {
#if defined(__AVX512F__)
    static_assert(float_lanes == 16);
    const __m512 samples = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes));
    _mm512_storeu_ps(out, _mm512_mul_ps(samples, _mm512_set1_ps(weight)));
#else
    static_assert(float_lanes == 8);
    const __m256 samples = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    _mm256_storeu_ps(out, _mm256_mul_ps(samples, _mm256_set1_ps(weight)));
#endif
}

// One lane group: value k of lane l is src[l][k] * w[k]. Sixteen samples
// of the group's segments are loaded as bytes and transposed, so that each
// value m of the group is widened, windowed and stored as one vector.
inline void window_group(const std::int8_t* const* src, std::size_t n, const float* w, float* group) {
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m128i v[16];
        for (std::size_t l = 0; l < 16; ++l)
            v[l] = l < float_lanes ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[l] + k))
                                   : _mm_setzero_si128();
        transpose_bytes_16x16(v);
        for (std::size_t m = 0; m < 16; ++m) store_windowed(group + (k + m) * float_lanes, v[m], w[k + m]);
    }
    for (; k < n; ++k)
        for (std::size_t l = 0; l < float_lanes; ++l)
            group[k * float_lanes + l] = static_cast<float>(src[l][k]) * w[k];
}
#endif

// Segments of the `count` signals starting at x, windowed: value k of
// segment (i, j) is x[i][j*step + k] * w[k].
inline void segment_signals(const std::int8_t* x, const framing& f, const float* w, std::size_t count,
                            const packed_batch& batch) {
#if defined(__AVX2__)
    const std::size_t segments = count * f.nframes;
    for (std::size_t first = 0; first < segments; first += float_lanes) {
        const std::int8_t* src[float_lanes];
        for (std::size_t l = 0; l < float_lanes; ++l) {
            // Lanes past the last segment repeat the first one; they are
            // transformed but never read.
            const std::size_t q = first + l < segments ? first + l : first;
            src[l] = x + q / f.nframes * f.length + q % f.nframes * f.step;
        }
        window_group(src, f.n, w, batch.segment(first));
    }
#else
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < f.nframes; ++j) {
            const std::int8_t* frame = x + i * f.length + j * f.step;
            float* o = batch.segment(i * f.nframes + j);
            for (std::size_t k = 0; k < f.n; ++k) o[k * float_lanes] = static_cast<float>(frame[k]) * w[k];
        }
#endif
}

// The scaling loops below walk the batch a lane group at a time. Each bin
// of the group's segments is one contiguous vector in the batch; the
// scaled bins go into a tile (bin k of lane l at k * float_lanes + l), and
// the tile goes out in runs: the lanes of one signal are consecutive frames,
// so bin k of a run is one contiguous stretch of the (signal, F, T) output.

// Lanes [first, first + count) of a group: the segments of signal `signal`
// from frame `frame` on.
struct lane_run {
    std::size_t first, count, signal, frame;
};

// The runs of group g; returns how many (at most float_lanes).
inline std::size_t lane_runs(std::size_t g, std::size_t segments, std::size_t frames, lane_run* runs) {
    const std::size_t first = g * float_lanes;
    const std::size_t end = std::min(first + float_lanes, segments);
    std::size_t n = 0;
    for (std::size_t q = first; q < end;) {
        const std::size_t signal = q / frames, frame = q % frames;
        const std::size_t count = std::min(end - q, frames - frame);
        runs[n++] = {q - first, count, signal, frame};
        q += count;
    }
    return n;
}

// dst[0 .. count) = src[0 .. count).
inline void copy_floats(float* dst, const float* src, std::size_t count) {
#if defined(__AVX512F__)
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(dst + i, _mm512_loadu_ps(src + i));
    if (i < count) {
        const __mmask16 tail = static_cast<__mmask16>((1u << (count - i)) - 1);
        _mm512_mask_storeu_ps(dst + i, tail, _mm512_maskz_loadu_ps(tail, src + i));
    }
#else
    for (std::size_t i = 0; i < count; ++i) dst[i] = src[i];
#endif
}


// Writes a group's tile (values_per_cell floats per lane and bin) to a
// (signal, F, T) output of such cells.
inline void write_tile(const float* tile, std::size_t g, std::size_t segments, const framing& f,
                       std::size_t values_per_cell, float* out) {
    const std::size_t T = f.nframes, F = f.nfreq;
    lane_run runs[float_lanes];
    const std::size_t nruns = lane_runs(g, segments, T, runs);
    for (std::size_t r = 0; r < nruns; ++r) {
        const lane_run& run = runs[r];
        float* dst = out + (run.signal * F * T + run.frame) * values_per_cell;
        const float* src = tile + run.first * values_per_cell;
        for (std::size_t k = 0; k < F; ++k)
            copy_floats(dst + k * T * values_per_cell, src + k * float_lanes * values_per_cell,
                        run.count * values_per_cell);
    }
}

// zxx[i][k][j] = spec(i, j)[k] * c. The tile holds F * float_lanes complex
// values.
ONDAVEX_FFT_ROWS_FMA_KERNEL
void scale_stft(const packed_batch& batch, const framing& f, float c, std::size_t count, float* tile,
                std::complex<float>* zxx) {
    const std::size_t segments = count * f.nframes;
    for (std::size_t g = 0; g * float_lanes < segments; ++g) {
        const float* group = batch.data + g * f.n * float_lanes;
        for (std::size_t k = 0; k < f.nfreq; ++k) {
            const float *re, *im;
            group_bin(group, k, f.n, re, im);
            float* cell = tile + 2 * k * float_lanes;
            for (std::size_t l = 0; l < float_lanes; ++l) {
                cell[2 * l] = re[l] * c;
                cell[2 * l + 1] = im[l] * c;
            }
        }
        write_tile(tile, g, segments, f, 2, reinterpret_cast<float*>(zxx));
    }
}

// sxx[i][k][j] = g(k) * |spec(i, j)[k]|^2 * density. The tile holds
// F * float_lanes values.
ONDAVEX_FFT_ROWS_FMA_KERNEL
void scale_spectrogram(const packed_batch& batch, const framing& f, float density, std::size_t count, float* tile,
                       float* sxx) {
    const std::size_t doubled = doubled_end(f), segments = count * f.nframes;
    for (std::size_t g = 0; g * float_lanes < segments; ++g) {
        const float* group = batch.data + g * f.n * float_lanes;
        for (std::size_t k = 0; k < f.nfreq; ++k) {
            const float *re, *im;
            group_bin(group, k, f.n, re, im);
            const bool twice = k >= 1 && k < doubled;
            float* cell = tile + k * float_lanes;
            for (std::size_t l = 0; l < float_lanes; ++l) {
                const float v = std::fma(re[l], re[l], im[l] * im[l]) * density;
                cell[l] = twice ? v + v : v;
            }
        }
        write_tile(tile, g, segments, f, 1, sxx);
    }
}

// psd[i][k] = g(k) * e * sum_j |spec(i, j)[k]|^2, accumulated frame by frame
// in acc (F floats).
ONDAVEX_FFT_ROWS_FMA_KERNEL
void scale_welch(const packed_batch& batch, const framing& f, float e, std::size_t count, float* acc, float* psd) {
    const std::size_t T = f.nframes, F = f.nfreq, doubled = doubled_end(f);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < F; ++k) acc[k] = 0.0f;
        for (std::size_t j = 0; j < T; ++j) {
            const float* s = batch.segment(i * T + j);
            for (std::size_t k = 0; k < F; ++k) {
                float re, im;
                packed_bin(s, k, f.n, re, im);
                acc[k] = std::fma(im, im, std::fma(re, re, acc[k]));
            }
        }
        float* out = psd + i * F;
        for (std::size_t k = 0; k < F; ++k) {
            const float v = e * acc[k];
            out[k] = (k >= 1 && k < doubled) ? v + v : v;
        }
    }
}

// Signals [first, last) in batches of job.batch_signals, with one plan and
// one batch buffer. Every segment is transformed on its own, so the results
// do not depend on how signals are grouped into batches or lane groups.
void segment_rows(const segment_job& job, std::size_t first, std::size_t last) {
    const framing& f = job.f;
    const pocketfft::detail::pocketfft_r<float> plan(f.n);
    const std::size_t widest = std::min(job.batch_signals, last - first);
    const std::size_t widest_groups = (widest * f.nframes + float_lanes - 1) / float_lanes;
    // Lanes past a batch's last segment are transformed but never read;
    // they hold zeros or finite values of this or an earlier batch.
    pocketfft::detail::arr<float_group> buffer(widest_groups * f.n);
    std::memset(static_cast<void*>(buffer.data()), 0, widest_groups * f.n * sizeof(float_group));
    pocketfft::detail::arr<float> acc(job.output == segment_output::welch ? f.nfreq : 0);
    // Complex cells for the stft.
    pocketfft::detail::arr<float> tile(job.output == segment_output::welch ? 0 : 2 * f.nfreq * float_lanes);
    const packed_batch packed{reinterpret_cast<float*>(buffer.data()), f.n};
    for (std::size_t s0 = first; s0 < last; s0 += job.batch_signals) {
        const std::size_t count = std::min(job.batch_signals, last - s0);
        const std::size_t groups = (count * f.nframes + float_lanes - 1) / float_lanes;
        segment_signals(job.signals + s0 * f.length, f, job.window, count, packed);
        for (std::size_t g = 0; g < groups; ++g) plan.exec(buffer.data() + g * f.n, 1.0f, true);
        const std::size_t cells = f.nfreq * f.nframes;
        switch (job.output) {
            case segment_output::stft:
                scale_stft(packed, f, job.factor, count, tile.data(), job.zxx + s0 * cells);
                break;
            case segment_output::spectrogram:
                scale_spectrogram(packed, f, job.factor, count, tile.data(), job.power + s0 * cells);
                break;
            case segment_output::welch:
                scale_welch(packed, f, job.factor, count, acc.data(), job.power + s0 * f.nfreq);
                break;
        }
    }
}

// ---- Hilbert envelope -----------------------------------------------------

// Rows go through the transforms in groups of `double_lanes`, side by side
// in pocketfft's SIMD layout (value m of the group's rows together), as
// pocketfft itself runs several rows of one call; each row's arithmetic is
// its own. The rows are written into that layout and the magnitudes read
// from it, so nothing is copied around the transforms.
using double_group = pocketfft::detail::vtype_t<double>;
constexpr std::size_t double_lanes = sizeof(double_group) / sizeof(double);
using packed_complex = pocketfft::detail::cmplx<double_group>;

// Analytic spectrum from the packed half-complex spectrum h (r0, r1, i1,
// r2, i2, ..., r(n/2) last for even n): DC kept, positive frequencies
// doubled, Nyquist kept for even n, negative frequencies zero.
inline void make_analytic(const double* h, std::size_t n, double* z) {
    constexpr std::size_t lanes = double_lanes;
    const std::size_t half = n / 2;
    auto set = [&](std::size_t k, std::size_t l, double re, double im) {
        z[2 * k * lanes + l] = re;
        z[(2 * k + 1) * lanes + l] = im;
    };
    for (std::size_t l = 0; l < lanes; ++l) set(0, l, h[l], 0.0);
    for (std::size_t k = 1; k < half; ++k)
        for (std::size_t l = 0; l < lanes; ++l)
            set(k, l, 2.0 * h[(2 * k - 1) * lanes + l], 2.0 * h[2 * k * lanes + l]);
    if (half >= 1)
        for (std::size_t l = 0; l < lanes; ++l) {
            if (n % 2 == 0)
                set(half, l, h[(n - 1) * lanes + l], 0.0);
            else
                set(half, l, 2.0 * h[(2 * half - 1) * lanes + l], 2.0 * h[2 * half * lanes + l]);
        }
    for (std::size_t k = half + 1; k < n; ++k)
        for (std::size_t l = 0; l < lanes; ++l) set(k, l, 0.0, 0.0);
}

// Square roots of `double_lanes` values at once: std::sqrt carries an errno
// branch that keeps the compiler from running them side by side.
inline void square_roots(const double* v, double* root) {
#if defined(__AVX512F__)
    static_assert(double_lanes == 8);
    _mm512_storeu_pd(root, _mm512_sqrt_pd(_mm512_loadu_pd(v)));
#elif defined(__AVX__)
    static_assert(double_lanes == 4);
    _mm256_storeu_pd(root, _mm256_sqrt_pd(_mm256_loadu_pd(v)));
#elif defined(__SSE2__)
    for (std::size_t l = 0; l + 2 <= double_lanes; l += 2) _mm_storeu_pd(root + l, _mm_sqrt_pd(_mm_loadu_pd(v + l)));
    for (std::size_t l = double_lanes / 2 * 2; l < double_lanes; ++l) root[l] = std::sqrt(v[l]);
#else
    for (std::size_t l = 0; l < double_lanes; ++l) root[l] = std::sqrt(v[l]);
#endif
}

// |z| of the analytic signals into the group's `count` output rows.
ONDAVEX_FFT_ROWS_FMA_KERNEL
void magnitudes(const double* z, std::size_t n, std::size_t count, float* const* y) {
    constexpr std::size_t lanes = double_lanes;
    for (std::size_t i = 0; i < n; ++i) {
        const double* re = z + 2 * i * lanes;
        const double* im = re + lanes;
        double squared[lanes], root[lanes];
        for (std::size_t l = 0; l < lanes; ++l) squared[l] = std::fma(re[l], re[l], im[l] * im[l]);
        square_roots(squared, root);
        for (std::size_t r = 0; r < count; ++r) y[r][i] = static_cast<float>(root[r]);
    }
}

// xs[i * double_lanes + r] = rows[r * n + i] for a full group of rows:
// sample i of all rows written together.
ONDAVEX_FFT_ROWS_FMA_KERNEL
void widen_rows(const float* rows, std::size_t n, double* xs) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < double_lanes; ++r) xs[i * double_lanes + r] = rows[r * n + i];
}

// Forward real FFT, analytic spectrum, inverse complex FFT scaled by 1/n,
// magnitude.
void envelope_rows(const float* in, std::size_t n, std::size_t begin, std::size_t end, float* out) {
    constexpr std::size_t lanes = double_lanes;
    const pocketfft::detail::pocketfft_r<double> forward(n);
    const pocketfft::detail::pocketfft_c<double> inverse(n);
    // Lanes past the last row hold zeros or an earlier group's finite
    // values; lanes are independent, and these are never read.
    pocketfft::detail::arr<double_group> x(n);
    pocketfft::detail::arr<packed_complex> z(n);
    double* xs = reinterpret_cast<double*>(x.data());
    double* zs = reinterpret_cast<double*>(z.data());
    std::memset(static_cast<void*>(xs), 0, n * sizeof(double_group));
    const double inverse_factor = 1.0 / static_cast<double>(n);
    for (std::size_t first = begin; first < end; first += lanes) {
        const std::size_t count = std::min(lanes, end - first);
        float* y[lanes];
        for (std::size_t r = 0; r < count; ++r) y[r] = out + (first + r) * n;
        if (count == lanes)
            widen_rows(in + first * n, n, xs);
        else
            for (std::size_t r = 0; r < count; ++r)
                for (std::size_t i = 0; i < n; ++i) xs[i * lanes + r] = in[(first + r) * n + i];
        forward.exec(x.data(), 1.0, true);
        make_analytic(xs, n, zs);
        inverse.exec(z.data(), inverse_factor, false);
        magnitudes(zs, n, count, y);
    }
}

#include "dsp/fft_rows_measures_impl.hpp"

constexpr fft_rows this_build{float_lanes, double_lanes, &segment_rows, &envelope_rows, &envelope_peak_rows,
                             &band_magnitude_rows};
