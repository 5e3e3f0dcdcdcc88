/*
 * Tests the h5sam file format and the guards around it. A written scan must read back with its
 * data, header, labels, label names and starts, both eagerly and through a deferred scan, where a
 * copy loads and the source stays unloaded. Errors must start with the operation and path. A
 * failed write must leave the previous file and no temporary. Declared dataset sizes beyond what
 * the file holds are refused before allocation. Further tests cover scan geometry checks, the
 * allocation guard, null bytes in paths and strict UTF-8 validation. Files come from temp_path and
 * are removed with remove_with_folder.
 */
#include <H5Cpp.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "check.hpp"
#include "io/file_contents_check.hpp"
#include "io/h5sam.hpp"
#include "io/hdf5/file_path.hpp"
#include "io/hdf5/memory_guard.hpp"
#include "io/scan_file.hpp"
#include "scan/sam_scan.hpp"
#include "temp_files.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

// Only the geometry and the sample rate are set; every other header field keeps its default.
sam_header grid_header(std::int64_t nlines, std::int64_t cols, std::int64_t scanlen) {
    sam_header h;
    h.nlines = nlines;
    h.scanspline = cols;
    h.scanlen = scanlen;
    h.samplerate = 100.0;
    return h;
}

sam_scan small_scan() {
    array2d<std::int8_t> data(6, 4);
    // The values are i * 7 - 60 for i from 0 to 23, which runs from -60 to 101: distinct and
    // inside the int8 range.
    for (std::size_t i = 0; i < data.size(); ++i) data.data()[i] = static_cast<std::int8_t>(i * 7 - 60);
    sam_header h = grid_header(2, 3, 4);
    h.mode = "echo";
    // Extra attributes of both string and double type are included, so both kinds must survive the
    // round trip.
    h.extra["note"] = std::string("x");
    h.extra["gain"] = 2.5;
    // There is one start per signal. The labels include -1 and reach index 2 in the three names.
    return sam_scan::from_data(std::move(data), h, std::vector<std::int32_t>{0, 1, 2, 3, 4, 5},
                               sam_labels({0, 1, 1, -1, 0, 2}, {"healthy", "abc", "defghij"}));
}

// A file with a `data` dataset of the given dims that holds no chunks, so a
// huge declared size costs nothing on disk.
void write_scalar(H5::Group& group, const char* name, const H5::PredType& type, const void* value) {
    // value must point to an object of the type given, since HDF5 reads it through that type.
    group.createAttribute(name, type, H5::DataSpace(H5S_SCALAR)).write(type, value);
}

// The header describes the declared grid, so that only the size is at fault.
void write_declared_data(const std::string& path, hsize_t rows, hsize_t cols) {
    // H5F_ACC_TRUNC replaces any existing file, so one path can be written twice in a test.
    H5::H5File file(path, H5F_ACC_TRUNC);
    H5::Group header = file.createGroup("header");
    const std::int64_t nlines = static_cast<std::int64_t>(rows), one = 1, scanlen = static_cast<std::int64_t>(cols);
    const double samplerate = 100.0;
    write_scalar(header, "nlines", H5::PredType::NATIVE_INT64, &nlines);
    write_scalar(header, "scanspline", H5::PredType::NATIVE_INT64, &one);
    write_scalar(header, "scanlen", H5::PredType::NATIVE_INT64, &scanlen);
    write_scalar(header, "samplerate", H5::PredType::NATIVE_DOUBLE, &samplerate);
    header.close();
    const hsize_t dims[2] = {rows, cols};
    const hsize_t chunk[2] = {1024, 1024};
    H5::DSetCreatPropList properties;
    properties.setChunk(2, chunk);
    // The dataset is closed without a write, so none of its 1024 × 1024 chunks is allocated and
    // the file stays small.
    file.createDataSet("data", H5::PredType::NATIVE_INT8, H5::DataSpace(2, dims), properties).close();
    file.close();
}

}  // namespace

