/*
 * Checks h5sam_stream_writer against write_h5sam. A grid of 25 lines, 23 columns and 4096 samples
 * is fed in blocks, then finished with labels and starts, and it must read back equal to the file
 * write_h5sam makes from the same arrays. Until finish succeeds, each writer keeps a temporary
 * beside its target, so the tests count folder entries to see when that temporary exists. A block
 * of the wrong shape must be refused without writing anything. A short finish, bad labels, an
 * explicit abort or leaving scope unfinished must drop the temporary and keep an old target byte
 * for byte.
 */
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "io/h5sam.hpp"
#include "io/h5sam_stream_writer.hpp"
#include "temp_files.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

// 4096 samples make chunks of 256 A-scans: blocks of 7 lines of 23 columns
// begin and end inside chunks, and the last chunk is partial.
constexpr std::uint64_t lines = 25, cols = 23, samples = 4096;

// Both the streamed and the whole-file writes use this header, so any header mismatch comes from
// the writer; the extra 'tzero_exact' entry is part of what the header comparison covers.
sam_header grid_header() {
    sam_header h;
    h.nlines = lines;
    h.scanspline = cols;
    h.scanlen = samples;
    h.samplerate = 250.0;
    h.tzero = 12;
    h.resolution = 40.0;
    h.mode = "echo";
    h.extra["tzero_exact"] = 12.25;
    return h;
}

array2d<std::int8_t> signals() {
    array2d<std::int8_t> data(lines * cols, samples);
    // Fills 575 rows of 4096 bytes with values that depend on the index, so a block placed at the
    // wrong offset changes the compared storage; the cast keeps the low byte of the shifted
    // product.
    for (std::size_t i = 0; i < data.size(); ++i) data.data()[i] = static_cast<std::int8_t>((i * 2654435761u) >> 25);
    return data;
}

sam_labels grid_labels() {
    std::vector<std::int8_t> values(lines * cols);
    // Label values cycle through -1, 0 and 1 over the 575 A-scans.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i % 3) - 1;
    return sam_labels(buffer<std::int8_t>(std::move(values)), {"healthy", "void"});
}

std::vector<std::int32_t> grid_starts() {
    std::vector<std::int32_t> starts(lines * cols);
    // Starts cycle through -1 to 3, one per A-scan.
    for (std::size_t i = 0; i < starts.size(); ++i) starts[i] = static_cast<std::int32_t>(i % 5) - 1;
    return starts;
}

std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file so the old target can be compared byte for byte before and after the
    // writers run.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An old file at the target, to see that it survives.
std::string old_target() {
    const std::string path = temp_path("scan.h5sam");
    array2d<std::int8_t> data(2, 3);
    sam_header h;
    h.nlines = 1;
    h.scanspline = 2;
    h.scanlen = 3;
    h.samplerate = 100.0;
    // The file holds a 1-line grid of 2 columns and 3 samples, so replacing it with any 25-line
    // file would change its bytes.
    write_h5sam(path, data, h, sam_labels::create_unlabeled(2), std::nullopt);
    return path;
}

}  // namespace

static registrar stream_writer_blocks("lines written in blocks read back as write_h5sam's file", [] {
    const std::string path = temp_path("stream.h5sam");
    const array2d<std::int8_t> data = signals();
    {
        h5sam_stream_writer writer(path, grid_header());
        // One line is 23 columns of 4096 samples, 94208 bytes, which is the stride between blocks
        // in the flat signal array.
        const std::uint64_t line_bytes = cols * samples;
        for (std::uint64_t first = 0; first < lines; first += 7) {
            const std::uint64_t n = std::min<std::uint64_t>(7, lines - first);
            writer.write_lines(data.data() + first * line_bytes, n, cols, samples);
            check(writer.lines_written() == first + n, "lines written");
            check(entries_in_folder_of(path) == 1, "only the temporary exists before finish");
        }
        writer.write_lines(nullptr, 0, cols, samples);  // an empty block is no error
        // finish takes the labels and starts only after all 25 lines are in; afterwards no
        // temporary remains.
        writer.finish(grid_labels(), grid_starts());
        check(!writer.open(), "closed after finish");
    }
    const std::string whole = temp_path("whole.h5sam");
    write_h5sam(whole, data, grid_header(), grid_labels(), grid_starts());
    // The two files are compared through read_h5sam field by field, not byte for byte.
    const h5sam_contents streamed = read_h5sam(path), expected = read_h5sam(whole);
    check(streamed.data.storage() == expected.data.storage(), "signals");
    check(streamed.header == expected.header, "header");
    check(streamed.labels.labels == expected.labels.labels, "labels");
    check(streamed.labels.label_names == expected.labels.label_names, "label names");
    check(streamed.starts == expected.starts, "starts");
    check(entries_in_folder_of(path) == 1, "no temporary left");
    remove_with_folder(path);
    remove_with_folder(whole);
});

