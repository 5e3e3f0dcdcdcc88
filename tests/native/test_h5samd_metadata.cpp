/*
 * Tests the optional extras of write_h5samd, int8 storage of X and per-cube provenance with a
 * stored split, read back with read_h5samd_extras. A three-row matrix of whole numbers in int8
 * range is written with provenance for its two cubes, and all of the second cube's fields are
 * unknown. Writing must refuse a non-integer value under int8 storage and a split row outside X. A
 * file saved without extras must read back as unknown for each cube.
 */
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "temp_files.hpp"
#include "io/h5samd.hpp"
#include "io/h5samd_metadata.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

sam_dataset counts_dataset() {
    sam_dataset ds;
    ds.X = array2d<float>(3, 2);
    // The values include both int8 limits, -128 and 127, so exactness is tested at the edges.
    const float values[] = {-128.0f, 127.0f, 0.0f, -1.0f, 5.0f, 3.0f};
    std::copy(values, values + 6, ds.X.data());
    // Cubes of 1 and 2 A-scans give the 3 rows of X.
    ds.cube_shapes = {{1, 1}, {1, 2}};
    ds.cube_resolutions = {1.0, 2.0};
    ds.scanlens = {2, 2};
    ds.unsupervised = true;
    return ds;
}

dataset_provenance two_cubes() {
    dataset_provenance p;
    // NAN and empty strings mark the second cube's rate, tzero, header and source as unknown, and
    // -1 means it has no starts.
    p.samplerates = {500.0, NAN};
    p.tzeros = {120.0, NAN};
    p.headers = {"{\"scanlen\":2}", ""};
    p.sources = {"a.h5sam", ""};
    p.start_counts = {1, -1};
    // One start for the single A-scan of cube 0.
    p.starts = {7};
    // The last list holds the test rows, 1 and 2, within X's 3 rows.
    p.split = stored_split{"grouped", "cube", 42, {0}, {1, 2}};
    return p;
}

}  // namespace

static registrar counts_roundtrip("int8 storage keeps counts exactly and adds the provenance", [] {
    const std::string path = temp_path("counts.h5samd");
    const sam_dataset ds = counts_dataset();
    h5samd_extras extras{two_cubes(), true};
    write_h5samd(path, ds.X, ds.labels, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised, ds.Z,
                 ds.V, &extras);
    const sam_dataset back = read_h5samd(path);
    check(back.X.rows == 3 && back.X.cols == 2, "shape");
    for (std::size_t i = 0; i < 6; ++i) check(back.X.data()[i] == ds.X.data()[i], "value " + std::to_string(i));
    const h5samd_extras_read read = read_h5samd_extras(path);
    check(read.int8_storage && read.provenance.present, "int8 storage and provenance found");
    check(read.provenance.samplerates[0] == 500.0 && std::isnan(read.provenance.samplerates[1]), "rates");
    check(read.provenance.sources == std::vector<std::string>{"a.h5sam", ""}, "sources");
    check(read.provenance.start_counts == std::vector<std::int64_t>{1, -1} && read.provenance.starts[0] == 7,
          "starts");
    check(read.provenance.split && read.provenance.split->seed == 42 && read.provenance.split->test.size() == 2,
          "split");
});

static registrar counts_refused("int8 storage refuses values that are not counts, before touching the file", [] {
    const std::string path = temp_path("refused.h5samd");
    sam_dataset ds = counts_dataset();
    // Element 3 of a 3 x 2 matrix is row 1, column 1, as the message reports.
    ds.X.data()[3] = 0.5f;
    h5samd_extras extras{two_cubes(), true};
    check_throws<std::invalid_argument>(
        [&] {
            write_h5samd(path, ds.X, ds.labels, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised,
                         ds.Z, ds.V, &extras);
        },
        "int8 storage holds the integer counts of unprocessed scans; X holds 0.5 at row 1, column 1: store "
        "preprocessed data as float32");
    check(entries_in_folder_of(path) == 0, "no file left behind");
    extras.int8_storage = false;
    // With float storage the 0.5 is accepted, but test row 3 falls outside rows 0 to 2.
    extras.provenance.split->test = {3};
    check_throws<std::invalid_argument>(
        [&] {
            write_h5samd(path, ds.X, ds.labels, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised,
                         ds.Z, ds.V, &extras);
        },
        "split test rows: row 3 outside [0, 3)");
});

static registrar plain_files("files without provenance read as unknown", [] {
    const std::string path = temp_path("plain.h5samd");
    save_h5samd(path, counts_dataset());
    const h5samd_extras_read read = read_h5samd_extras(path);
    check(!read.int8_storage && !read.provenance.present && !read.provenance.split, "nothing found");
    // Unknown provenance still gives one NaN rate per cube.
    check(read.provenance.samplerates.size() == 2 && std::isnan(read.provenance.samplerates[0]), "unknown rates");
    check(read.provenance.start_counts == std::vector<std::int64_t>{-1, -1}, "no starts");
});
