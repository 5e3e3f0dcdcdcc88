/*
 * Checks a scan header the way the readers do and then feeds an h5sam_output in whole grid lines,
 * counting the lines given. The header check runs as an argument of output_'s constructor, so a
 * refused header throws before any temporary file exists. write_lines refuses a block of the wrong
 * shape, or with too many lines, before appending anything. finish refuses an incomplete grid or
 * labels and starts that do not fit, aborting the output first, and only then lets h5sam_output
 * make the file appear.
 */
#include "io/h5sam_stream_writer.hpp"

#include <stdexcept>

#include "io/file_contents_check.hpp"
#include "io/hdf5/file_damage.hpp"

namespace ondavex {

namespace {

constexpr const char* operation = "create";

// A negative header count becomes 0 instead of wrapping to a huge unsigned value: -3 gives 0.
std::uint64_t count_of(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The readers' own checks, so that a written file is one they accept; a
// refusal here is the caller's mistake, not damage.
template <class Check>
void check_argument(const std::string& context, Check&& check) {
    // A file_damage from the readers' checks is rethrown as std::invalid_argument with the context
    // prepended, so callers see an argument error.
    try {
        check();
    } catch (const file_damage& e) {
        throw std::invalid_argument(context + ": " + e.what());
    }
}

const sam_header& checked_header(const std::string& path, const sam_header& header) {
    check_argument(operation + std::string("(") + path + ")", [&] { check_header_values(header); });
    std::uint64_t rows = 0;
    // The product is the A-scan count handed to h5sam_output as `rows`; refusing overflow here
    // keeps the constructor's lines_ * cols_ within 64 bits.
    if (__builtin_mul_overflow(count_of(header.nlines), count_of(header.scanspline), &rows))
        throw std::invalid_argument(std::string(operation) + "(" + path + "): a grid of " +
                                    std::to_string(header.nlines) + " x " + std::to_string(header.scanspline) +
                                    " A-scans is too large");
    return header;
}

}  // namespace

// The members are initialised in declaration order (lines_, cols_, samples_, written_, output_),
// so output_'s arguments can already use lines_, cols_ and samples_.
h5sam_stream_writer::h5sam_stream_writer(const std::string& path, const sam_header& header)
    : lines_(count_of(header.nlines)),
      cols_(count_of(header.scanspline)),
      samples_(count_of(header.scanlen)),
      output_(path, checked_header(path, header), lines_ * cols_, samples_, operation) {}

std::string h5sam_stream_writer::shape_text(std::uint64_t lines) const {
    return "(" + std::to_string(lines) + ", " + std::to_string(cols_) + ", " + std::to_string(samples_) + ")";
}

void h5sam_stream_writer::write_lines(const std::int8_t* values, std::uint64_t lines, std::uint64_t cols,
                                      std::uint64_t samples) {
    const std::string& context = output_.context();
    if (!output_.open()) throw std::runtime_error(context + ": the writer is closed");
    const std::string given =
        "(" + std::to_string(lines) + ", " + std::to_string(cols) + ", " + std::to_string(samples) + ")";
    if (cols != cols_ || samples != samples_)
        throw std::invalid_argument(context + ": a block of shape " + given + " does not fit lines of shape " +
                                    shape_text(lines) + " (lines, columns, samples)");
    // Comparing with lines_ - written_ avoids overflow in written_ + lines; written_ never exceeds
    // lines_, so the subtraction cannot wrap. With lines_ 10 and written_ 7, a 4-line block is
    // refused with 3 lines left.
    if (lines > lines_ - written_)
        throw std::invalid_argument(context + ": a block of shape " + given + " has more lines than the " +
                                    std::to_string(lines_ - written_) + " left of " + std::to_string(lines_) +
                                    ", at most " + shape_text(lines_ - written_));
    // append counts A-scans, not lines: 2 lines of 50 columns are 100 rows.
    output_.append(values, lines * cols_);
    written_ += lines;
}

void h5sam_stream_writer::finish(const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts) {
    const std::string& context = output_.context();
    if (!output_.open()) throw std::runtime_error(context + ": the writer is closed");
    // Every refusal in this block aborts the output before it is rethrown, so no temporary
    // remains.
    try {
        if (written_ != lines_)
            throw std::runtime_error(context + ": " + std::to_string(written_) + " of " + std::to_string(lines_) +
                                     " lines were written; the file is made only when every line is given");
        // The labels and starts must fit the A-scan count, one per row of `data`.
        const std::uint64_t rows = lines_ * cols_;
        check_argument(context, [&] {
            check_labels(labels, rows);
            if (starts) check_starts(*starts, rows, samples_);
        });
    } catch (...) {
        output_.abort();
        throw;
    }
    // This call is outside the try, so a failure in it is not passed through abort here.
    output_.finish(labels, starts);
}

}  // namespace ondavex
