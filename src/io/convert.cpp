/*
 * Converts one or more .h5sam scan files into a single .h5samd file in two passes. plan_conversion
 * reads only each input's metadata into a conversion_plan: row total, widest scan, cube shapes,
 * resolutions, scan lengths and merged labels. plan_resampling can then rewrite the scan lengths
 * and the width for per-input (up, down) factors. write_conversion reopens each input, checks it
 * still has the planned shape, and streams its rows in blocks, padded to the common width, into
 * the chunked "X" matrix, then writes the labels, cube items and provenance. Output goes to a
 * temporary file that replaces the target only after everything is written and closed.
 */
#include "io/convert.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/arrays.hpp"
#include "core/parallel.hpp"
#include "dsp/resample.hpp"
#include "dataset/cube_labels.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"
#include "io/hdf5/atomic_file.hpp"
#include "io/hdf5/datasets.hpp"
#include "io/hdf5/error.hpp"
#include "io/hdf5/file_path.hpp"
#include "io/hdf5/memory_guard.hpp"
#include "io/hdf5/output.hpp"
#include "io/region_reader.hpp"

namespace ondavex {

namespace {

constexpr const char* size_overflow = "array2d: rows*cols overflows size_t";
const std::string too_wide = "nlines, scanspline and scan length must fit in int32: ";

// Used for nlines and scanspline, which arrive as signed 64-bit values; cols is unsigned and is
// compared against the int32 maximum directly instead.
bool fits_int32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Every path is validated before any extension test, and inputs are validated before the
// empty-list check, so a malformed path is reported first.
void check_paths(const std::vector<std::string>& inputs, const std::string& output) {
    require_valid_path(output);
    for (const auto& path : inputs) require_valid_path(path);
    if (!has_exact_extension(output, h5samd_extension))
        throw std::invalid_argument("Output path must end with .h5samd");
    if (inputs.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const auto& path : inputs)
        if (!has_exact_extension(path, h5sam_extension))
            throw std::invalid_argument("Input path must be a .h5sam file: " + path);
}

}  // namespace

conversion_plan plan_conversion(const std::vector<std::string>& inputs, std::optional<bool> unsupervised) {
    conversion_plan plan;
    plan.inputs = inputs;
    std::vector<sam_labels> cube_labels;
    for (const auto& path : inputs) {
        h5sam_metadata meta = read_h5sam_metadata(path);
        // The cube geometry is stored as int32.
        if (!fits_int32(meta.header.nlines) || !fits_int32(meta.header.scanspline) ||
            meta.cols > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::runtime_error(too_wide + path);
        // __builtin_add_overflow stores the wrapped sum and returns true on overflow, so a row
        // total past 2^64 throws instead of wrapping.
        if (__builtin_add_overflow(plan.total, meta.rows, &plan.total)) throw std::overflow_error(size_overflow);
        // X is as wide as the longest scan; shorter scans are padded later by padded_block.
        plan.maxlen = std::max(plan.maxlen, meta.cols);
        plan.signals.push_back({meta.rows, meta.cols});
        plan.cube_shapes.emplace_back(static_cast<std::int32_t>(meta.header.nlines),
                                      static_cast<std::int32_t>(meta.header.scanspline));
        plan.cube_resolutions.push_back(meta.header.resolution);
        plan.scanlens.push_back(static_cast<std::int32_t>(meta.cols));
        cube_labels.push_back(std::move(meta.labels));
    }
    // Checks total × maxlen as a float array size before any output is made.
    array2d<float>::checked_size(plan.total, plan.maxlen);
    plan.labels = merge_cube_labels(cube_labels);
    plan.unsupervised = decide_unsupervised(cube_labels, unsupervised);
    // A supervised conversion needs labels on every cube; an unsupervised one still keeps the
    // merged labels in the plan.
    if (!plan.unsupervised) require_labeled_cubes(cube_labels);
    return plan;
}

namespace {

// The signals as rows of maxlen values (float32, or int8 counts), padded
// after each scan.
template <class T, class In>
array2d<T> padded_block(const array2d<In>& data, std::uint64_t maxlen, T pad_value) {
    // Left uninitialized because every cell is written below: the copy fills columns [0,
    // data.cols) and the fill covers [data.cols, maxlen). This needs data.cols ≤ maxlen, which
    // holds because maxlen is the planned widest row.
    array2d<T> block = array2d<T>::uninitialized(data.rows, maxlen);
    parallel_rows(data.rows, per_sample(maxlen, 0.5), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const In* in = data.row(r);
            T* out = block.row(r);
            std::copy(in, in + data.cols, out);
            std::fill(out + data.cols, out + maxlen, pad_value);
        }
    });
    return block;
}

// The rows of `data`, padded, as float32 or (counts) int8 rows of "X".
void append_padded(chunked_matrix_writer& X, const array2d<std::int8_t>& data, std::uint64_t maxlen, float pad_value,
                   bool counts) {
    // The pad is narrowed to int8 only here; write_conversion has already required it to be an
    // integer in [-128, 127], so the cast keeps its value.
    if (counts)
        X.append(padded_block(data, maxlen, static_cast<std::int8_t>(pad_value)).data(), data.rows);
    else
        X.append(padded_block(data, maxlen, pad_value).data(), data.rows);
}

}  // namespace