static registrar h5sam_roundtrip("h5sam round trip keeps every part", [] {
    const std::string path = temp_path("roundtrip.h5sam");
    sam_scan scan = small_scan();
    write_scan(scan, path);
    h5sam_contents back = read_h5sam(path);
    check(back.data.rows == 6 && back.data.cols == 4, "data shape");
    check(back.data.storage() == scan.data.storage(), "data values");
    check(back.header == scan.header, "header");
    check(back.labels.labels == scan.samlabels.labels, "labels");
    check(back.labels.label_names == scan.samlabels.label_names, "label names");
    check(back.starts && *back.starts == *scan.starts, "starts");

    // true asks for a deferred open.
    sam_scan lazy = read_scan(path, true);
    check(!lazy.loaded() && lazy.num_signals() == 6 && lazy.data.empty(), "deferred until needed");
    // Copying a deferred scan reads the signals from the file for the copy only.
    sam_scan copied(lazy);  // reads the signals without loading the source
    check(copied.loaded() && !lazy.loaded(), "copy of a deferred scan");
    check(copied.data.storage() == scan.data.storage(), "copy reads the file");
    lazy.load();
    check(lazy.loaded() && lazy.data.storage() == scan.data.storage(), "deferred load");
    remove_with_folder(path);
});

static registrar h5sam_errors("h5sam errors carry their operation and path", [] {
    check_throws<std::invalid_argument>([] { read_h5sam("/tmp/x.h5"); },
                                        "Unsupported file extension for path: /tmp/x.h5");
    // The upper-case suffix .H5SAM is refused, so the extension match depends on case.
    check_throws<std::invalid_argument>([] { read_scan("/tmp/x.H5SAM", false); },
                                        "File format not supported: /tmp/x.H5SAM");
    const std::string missing = temp_path("missing.h5sam");
    try {
        read_h5sam(missing);
        check(false, "missing file must fail");
    } catch (const std::runtime_error& e) {
        const std::string prefix = "read_h5sam(" + missing + "): ";
        // rfind(prefix, 0) == 0 tests whether the message starts with prefix.
        check(std::string(e.what()).rfind(prefix, 0) == 0, std::string("prefix: ") + e.what());
    }
    remove_with_folder(missing);
});

static registrar h5sam_atomic("a failed write leaves the old file and no temporary", [] {
    const std::string path = temp_path("atomic.h5sam");
    sam_scan scan = small_scan();
    write_scan(scan, path);
    sam_header bad = scan.header;
    // nlines is also written as a fixed attribute, so this extra key makes the write fail partway.
    bad.extra["nlines"] = std::int64_t{1};  // clashes with the fixed attribute
    try {
        write_h5sam(path, scan.data, bad, scan.samlabels, std::nullopt);
        check(false, "clashing attribute must fail");
    } catch (const std::runtime_error& e) {
        check(std::string(e.what()).rfind("write_h5sam(" + path + "): ", 0) == 0, e.what());
    }
    check(read_h5sam(path).header == scan.header, "old file untouched");
    // The folder must hold only the original file.
    check(entries_in_folder_of(path) == 1, "temporary removed");
    remove_with_folder(path);
});

static registrar h5sam_absurd_sizes("declared sizes are refused before anything is allocated", [] {
    const std::string path = temp_path("absurd.h5sam");
    const std::string damaged = "damaged size of dataset /data: more than its file holds";
    // 2^33 × 2^33 is 2^66 elements, which does not fit in 64 bits.
    write_declared_data(path, hsize_t{1} << 33, hsize_t{1} << 33);
    check_throws<std::runtime_error>([&] { read_h5sam(path); },
                                     "read_h5sam(" + path + "): element count of dataset /data overflows");
    // 2^20 × 2^42 is 2^62 elements, which fits in 64 bits but is far more than the file holds.
    write_declared_data(path, hsize_t{1} << 20, hsize_t{1} << 42);
    check_throws<std::runtime_error>([&] { read_h5sam(path); }, "read_h5sam(" + path + "): " + damaged);
    // The deferred open refuses it too, before 2^20 labels are made.
    check_throws<std::runtime_error>([&] { read_scan(path, true); },
                                     "read_h5sam_lazy(" + path + "): " + damaged);
    remove_with_folder(path);
});

