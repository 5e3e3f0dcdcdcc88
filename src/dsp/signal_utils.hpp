// Per-signal statistics and spectral features of float32 matrices (one
// signal or one PSD per row), a time axis and the magnitude spectrum of one
// signal. Row reductions return one double per row; all sums run in double
// precision in index order, so results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ondavex {

// Pearson kurtosis m4 / m2^2 with biased moments; NaN for constant or empty rows.
std::vector<double> kurt(const float* data, std::size_t rows, std::size_t cols);

// `num` points spread evenly from tzero to tzero + delta_t, both included.
std::vector<double> time_index(double tzero, double delta_t, std::uint64_t num);

struct magnitude_spectrum {
    std::vector<double> magnitude;  // |rfft(signal)|, n/2 + 1 bins
    std::vector<double> freqs;      // bin frequencies for sample spacing d
};

magnitude_spectrum fft_spec(const float* signal, std::size_t n, double d);

// Shannon entropy (in units of `base`) of each row normalised to sum 1.
std::vector<double> spectral_entropy(const float* psd, std::size_t rows, std::size_t cols, double base);

// Geometric over arithmetic mean of each row.
std::vector<double> spectral_flatness(const float* psd, std::size_t rows, std::size_t cols);

// Power-weighted mean frequency of each row.
std::vector<double> spectral_centroid(const float* freqs, std::size_t nfreqs, const float* psd, std::size_t rows,
                                      std::size_t cols);

// Energy at or above critical_freq divided by the energy below it, per row.
std::vector<double> spectral_energy_ratio(const float* freqs, std::size_t nfreqs, const float* psd,
                                          std::size_t rows, std::size_t cols, double critical_freq);

}  // namespace ondavex