void plan_resampling(conversion_plan& plan, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& resample) {
    if (resample.size() != plan.inputs.size())
        throw std::invalid_argument("resampling factors for " + std::to_string(resample.size()) + " inputs, got " +
                                    std::to_string(plan.inputs.size()) + " inputs");
    // maxlen is rebuilt from the resampled lengths alone, so X can end up narrower than the widest
    // original scan.
    plan.maxlen = 0;
    for (std::size_t i = 0; i < resample.size(); ++i) {
        const auto [up, down] = resample[i];
        if (up < 1 || down < 1) throw std::invalid_argument("resampling factors must be at least 1");
        const std::uint64_t length = resampled_length(plan.signals[i].cols, up, down);
        if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::runtime_error(too_wide + plan.inputs[i]);
        // The int32 check above makes this narrowing exact.
        plan.scanlens[i] = static_cast<std::int32_t>(length);
        plan.maxlen = std::max(plan.maxlen, length);
    }
    // The width changed, so the float size check from plan_conversion is repeated.
    array2d<float>::checked_size(plan.total, plan.maxlen);
    plan.resample = resample;
}

void write_conversion(const conversion_plan& plan, const std::string& output_path, float pad_value,
                      const h5samd_extras* extras) {
    const bool counts = extras && extras->int8_storage;
    if (counts && !is_count(pad_value))
        throw std::invalid_argument("int8 storage needs an integer pad value in [-128, 127], got " +
                                    std::to_string(pad_value));
    // A (1, 1) pair counts as not resampled, so such an input can still be stored as int8 and
    // takes the plain copy path.
    const auto resampled = [&](std::size_t i) {
        return !plan.resample.empty() && plan.resample[i] != std::pair<std::uint64_t, std::uint64_t>{1, 1};
    };
    for (std::size_t i = 0; i < plan.inputs.size(); ++i)
        if (counts && resampled(i))
            throw std::invalid_argument("int8 storage cannot hold resampled signals (they are no longer counts): " +
                                        plan.inputs[i]);
    if (extras) check_provenance(extras->provenance, plan.cube_shapes.size(), plan.total);
    const H5::PredType& x_type = counts ? H5::PredType::NATIVE_INT8 : H5::PredType::NATIVE_FLOAT;
    silence_hdf5_errors();
    const std::string context = "convert_h5sam_to_h5samd(" + output_path + ")";
    // Everything is written to target.temp_path(); the target itself is touched only by commit(),
    // which any exception skips.
    atomic_file target(output_path, context);
    try {
        hdf5_output_file output(target.temp_path());
        H5::H5File& file = output.file();
        // Chunks that straddle two inputs wait in the writer for the
        // second input's rows.
        // Its rows written are the conversion's progress; the reads of the
        // inputs are not watched.
        chunked_matrix_writer X = [&] {
            const watched_work signals;
            return matrix_writer(file, "X", x_type, plan.total, plan.maxlen);
        }();
        // Each input is read in blocks of rows: memory holds one float32
        // block, whatever the size of the scans.
        constexpr std::uint64_t block_bytes = std::uint64_t{64} << 20;
        // The +1 keeps the divisor non-zero when maxlen is 0. Example: maxlen 4096 gives 67108864
        // / 16385 = 4095 rows per block. The max with 1 still reads one row when a single row is
        // wider than 64 MiB.
        const std::uint64_t block_rows = std::max<std::uint64_t>(1, block_bytes / (plan.maxlen * sizeof(float) + 1));
        for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
            const region_reader input(plan.inputs[i], "read_h5sam");
            // The rows of "X" were sized by the first pass; a file changed
            // since would write outside its own rows.
            if (input.rows() != plan.signals[i].rows || input.samples() != plan.signals[i].cols)
                throw std::runtime_error(context + ": input changed during the conversion: " + plan.inputs[i]);
            for (std::uint64_t row = 0; row < input.rows(); row += block_rows) {
                const row_run rows{row, std::min(row + block_rows, input.rows()), 0};
                // Reads every sample column of the run's rows, as int8 counts.
                const array2d<std::int8_t> block = input.read({rows}, 0, input.samples());
                // Resampled rows are always float here, since int8 storage with resampling was
                // refused earlier.
                if (resampled(i))
                    X.append(padded_block(resample_rows(block, plan.resample[i].first, plan.resample[i].second),
                                          plan.maxlen, pad_value)
                                 .data(),
                             block.rows);
                else
                    append_padded(X, block, plan.maxlen, pad_value, counts);
            }
        }
        // finish() accepts only when every row was given; the total equals the sum of the checked
        // input row counts, so this holds once all inputs are streamed.
        X.finish();
        write_h5samd_items(file, plan.labels.labels, plan.labels.label_names, plan.cube_shapes,
                           plan.cube_resolutions, plan.scanlens, plan.unsupervised);
        if (extras) write_provenance(file, extras->provenance);
        // Closed before commit so the temporary file is complete when it replaces the target.
        output.close();
    } catch (const H5::Exception&) {
        // Only HDF5 exceptions are rewrapped with the context; any other exception propagates as
        // is, and the target stays unchanged in both cases.
        rethrow_hdf5_error(context);
    }
    target.commit();
}

void convert_h5sam_to_h5samd(const std::vector<std::string>& inputs, const std::string& output_path,
                             float pad_value, std::optional<bool> unsupervised, const h5samd_extras* extras) {
    check_paths(inputs, output_path);
    conversion_plan plan = plan_conversion(inputs, unsupervised);
    // Resampling applies only when extras supplies factors, and it must run before
    // write_conversion because it changes X's width.
    if (extras && !extras->resample.empty()) plan_resampling(plan, extras->resample);
    write_conversion(plan, output_path, pad_value, extras);
}

}  // namespace ondavex
