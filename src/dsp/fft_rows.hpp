// The row loops built on pocketfft (windowed-segment spectra and the
// Hilbert envelope), compiled once per instruction set: pocketfft lays
// several transforms side by side in vectors as wide as the compiler
// targets, so the AVX2 and AVX-512 builds transform two and four times as
// many rows per instruction as the portable one. Every build does the same
// arithmetic on each row (contraction stays off), so all give the same bits;
// fft_rows_for_cpu() picks the widest this CPU runs.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace ondavex {

// Segment geometry of one call: frame j covers samples [j*step, j*step + n).
struct framing {
    std::size_t signals = 0;  // S
    std::size_t length = 0;   // L
    std::size_t n = 0;        // samples per segment
    std::size_t step = 0;
    std::size_t nfreq = 0;    // F = n/2 + 1
    std::size_t nframes = 0;  // T
    double dt = 0.0;          // sample spacing, s
};

enum class segment_output { stft, spectrogram, welch };

// One windowed-segment FFT call over int8 signals (row i at signals + i * length).
// Outputs, for signal i:
// - stft:        complex zxx[i][k][j] = spec(i, j)[k] * factor;
// - spectrogram: float sxx[i][k][j] = g(k) * |spec(i, j)[k]|^2 * factor;
// - welch:       float psd[i][k] = g(k) * factor * sum_j |spec(i, j)[k]|^2;
// with g(k) = 2 for the bins that stand for their negative mirror too.
struct segment_job {
    const std::int8_t* signals = nullptr;
    framing f;
    const float* window = nullptr;  // n values
    segment_output output = segment_output::stft;
    float factor = 1.0f;
    std::complex<float>* zxx = nullptr;  // stft
    float* power = nullptr;              // spectrogram, welch
    std::size_t batch_signals = 1;       // signals per batch (cache-sized)
};

struct fft_rows {
    // Segments side by side in one vector (the batch buffer's group size).
    std::size_t float_lanes;
    // Rows side by side in one envelope transform.
    std::size_t double_lanes;
    // Signals [first, last) of the job.
    void (*segments)(const segment_job& job, std::size_t first, std::size_t last);
    // |analytic signal| of rows [begin, end) of a (rows, cols) matrix.
    void (*envelope)(const float* in, std::size_t cols, std::size_t begin, std::size_t end, float* out);
};

extern const fft_rows fft_rows_portable;
#if defined(__x86_64__)
extern const fft_rows fft_rows_avx2;
extern const fft_rows fft_rows_avx512;
#endif

const fft_rows& fft_rows_for_cpu();

// The build for the envelope of `rows` rows: the widest this CPU runs
// that has a row for every lane of a group.
const fft_rows& fft_rows_for_envelope(std::size_t rows);

}  // namespace ondavex