static registrar scan_geometry("geometry checks guard every access", [] {
    sam_scan scan = small_scan();
    scan.require_consistent_geometry();
    // 3 lines × 3 signals is 9, more than the 6 rows present.
    scan.header.nlines = 3;  // more lines than the data holds
    check_throws<std::invalid_argument>([&] { scan.require_consistent_geometry(); }, "Data mismatch with header.");
    check_throws<std::invalid_argument>([&] { scan.grid_index(2, 0); }, "Data mismatch with header.");
    scan.header.nlines = -2;
    // The product (-2) × (-3) equals the 6 rows, so only a check of each dimension catches it.
    scan.header.scanspline = -3;  // the product matches, the grid does not
    check_throws<std::invalid_argument>([&] { scan.require_consistent_geometry(); }, "Data mismatch with header.");
    scan.header = small_scan().header;
    // Two starts are given for six signals.
    scan.starts = std::vector<std::int32_t>{1, 2};
    check_throws<std::invalid_argument>([&] { scan.require_consistent_geometry(); },
                                        "Length of starts must match the number of scans.");
    check_throws<std::invalid_argument>([&] { scan.time(3); }, "Length of starts must match the number of scans.");
    // Index 6 raises out_of_range even though the starts are also mismatched, so the index is
    // checked before the starts.
    check_throws<std::out_of_range>([&] { scan.time(6); }, "scan index out of range");
    check_throws<std::invalid_argument>(
        [] { sam_scan::from_data(array2d<std::int8_t>(6, 5), grid_header(2, 3, 4), std::nullopt, std::nullopt); },
        "Data mismatch with header.");
});

static registrar memory_guard("allocation guard", [] {
    require_allocatable(1024, 8, "small");
    // 2^62 × 8 bytes overflows 64 bits. 2^62 × 1 fits but cannot be allocated, and that case
    // raises bad_alloc whose message starts with the given name.
    check_throws<std::overflow_error>([] { require_allocatable(1ull << 62, 8, "x"); }, "x: size overflows");
    try {
        require_allocatable(1ull << 62, 1, "huge");
        check(false, "must refuse");
    } catch (const std::bad_alloc& e) {
        check(std::string(e.what()).rfind("huge: ", 0) == 0, e.what());
    }
});

static registrar null_in_paths("paths with a null byte are refused before any file access", [] {
    // The explicit length of 13 keeps the null byte and what follows it, which a C-string
    // constructor would drop.
    const std::string cut("victim\0.h5sam", 13);
    check_throws<std::invalid_argument>([&] { ondavex::require_valid_path(cut); }, "embedded null byte");
    check_throws<std::invalid_argument>([&] { ondavex::read_h5sam(cut); }, "embedded null byte");
    check_throws<std::invalid_argument>([&] { ondavex::read_scan(cut, true); }, "embedded null byte");
    ondavex::require_valid_path("plain/path.h5sam");
});

static registrar utf8_check("text is UTF-8 exactly when Python's strict decoder takes it", [] {
    // The cases cover valid text up to U+10FFFF and several kinds of invalid input. The invalid
    // kinds are a stray byte, truncated sequences, overlong forms, a surrogate, code points beyond
    // U+10FFFF and a lone continuation byte. An embedded null byte counts as valid.
    const std::pair<std::string, bool> cases[] = {
        {"", true},          {"plain", true},        {"\xc3\xa9", true},          {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true}, {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last code point
        {"\xff", false},     {"\xc3", false},        {"\xe2\x82", false},         // cut short
        {"\xc0\xaf", false}, {"\xe0\x80\xaf", false}, {"\xf0\x80\x80\xaf", false},  // overlong
        {"\xed\xa0\x80", false},                                                   // a surrogate
        {"\xf4\x90\x80\x80", false}, {"\xf5\x80\x80\x80", false},                  // beyond U+10FFFF
        {"a\x80", false},    {std::string("a\0b", 3), true},
    };
    for (const auto& [text, valid] : cases) check(is_valid_utf8(text) == valid, "utf-8 case");
});