static registrar stream_writer_shapes("a block of another shape is refused before anything is written", [] {
    const std::string path = temp_path("stream.h5sam");
    const array2d<std::int8_t> data = signals();
    h5sam_stream_writer writer(path, grid_header());
    // Each message from the writer begins with create(path): .
    const std::string context = "create(" + path + "): ";
    // A block of 22 columns is refused; the expected shape in the message uses the block's own
    // line count, 2.
    check_throws<std::invalid_argument>([&] { writer.write_lines(data.data(), 2, cols - 1, samples); },
                                        context + "a block of shape (2, 22, 4096) does not fit lines of shape "
                                                  "(2, 23, 4096) (lines, columns, samples)");
    check_throws<std::invalid_argument>([&] { writer.write_lines(data.data(), 1, cols, samples + 1); },
                                        context + "a block of shape (1, 23, 4097) does not fit lines of shape "
                                                  "(1, 23, 4096) (lines, columns, samples)");
    // After 20 of 25 lines a 6-line block exceeds the 5 left, and the message gives the largest
    // block that still fits.
    writer.write_lines(data.data(), 20, cols, samples);
    check_throws<std::invalid_argument>([&] { writer.write_lines(data.data(), 6, cols, samples); },
                                        context + "a block of shape (6, 23, 4096) has more lines than the 5 left "
                                                  "of 25, at most (5, 23, 4096)");
    // Still open and unchanged: the refused blocks wrote nothing.
    check(writer.open() && writer.lines_written() == 20, "writer usable after a refused block");
    // The last 5 lines start 20 lines into the array, at byte 20 * 94208 = 1884160.
    writer.write_lines(data.data() + 20 * cols * samples, 5, cols, samples);
    // Starts are optional; finishing without them still gives a readable file with the same
    // signals.
    writer.finish(grid_labels(), std::nullopt);
    check(read_h5sam(path).data.storage() == data.storage(), "signals after refused blocks");
    remove_with_folder(path);
});

static registrar stream_writer_abort("an unfinished writer leaves the old file and no temporary", [] {
    // The target already holds a small valid file whose bytes must outlast every failing writer
    // below.
    const std::string path = old_target();
    const std::string before = bytes_of(path);
    const array2d<std::int8_t> data = signals();
    {
        h5sam_stream_writer dropped(path, grid_header());
        dropped.write_lines(data.data(), 3, cols, samples);
        // Two entries: the old target and this writer's temporary.
        check(entries_in_folder_of(path) == 2, "the temporary beside the target");
    }
    // Leaving scope without finish removed the temporary and kept the target.
    check(bytes_of(path) == before && entries_in_folder_of(path) == 1, "dropped: old file kept, temporary gone");
    {
        h5sam_stream_writer early(path, grid_header());
        early.write_lines(data.data(), 24, cols, samples);
        // Finishing with 24 of 25 lines is a runtime_error, and it closes the writer at once.
        check_throws<std::runtime_error>([&] { early.finish(grid_labels(), std::nullopt); },
                                         "create(" + path + "): 24 of 25 lines were written; the file is made only "
                                         "when every line is given");
        check(!early.open() && entries_in_folder_of(path) == 1, "finished early: aborted at once");
        // A closed writer refuses any further lines.
        check_throws<std::runtime_error>([&] { early.write_lines(data.data(), 1, cols, samples); },
                                         "create(" + path + "): the writer is closed");
    }
    {
        h5sam_stream_writer mislabelled(path, grid_header());
        mislabelled.write_lines(data.data(), lines, cols, samples);
        // Seven label values against 25 * 23 = 575 A-scans are refused, and the writer aborts as
        // well.
        check_throws<std::invalid_argument>(
            [&] { mislabelled.finish(sam_labels::create_unlabeled(7), std::nullopt); },
            "create(" + path + "): labels has 7 values, the grid has 575 A-scans");
        check(entries_in_folder_of(path) == 1, "mislabelled: aborted");
    }
    {
        h5sam_stream_writer aborted(path, grid_header());
        aborted.write_lines(data.data(), 1, cols, samples);
        // abort removes the temporary at once, without waiting for the destructor.
        aborted.abort();
        check(entries_in_folder_of(path) == 1 && !aborted.open(), "abort removes the temporary at once");
    }
    check(bytes_of(path) == before, "old file untouched throughout");
    sam_header bad = grid_header();
    bad.samplerate = 0.0;
    // A zero sample rate is refused by the constructor, before any temporary exists.
    check_throws<std::invalid_argument>([&] { h5sam_stream_writer refused(path, bad); },
                                        "create(" + path + "): header 'samplerate' must be a positive finite number "
                                        "of MHz, found 0");
    check(entries_in_folder_of(path) == 1, "a refused header makes no temporary");
    remove_with_folder(path);
});
