// sam_scan: one SAM acquisition (Python: SAMScan): an (n_signals, scanlen)
// int8 signal matrix with its header, labels, optional per-A-scan start
// indices and source path. In "mmap" mode the signals stay in the file
// (`deferred`) until an operation needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"
#include "dsp/spectral.hpp"

namespace ondavex {

struct deferred_data;  // the open file of a deferred scan (io/h5sam.hpp)

struct sam_scan {
    array2d<std::int8_t> data;
    sam_header header;
    sam_labels samlabels;
    std::optional<std::vector<std::int32_t>> starts;
    std::string path;
    std::unique_ptr<deferred_data> deferred;

    sam_scan();
    ~sam_scan();
    sam_scan(sam_scan&&) noexcept;
    sam_scan& operator=(sam_scan&&) noexcept;
    // Copies are loaded deep copies; the source must be loaded first.
    sam_scan(const sam_scan& other);
    sam_scan& operator=(const sam_scan& other);

    static sam_scan from_file(const std::string& path, bool mmap);
    static sam_scan from_data(array2d<std::int8_t> data, sam_header header,
                              std::optional<std::vector<std::int32_t>> starts,
                              std::optional<sam_labels> samlabels);

    void load();
    bool loaded() const { return deferred == nullptr; }
    std::uint64_t num_signals() const;  // without loading

    // Every operation that relies on the geometry calls this after loading:
    // data must be (nlines * scanspline, scanlen) and starts, when present,
    // one per row; otherwise std::invalid_argument, before touching memory.
    void require_consistent_geometry() const;

    // ---- Spatial operations (scan/spatial.cpp) ----


    // ---- Temporal operations (scan/temporal.cpp) ----


    // ---- C-scan images (scan/image.cpp) ----


    // ---- Downsampling (scan/downsample.cpp) ----


    // ---- Spectral analysis (scan/spectral.cpp) ----
    // Python _compute_stft, psd, power_spectrogram: load, check the
    // geometry, then run the kernels of dsp/spectral.hpp on every A-scan.
    stft_result compute_stft(std::uint64_t nperseg, std::uint64_t noverlap);
    psd_result psd(std::uint64_t nperseg, std::uint64_t noverlap);
    spectrogram_result power_spectrogram(std::uint64_t nperseg, std::uint64_t noverlap);

};

}  // namespace ondavex
