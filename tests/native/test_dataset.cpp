// Datasets: pooling scans, and the consistency checks every accessor relies
// on (a dataset read from a file may disagree with itself).
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "dataset/sam_dataset.hpp"
#include "scan/sam_scan.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

// Each signal r gets the samples r * 10 + j, so a value shows where it came from. For example,
// signal 1, sample 1 holds 11. Every signal carries the same label, with the names "healthy" and
// "a".
sam_scan labeled_scan(std::int64_t nlines, std::int64_t cols, std::int64_t scanlen, std::int8_t label) {
    sam_header h;
    h.nlines = nlines;
    h.scanspline = cols;
    h.scanlen = scanlen;
    h.samplerate = 100.0;
    h.resolution = 50.0;
    array2d<std::int8_t> data(nlines * cols, scanlen);
    for (std::uint64_t r = 0; r < data.rows; ++r)
        for (std::uint64_t j = 0; j < data.cols; ++j) data(r, j) = static_cast<std::int8_t>(r * 10 + j);
    sam_labels labels(buffer<std::int8_t>(data.rows, label), {"healthy", "a"});
    return sam_scan::from_data(std::move(data), h, std::nullopt, labels);
}

// The first cube holds 6 signals of 4 samples labelled 1. The second holds 20 signals of 2 samples
// labelled 0. Pooling them with a padding value of -1.0 gives 26 rows of 4 columns.
sam_dataset two_cubes() {
    sam_scan a = labeled_scan(2, 3, 4, 1), b = labeled_scan(4, 5, 2, 0);
    return sam_dataset({&a, &b}, -1.0f, std::nullopt);
}

// The check passes only when body throws E or a type derived from E, and it does not compare the
// message. Any other exception propagates. If body returns normally, a failure naming what is
// thrown.
template <class E, class Body>
void check_kind(Body&& body, const char* what) {
    try {
        body();
    } catch (const E&) {
        return;
    }
    throw failure{std::string("expected the error kind: ") + what};
}

}  // namespace

static registrar dataset_pooling("dataset pools scans, pads and merges labels", [] {
    sam_dataset ds = two_cubes();
    check(ds.X.rows == 26 && ds.X.cols == 4, "X shape");
    // Row 6 is the first row of the second cube, so X(6, 0) is 0 and X(7, 1) is 1 * 10 + 1 = 11.
    // Columns from 2 onward of that cube lie past its scanlen and hold the padding value -1.
    check(ds.X(6, 0) == 0.0f && ds.X(7, 1) == 11.0f && ds.X(7, 2) == -1.0f && ds.X(25, 3) == -1.0f, "X padding");
    check(ds.scanlens == std::vector<std::int32_t>{4, 2}, "scanlens");
    check(ds.labels && ds.labels->size() == 26 && ds.labels->labels[0] == 1 && ds.labels->labels[6] == 0, "labels");
    check(ds.train_indices.size() == 26 && ds.train_indices[25] == 25, "train indices");
    auto r = ds.cube_range(1);
    // The second cube takes rows 6 up to, but not including, 26.
    check(r.start == 6 && r.end == 26, "cube range");
    check_throws<std::out_of_range>([&] { ds.cube_range(2); }, "cube index out of range");
    check_throws<std::invalid_argument>([] { sam_dataset({}, 0.0f, std::nullopt); },
                                        "SAMDataset must be initialized with at least one SAMHandler.");
});

static registrar dataset_header_changed("a header changed after the data refuses pooling", [] {
    sam_scan a = labeled_scan(2, 3, 4, 1);
    // The header is changed after from_data, so it no longer agrees with the data's 4 columns.
    a.header.scanlen = 40;
    check_throws<std::invalid_argument>([&] { sam_dataset({&a}, 0.0f, std::nullopt); }, "Data mismatch with header.");
});

