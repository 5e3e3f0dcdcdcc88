// Temporal operations: cutting a time window out of every A-scan, and
// threshold gating, which aligns every A-scan at its first strong sample.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/checked_int64.hpp"
#include "core/parallel.hpp"
#include "scan/sam_scan.hpp"

namespace ondavex {

namespace {

std::string format_fixed(double value) {
    const int n = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%f", value);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

[[noreturn]] void throw_tzero_out_of_range(const char* operation) {
    throw std::overflow_error(std::string(operation) + ": tzero out of range");
}

// Rounds a time in ns (ties to even) to int64, refusing values that do not fit.
std::int64_t round_time_ns(double value, const char* operation) {
    const std::optional<std::int64_t> rounded = int64_of_whole(std::nearbyint(value));
    if (!rounded) throw_tzero_out_of_range(operation);
    return *rounded;
}

void check_zgate_arguments(const sam_header& header, double threshold, std::int64_t length) {
    if (length < 1) throw std::invalid_argument("Length must be a positive integer.");
    if (length > header.scanlen) throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    if (threshold < 0.0 || threshold > 1.0) throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    // Window starts are stored as int32.
    if (header.scanlen - length > std::numeric_limits<std::int32_t>::max())
        throw std::overflow_error("zgate: window start does not fit in int32");
}

// First index j with |x[j]| >= magnitude, or n when there is none.
std::uint64_t first_crossing(const std::int8_t* x, std::uint64_t n, int magnitude) {
    for (std::uint64_t j = 0; j < n; ++j) {
        const int v = x[j];
        if ((v < 0 ? -v : v) >= magnitude) return j;
    }
    return n;
}

struct zgate_job {
    const array2d<std::int8_t>* in;
    array2d<std::int8_t>* out;
    const std::vector<std::int32_t>* previous;  // existing starts, or null
    std::int32_t* starts;                       // one per row
    int magnitude;                              // smallest magnitude that crosses
    std::uint64_t last_start;                   // scanlen - length
};

// Gates rows [begin, end). With existing starts, a row that fails either
// gate ends unaligned with a zero row; the others accumulate.
void zgate_rows(const zgate_job& job, std::size_t begin, std::size_t end) {
    const std::uint64_t scanlen = job.in->cols;
    const std::uint64_t length = job.out->cols;
    for (std::size_t r = begin; r < end; ++r) {
        const std::uint64_t j = first_crossing(job.in->row(r), scanlen, job.magnitude);
        if (j == scanlen) {
            job.starts[r] = -1;
            continue;
        }
        const std::uint64_t s = j < job.last_start ? j : job.last_start;
        std::int64_t start = static_cast<std::int64_t>(s);
        if (job.previous) {
            const std::int32_t before = (*job.previous)[r];
            if (before < 0) {
                job.starts[r] = -1;
                continue;
            }
            start += before;
            if (start > std::numeric_limits<std::int32_t>::max())
                throw std::overflow_error("zgate: accumulated start does not fit in int32");
        }
        job.starts[r] = static_cast<std::int32_t>(start);
        std::memcpy(job.out->row(r), job.in->row(r) + s, static_cast<std::size_t>(length));
    }
}

}  // namespace

sam_scan sam_scan::time_range_select(double start_time, double end_time) {
    load();
    require_consistent_geometry();
    const double sr = header.samplerate;
    const double samples_per_ns = sr * 0.001;
    const double tzero_ns = static_cast<double>(header.tzero);
    // Clamp in double: times far outside the signal (or NaN) never reach an
    // integer conversion.
    double first = std::nearbyint((start_time - tzero_ns) * samples_per_ns);
    double last = std::nearbyint((end_time - tzero_ns) * samples_per_ns);
    if (first < 0.0) first = 0.0;
    if (last > static_cast<double>(header.scanlen)) last = static_cast<double>(header.scanlen);
    if (!(first < last))
        throw std::invalid_argument("Invalid time range [" + format_fixed(start_time) + ", " + format_fixed(end_time) +
                                    "] ns");
    const std::uint64_t i0 = static_cast<std::uint64_t>(first);
    const std::uint64_t i1 = static_cast<std::uint64_t>(last);

    sam_header out_header = header;
    out_header.scanlen = static_cast<std::int64_t>(i1 - i0);
    out_header.tzero = round_time_ns(std::fma(static_cast<double>(i0), 1000.0 / sr, tzero_ns), "time_range_select");

    array2d<std::int8_t>::checked_size(data.rows, i1 - i0);
    std::vector<std::uint64_t> every_row(data.rows);
    std::iota(every_row.begin(), every_row.end(), std::uint64_t{0});
    return from_data(gather_rows(data, every_row, i0, i1 - i0), std::move(out_header), std::nullopt,
                     samlabels.copy());
}

void sam_scan::time_range_select_ip(double start_time, double end_time) {
    *this = time_range_select(start_time, end_time);
}

sam_scan sam_scan::zgate_copy(double threshold, std::int64_t length) {
    load();
    require_consistent_geometry();
    check_zgate_arguments(header, threshold, length);  // reject before copying
    require_valid_starts(starts);
    sam_scan out(*this);
    out.zgate_ip(threshold, length);
    return out;
}

void sam_scan::zgate_ip(double threshold, std::int64_t length) {
    load();
    require_consistent_geometry();
    check_zgate_arguments(header, threshold, length);
    require_valid_starts(starts);

    // t <= |x| for integer |x| in 0..128 is |x| >= ceil(t); a NaN threshold
    // crosses at the first sample.
    const double t = threshold * 127.0;
    const int magnitude = std::isnan(t) ? 0 : static_cast<int>(std::ceil(t));
    const std::uint64_t n = data.rows;
    array2d<std::int8_t> out(n, static_cast<std::uint64_t>(length));
    std::vector<std::int32_t> new_starts(n);
    const zgate_job job{&data, &out, starts ? &*starts : nullptr, new_starts.data(), magnitude,
                        static_cast<std::uint64_t>(header.scanlen - length)};
    parallel_rows(n, per_sample(data.cols, 0.125),
                  [&job](std::size_t begin, std::size_t end) { zgate_rows(job, begin, end); });

    // A common non-negative start is a shift of the time origin.
    std::int64_t new_tzero = header.tzero;
    bool fold = !new_starts.empty() && new_starts[0] >= 0;
    for (std::size_t i = 1; fold && i < new_starts.size(); ++i) fold = new_starts[i] == new_starts[0];
    if (fold) {
        const std::int32_t origin = new_starts[0];
        const std::int64_t shift = origin == 0 ? 0 : round_time_ns(origin / header.samplerate * 1000.0, "zgate");
        if (__builtin_add_overflow(header.tzero, shift, &new_tzero)) throw_tzero_out_of_range("zgate");
    }

    // Nothing above changed the scan; commit everything at once.
    data = std::move(out);
    if (fold)
        starts.reset();
    else
        starts = std::move(new_starts);
    header.tzero = new_tzero;
    header.scanlen = length;
}

}  // namespace ondavex
