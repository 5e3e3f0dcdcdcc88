// The row loops built on pocketfft (windowed-segment spectra, the Hilbert
// envelope, its peaks and band magnitudes), compiled once per instruction
// set: pocketfft lays several transforms side by side in vectors as wide as
// the compiler targets, so the AVX2 and AVX-512 builds transform two and
// four times as many rows per instruction as the portable one. Every build
// does the same arithmetic on each row (contraction stays off), so all give
// the same bits, except pocketfft's float transforms of prime lengths of 50
// and more (Bluestein's), which differ in the last bits between builds;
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

// The analytic envelope's largest value in every row of an int8 matrix,
// computed in float. For row i: at[i] = the first sample of largest
// envelope, and around[3i .. 3i+3) = the envelope at at-1, at, at+1 (the
// value at `at` repeated past either end of the row).
struct envelope_peak_job {
    const std::int8_t* signals = nullptr;  // row i at signals + i * stride
    std::size_t stride = 0;
    std::size_t n = 0;  // samples per row
    std::uint32_t* at = nullptr;
    float* around = nullptr;
};

// The mean of |X(k)| over bins first_bin..last_bin of the DFT of every row
// of an int8 matrix, into out[i].
struct band_job {
    const std::int8_t* signals = nullptr;  // row i at signals + i * stride
    std::size_t stride = 0;
    std::size_t n = 0;  // samples per row
    std::size_t first_bin = 0;
    std::size_t last_bin = 0;
    float* out = nullptr;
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
    // Rows [first, last) of the job.
    void (*envelope_peaks)(const envelope_peak_job& job, std::size_t first, std::size_t last);
    void (*band_magnitudes)(const band_job& job, std::size_t first, std::size_t last);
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