static registrar dataset_inconsistent("inconsistent datasets raise instead of reading outside arrays", [] {
    // Each case breaks one agreement between the per-cube geometry and the arrays.
    struct damage {
        const char* name;
        void (*apply)(sam_dataset&);
        void (*use)(const sam_dataset&);
    };
    // Each case damages one field and then calls one accessor. The accessor must raise
    // invalid_argument rather than index past the arrays. For example, V gets 25 rows against the
    // 26 that X has.
    const std::vector<damage> cases = {
        {"shapes cover more rows than X", [](sam_dataset& d) { d.cube_shapes[1].first = 40; },
         [](const sam_dataset& d) { d.get_cube_X(1); }},
        {"negative shape", [](sam_dataset& d) { d.cube_shapes[0] = {-2, -3}; },
         [](const sam_dataset& d) { d.get_cube_X(1); }},
        {"negative shape in the spatial table", [](sam_dataset& d) { d.cube_shapes[0] = {-2, -3}; },
         [](const sam_dataset& d) { d.spatial_entries(); }},
        {"shapes cover more rows than X, handler ids", [](sam_dataset& d) { d.cube_shapes[1].first = 40; },
         [](const sam_dataset& d) { d.handler_ids(); }},
        {"fewer resolutions than shapes", [](sam_dataset& d) { d.cube_resolutions.pop_back(); },
         [](const sam_dataset& d) { d.spatial_entries(); }},
        {"fewer labels than rows", [](sam_dataset& d) { d.labels->labels.resize(20); },
         [](const sam_dataset& d) { d.get_cube_labels(1); }},
        {"Z with fewer rows", [](sam_dataset& d) { d.Z = array2d<float>(3, 2); },
         [](const sam_dataset& d) { d.get_cube_Z(1); }},
        {"V with fewer rows", [](sam_dataset& d) { d.V = array2d<float>(25, 2); },
         [](const sam_dataset& d) { d.get_cube_V(0); }},
    };
    for (const auto& c : cases) {
        // A fresh dataset is built for each case, so each failure comes from its own damage alone.
        sam_dataset ds = two_cubes();
        c.apply(ds);
        check_kind<std::invalid_argument>([&] { c.use(ds); }, c.name);
    }
});

static registrar dataset_counts_64bit("cube counts are 64-bit products", [] {
    sam_dataset ds;
    // 65536 * 65536 is 2^32, which does not fit in 32 bits, so the first count shows whether the
    // product is taken in 64 bits.
    ds.cube_shapes = {{65536, 65536}, {2, 3}};
    auto counts = ds.cube_counts();
    check(counts[0] == std::int64_t{1} << 32 && counts[1] == 6, "counts");
});

static registrar dataset_relabel_kind("relabel with an unknown name is an out-of-range error", [] {
    sam_dataset ds = two_cubes();
    check_throws<std::out_of_range>([&] { ds.relabel({{label_key{std::string("zzz")}, label_key{std::int64_t{1}}}}); },
                                    "Label name not found: zzz");
    // Without labels, to_one_hot must raise runtime_error.
    ds.labels.reset();
    check_throws<std::runtime_error>([&] { ds.to_one_hot(); }, "This dataset is unsupervised. Labels are not available.");
});

static registrar dataset_preprocess_keeps_x("a failing strategy leaves X as it was", [] {
    sam_dataset ds = two_cubes();
    // The address is kept so the test can show that gate replaces the buffer instead of writing
    // into it.
    const float* before = ds.X.data();
    check_throws<std::invalid_argument>([&] { ds.preprocess("LP", preprocess_params{}); },
                                        "Unknown preprocess strategy: LP");
    preprocess_params gate;
    gate.start = 1;
    gate.end = 3;
    ds.preprocess("gate", gate);
    // A gate from 1 to 3 keeps the former columns 1 and 2. So the new X(7, 0) is the former X(7,
    // 1), which is 11.
    check(ds.X.cols == 2 && ds.X.data() != before && ds.X(7, 0) == 11.0f, "gate replaced X");
});

static registrar dataset_empty_cube("a cube without signals counts towards maxlen only", [] {
    sam_scan a = labeled_scan(2, 3, 4, 1), empty;
    empty.header.scanspline = 3;
    empty.header.scanlen = 120;
    // This cube has no signals but declares 120 samples. That still sets the pooled width to 120,
    // filled with the padding value 0.5.
    empty.data = array2d<std::int8_t>(0, 120);
    sam_dataset ds({&a, &empty}, 0.5f, std::nullopt);
    check(ds.X.rows == 6 && ds.X.cols == 120 && ds.X(0, 119) == 0.5f, "maxlen from the empty cube");
    check(ds.unsupervised && !ds.labels, "an empty cube is not labeled");
    auto cube = ds.get_cube_X(1);
    // The empty cube comes back as a 0 × 3 × 120 block: 0 lines, 3 signals per line, 120 samples.
    check(cube.d0 == 0 && cube.d1 == 3 && cube.d2 == 120, "empty cube block");
});

static registrar dataset_int32_geometry("grid sizes beyond int32 are refused, not truncated", [] {
    sam_scan wide;
    // 2^31 is one more than the largest int32. Setting scanspline to 0 makes the product 0, which
    // matches the empty data, so only the size check can fail.
    wide.header.nlines = std::int64_t{1} << 31;
    wide.header.scanspline = 0;
    wide.header.scanlen = 4;
    wide.data = array2d<std::int8_t>(0, 4);
    check_throws<std::overflow_error>([&] { sam_dataset({&wide}, 0.0f, std::nullopt); },
                                      "SAMDataset: nlines, scanspline and scanlen must fit in int32.");
});
