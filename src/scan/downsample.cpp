/*
 * Shortens every A-scan of a sam_scan by an integer factor, by decimation, segment mean, segment
 * median or every factor-th sample, then updates the header and start indices to match. Each mode
 * fills a fresh matrix of data.cols / factor columns from segments of factor samples, so trailing
 * samples that fill no segment are dropped: 10 samples with factor 3 give 3 columns and sample 9
 * is unused. All checks run and the new matrix is filled before the scan is touched, so a throw
 * leaves it unchanged.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/parallel.hpp"
#include "dsp/decimate.hpp"
#include "scan/sam_scan.hpp"

namespace ondavex {

namespace {

void segment_means(const array2d<std::int8_t>& in, std::uint64_t q, array2d<std::int8_t>& out, std::size_t begin,
                   std::size_t end) {
    // The exact sum divided, not multiplied by 1/q: that product truncates
    // a whole mean such as 49 * (1/49) to the integer below.
    const double divisor = static_cast<double>(q);
    for (std::size_t row = begin; row < end; ++row) {
        const std::int8_t* src = in.row(row);
        std::int8_t* dst = out.row(row);
        for (std::size_t j = 0; j < out.cols; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < q; ++k) sum += src[j * q + k];
            // The cast truncates toward zero: a segment of -3 and -2 gives -2.5, stored as -2. A
            // mean of int8 values stays in int8 range.
            dst[j] = static_cast<std::int8_t>(static_cast<int>(sum / divisor));
        }
    }
}

void segment_medians(const array2d<std::int8_t>& in, std::uint64_t q, array2d<std::int8_t>& out, std::size_t begin,
                     std::size_t end) {
    std::vector<double> segment(q);
    // Index q / 2 is the middle for odd q and the upper of the two middles for even q.
    const auto middle = segment.begin() + static_cast<std::ptrdiff_t>(q / 2);
    for (std::size_t row = begin; row < end; ++row) {
        const std::int8_t* src = in.row(row);
        std::int8_t* dst = out.row(row);
        for (std::size_t j = 0; j < out.cols; ++j) {
            std::copy(src + j * q, src + (j + 1) * q, segment.begin());
            double median = 0.0;
            if (q % 2 == 1) {
                std::nth_element(segment.begin(), middle, segment.end());
                median = *middle;
            } else {
                // Lower middle by selection; the upper middle is the smallest above it.
                std::nth_element(segment.begin(), middle - 1, segment.end());
                // For q = 4 and segment 5, 1, 3, 2: selection puts 2 at index 1 with larger values
                // after it, their minimum is 3, and the median 2.5 is stored as 2.
                median = (*(middle - 1) + *std::min_element(middle, segment.end())) * 0.5;
            }
            dst[j] = static_cast<std::int8_t>(static_cast<int>(median));
        }
    }
}

void first_samples(const array2d<std::int8_t>& in, std::uint64_t q, array2d<std::int8_t>& out) {
    for (std::size_t row = 0; row < in.rows; ++row)
        for (std::size_t j = 0; j < out.cols; ++j) out(row, j) = in(row, j * q);
}

}  // namespace

sam_scan::downsample_mode sam_scan::parse_downsample_mode(const std::string& mode) {
    if (mode == "decimate") return downsample_mode::decimate;
    if (mode == "mean") return downsample_mode::mean;
    if (mode == "median") return downsample_mode::median;
    if (mode == "sample") return downsample_mode::sample;
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

void sam_scan::downsample(std::uint64_t factor, downsample_mode mode) {
    load();
    require_consistent_geometry();
    if (factor == 0) throw std::invalid_argument("Downsampling factor must be at least 1.");
    // With factor at most scanlen, which the geometry check ties to data.cols, the result has at
    // least one column.
    if (factor > static_cast<std::uint64_t>(header.scanlen))
        throw std::invalid_argument("Downsampling factor cannot be greater than scan length.");
    std::int64_t new_factor = 0;
    // Checked before any change, so an overflowing factor leaves the scan intact.
    if (__builtin_mul_overflow(header.downsample_factor, static_cast<std::int64_t>(factor), &new_factor))
        throw std::overflow_error("downsample: downsample_factor * factor overflows");

    array2d<std::int8_t> out(data.rows, data.cols / factor);
    switch (mode) {
        case downsample_mode::decimate:
            decimate_rows(data, factor, out);
            break;
        case downsample_mode::mean:
            parallel_rows(data.rows, per_sample(data.cols, 1.0),
                          [&](std::size_t begin, std::size_t end) { segment_means(data, factor, out, begin, end); });
            break;
        case downsample_mode::median:
            parallel_rows(data.rows, per_sample(data.cols, 8.0),
                          [&](std::size_t begin, std::size_t end) { segment_medians(data, factor, out, begin, end); });
            break;
        case downsample_mode::sample:
            first_samples(data, factor, out);
            break;
    }

    data = std::move(out);
    header.scanlen = static_cast<std::int64_t>(data.cols);
    header.downsample_factor = new_factor;
    header.samplerate = header.samplerate / static_cast<double>(factor);
    // Non-negative starts are divided rounding down, so 7 with factor 2 becomes 3; any negative
    // start becomes -1.
    if (starts)
        for (std::int32_t& s : *starts)
            s = s < 0 ? -1 : static_cast<std::int32_t>(static_cast<std::uint64_t>(s) / factor);
}

sam_scan sam_scan::downsampled(std::uint64_t factor, downsample_mode mode) {
    // copy loads this scan first, so a deferred source becomes eager while its signals stay
    // unchanged.
    sam_scan result = copy();
    result.downsample(factor, mode);
    return result;
}

}  // namespace ondavex
