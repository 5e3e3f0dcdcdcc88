// C-scan images: every A-scan reduced to one value on the (nlines, cols)
// grid. Signal i lands at flat index i of the row-major image.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"
#include "scan/sam_scan.hpp"

namespace ondavex {

namespace {

enum class image_mode { max, absmax, power };

image_mode parse_image_mode(const std::string& mode) {
    if (mode == "max") return image_mode::max;
    if (mode == "absmax") return image_mode::absmax;
    if (mode == "power") return image_mode::power;
    throw std::invalid_argument("Unsupported image type: " + mode);
}

// The reductions below work on x ^ 0x80, which maps int8 -128..127 in order
// onto uint8 0..255: unsigned byte min/max vectorise on every x86-64.
constexpr std::uint8_t sign_flip = 0x80;

void max_rows(const array2d<std::int8_t>& data, std::int8_t* out, std::size_t begin, std::size_t end) {
    const std::uint64_t n = data.cols;
    for (std::size_t r = begin; r < end; ++r) {
        const auto* x = reinterpret_cast<const std::uint8_t*>(data.row(r));
        std::uint8_t hi = 0;
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::uint8_t v = x[j] ^ sign_flip;
            hi = v > hi ? v : hi;
        }
        out[r] = static_cast<std::int8_t>(hi ^ sign_flip);
    }
}

void absmax_rows(const array2d<std::int8_t>& data, std::int8_t* out, std::size_t begin, std::size_t end) {
    const std::uint64_t n = data.cols;
    for (std::size_t r = begin; r < end; ++r) {
        const auto* x = reinterpret_cast<const std::uint8_t*>(data.row(r));
        std::uint8_t hi = 0, lo = 255;
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::uint8_t v = x[j] ^ sign_flip;
            hi = v > hi ? v : hi;
            lo = v < lo ? v : lo;
        }
        const int largest = static_cast<int>(hi) - 128;  // -128..127
        const int smallest = static_cast<int>(lo) - 128;
        const int a = largest < 0 ? -largest : largest;    // 0..128, no int8 overflow
        const int b = smallest < 0 ? -smallest : smallest;
        const int magnitude = a > b ? a : b;
        out[r] = static_cast<std::int8_t>(magnitude > 127 ? 127 : magnitude);
    }
}

// Squares are summed exactly in integers (int32 per block, then int64):
// the same value a double accumulator gives while the sum stays below 2^53,
// i.e. for any A-scan shorter than 5 * 10^11 samples.
constexpr std::uint64_t power_block = 65536;  // 65536 * 128^2 < 2^31

void power_rows(const array2d<std::int8_t>& data, float* out, std::size_t begin, std::size_t end) {
    const std::uint64_t n = data.cols;
    for (std::size_t r = begin; r < end; ++r) {
        const std::int8_t* x = data.row(r);
        std::int64_t total = 0;
        for (std::uint64_t b = 0; b < n; b += power_block) {
            const std::uint64_t stop = n - b < power_block ? n : b + power_block;
            std::int32_t block = 0;
            for (std::uint64_t j = b; j < stop; ++j) {
                const std::int16_t v = x[j];
                block += v * v;
            }
            total += block;
        }
        out[r] = static_cast<float>(static_cast<double>(total));
    }
}

}  // namespace

sam_scan::image_result sam_scan::image(const std::string& mode) {
    const image_mode which = parse_image_mode(mode);
    load();
    require_consistent_geometry();
    const std::uint64_t lines = static_cast<std::uint64_t>(header.nlines);
    const std::uint64_t cols = static_cast<std::uint64_t>(header.scanspline);
    const std::size_t n = static_cast<std::size_t>(data.rows);
    const array2d<std::int8_t>& in = data;

    if (which == image_mode::power) {
        array2d<float> out(lines, cols);
        float* cells = out.data();
        parallel_rows(n, per_sample(data.cols, 0.125),
                      [&](std::size_t b, std::size_t e) { power_rows(in, cells, b, e); });
        return out;
    }
    if (n > 0 && data.cols == 0) throw std::invalid_argument("image: A-scans without samples have no maximum");
    array2d<std::int8_t> out(lines, cols);
    std::int8_t* cells = out.data();
    // Vectorised over many int8 lanes: a small fraction of a unit per sample.
    const row_cost cost = per_sample(data.cols, 0.03);
    if (which == image_mode::max)
        parallel_rows(n, cost, [&](std::size_t b, std::size_t e) { max_rows(in, cells, b, e); });
    else
        parallel_rows(n, cost, [&](std::size_t b, std::size_t e) { absmax_rows(in, cells, b, e); });
    return out;
}

}  // namespace ondavex
