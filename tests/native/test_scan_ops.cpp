// Scan operations: spatial, temporal and C-scan images.
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "scan/sam_scan.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

// 100 samples per microsecond gives 10 ns per sample, which the time and zgate expectations below
// rely on.
sam_header make_header(std::int64_t nlines, std::int64_t cols, std::int64_t scanlen) {
    sam_header h;
    h.nlines = nlines;
    h.scanspline = cols;
    h.scanlen = scanlen;
    h.samplerate = 100.0;
    return h;
}

// A-scan r holds r + j at sample j.
sam_scan numbered_scan(std::int64_t nlines, std::int64_t cols, std::int64_t scanlen) {
    // One A-scan per grid cell: rows are nlines × cols, laid out line by line, so row r sits at
    // line r / cols and column r % cols.
    array2d<std::int8_t> data(nlines * cols, scanlen);
    for (std::uint64_t r = 0; r < data.rows; ++r)
        for (std::uint64_t j = 0; j < data.cols; ++j) data(r, j) = static_cast<std::int8_t>(r + j);
    return sam_scan::from_data(std::move(data), make_header(nlines, cols, scanlen), std::nullopt, std::nullopt);
}

// The original A-scan number of every row (sample 0 of a numbered scan).
std::vector<int> row_ids(const sam_scan& s) {
    std::vector<int> ids;
    // This works only on numbered scans, where sample 0 of a row still holds its original row
    // number after rows are reordered.
    for (std::uint64_t r = 0; r < s.data.rows; ++r) ids.push_back(s.data(r, 0));
    return ids;
}

// Unlike check_throws, this accepts any std::invalid_argument whatever its message; other
// exception types propagate, and returning normally fails the test.
template <class Body>
void check_invalid(Body&& body, const char* what) {
    try {
        body();
    } catch (const std::invalid_argument&) {
        return;
    }
    throw failure{std::string("expected ValueError: ") + what};
}

}  // namespace

static registrar rotation("rotate moves A-scans, starts and labels clockwise", [] {
    sam_scan s = numbered_scan(2, 3, 4);
    s.starts = std::vector<std::int32_t>{0, 1, 2, 3, 4, 5};
    s.samlabels.labels = buffer<std::int8_t>{0, 1, 2, 3, 4, 5};
    // Grid [[0,1,2],[3,4,5]] turned clockwise becomes three lines of two, [[3,0],[4,1],[5,2]], and
    // starts and labels are permuted the same way.
    s.rotate(90);
    check(row_ids(s) == std::vector<int>{3, 0, 4, 1, 5, 2}, "rotate 90 order");
    check(s.header.nlines == 3 && s.header.scanspline == 2, "rotate 90 swaps the grid");
    check(*s.starts == std::vector<std::int32_t>{3, 0, 4, 1, 5, 2}, "starts follow");
    check(s.samlabels.labels[0] == 3 && s.samlabels.labels[5] == 2, "labels follow");
    // Row 0 now holds original A-scan 3, whose sample 3 is 3 + 3 = 6, so samples move with their
    // rows unchanged.
    check(s.data(0, 3) == 6, "samples untouched");

    sam_scan t = numbered_scan(2, 3, 4);
    t.rotate(-90);
    check(row_ids(t) == std::vector<int>{2, 5, 1, 4, 0, 3}, "rotate -90 is 270");
    sam_scan u = numbered_scan(2, 3, 4);
    sam_scan v = u.rotated(540);
    // 540 reduces to 180, which reverses the row order and keeps the grid at 2 × 3.
    check(row_ids(v) == std::vector<int>{5, 4, 3, 2, 1, 0} && v.header.nlines == 2, "rotated 540 is 180");
    check(row_ids(u) == std::vector<int>{0, 1, 2, 3, 4, 5}, "rotated leaves the source");
    check_throws<std::invalid_argument>([&] { u.rotate(45); }, "degrees must be 90, 180, or 270.");
});

static registrar mirroring("mirror reverses columns or lines", [] {
    sam_scan s = numbered_scan(2, 3, 1);
    s.mirror("x");
    // "x" reverses each line: [[2,1,0],[5,4,3]]; "Y" reverses the order of lines and shows that
    // orientation is case-insensitive.
    check(row_ids(s) == std::vector<int>{2, 1, 0, 5, 4, 3}, "mirror x");
    sam_scan t = numbered_scan(2, 3, 1).mirrored("Y");
    check(row_ids(t) == std::vector<int>{3, 4, 5, 0, 1, 2}, "mirror Y");
    check_throws<std::invalid_argument>([&] { s.mirror("xy"); }, "orientation must be 'x' or 'y'");
});

static registrar rectangle("rectangle_select picks lines and columns", [] {
    sam_scan s = numbered_scan(3, 4, 2);
    s.starts = std::vector<std::int32_t>(12, 7);
    s.path = "somewhere.h5sam";
    sam_scan r = s.rectangle_select(1, 3, 1, 3);
    check(row_ids(r) == std::vector<int>{5, 6, 9, 10}, "selected rows");
    check(r.header.nlines == 2 && r.header.scanspline == 2 && r.path.empty(), "shape and path");
    check(r.starts && r.starts->size() == 4 && r.samlabels.size() == 4, "starts and labels follow");
    // An empty line range such as 2..2 is rejected as well as one past nlines.
    check_throws<std::invalid_argument>([&] { s.rectangle_select(2, 2, 0, 1); },
                                        "Line range out of bounds for nlines=3");
    check_throws<std::invalid_argument>([&] { s.rectangle_select(0, 1, 0, 5); },
                                        "Column range out of bounds for cols=4");
    s.rectangle_select_ip(0, 1, 2, 4);
    check(row_ids(s) == std::vector<int>{2, 3} && s.path.empty(), "in place");
});

static registrar time_range("time_range_select keeps whole samples and moves tzero", [] {
    sam_scan s = numbered_scan(1, 2, 100);
    s.starts = std::vector<std::int32_t>{3, 4};
    // At 10 ns per sample, 100..200 ns covers samples 10..19, so scanlen becomes 10 and tzero
    // becomes 100.
    sam_scan r = s.time_range_select(100.0, 200.0);
    check(r.header.scanlen == 10 && r.header.tzero == 100, "samples 10..19");
    // Row 1 holds 1 + j, so the window runs from 1 + 10 = 11 to 1 + 19 = 20.
    check(r.data(1, 0) == 11 && r.data(1, 9) == 20, "window content");
    check(!r.starts, "starts dropped");
    // Bounds outside the signal are clamped to the whole A-scan rather than rejected.
    sam_scan c = s.time_range_select(-50.0, 1e300);
    check(c.header.scanlen == 100 && c.header.tzero == 0, "clamped to the signal");
    check_throws<std::invalid_argument>([&] { s.time_range_select(5.0, 5.0); },
                                        "Invalid time range [5.000000, 5.000000] ns");
    // A NaN bound is rejected; only the exception type is checked, not its message.
    check_invalid([&] { s.time_range_select(std::numeric_limits<double>::quiet_NaN(), 10.0); }, "NaN time");
});

static registrar gating("zgate aligns, accumulates and folds a common start", [] {
    sam_scan s = numbered_scan(1, 3, 100);
    std::memset(s.data.data(), 0, s.data.size());
    s.data(0, 40) = 64;
    s.data(1, 40) = -128;
    s.data(2, 40) = 100;
    // With threshold 0.5, all three rows (64, -128 and 100) cross at sample 40. Because the start
    // is shared, it folds into tzero as 40 × 10 ns = 400 and starts is cleared.
    s.zgate_ip(0.5, 10);
    check(!s.starts && s.header.tzero == 400 && s.header.scanlen == 10, "common start folds into tzero");
    check(s.data(1, 0) == -128, "window starts at the crossing");

    sam_scan t = numbered_scan(1, 3, 100);
    std::memset(t.data.data(), 0, t.data.size());
    t.data(0, 5) = -128;  // only -128 reaches threshold 1.0
    t.data(1, 95) = 127;  // crossing beyond the last window start
    t.zgate_ip(1.0, 10);
    // Row 0 crosses at 5. Row 1's window is clamped to 100 − 10 = 90 so that all 10 samples fit,
    // and the all-zero row gets -1.
    check(t.starts && *t.starts == std::vector<std::int32_t>{5, 90, -1}, "starts: crossing, clamped, none");
    // Row 1's sample 95 sits at offset 5 of its clamped window, and the row without a crossing is
    // still cut to 10 zero samples.
    check(t.data(1, 5) == 127 && t.data(2, 0) == 0, "clamped window and zero row");
    t.data(0, 0) = 127;
    t.zgate_ip(0.9, 5);
    // New crossings are added to the earlier starts: row 0 crosses at 0 of its window (5 + 0 = 5),
    // row 1 at 5 (90 + 5 = 95), and -1 stays -1.
    check(*t.starts == std::vector<std::int32_t>{5, 95, -1}, "second gate accumulates");

    check_throws<std::invalid_argument>([&] { t.zgate_ip(0.5, 0); }, "Length must be a positive integer.");
    // The scan now has 5 samples, so a length of 6 is too long.
    check_throws<std::invalid_argument>([&] { t.zgate_ip(0.5, 6); },
                                        "Zgate length cannot be greater than scan length.");
    check_throws<std::invalid_argument>([&] { t.zgate_ip(1.5, 1); }, "Threshold must be between 0.0 and 1.0.");
});

static registrar gating_overflow("zgate refuses starts that overflow int32", [] {
    sam_scan s = numbered_scan(1, 2, 10);
    s.starts = std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max(), 0};
    std::memset(s.data.data(), 0, s.data.size());
    s.data(0, 3) = 100;
    s.data(1, 3) = 100;
    // INT32_MAX plus the crossing at 3 would not fit in int32, so the gate throws.
    check_throws<std::overflow_error>([&] { s.zgate_ip(0.5, 2); }, "zgate: accumulated start does not fit in int32");
    // The error is raised before any change, so the header and data keep their original length.
    check(s.header.scanlen == 10 && s.data.cols == 10, "scan unchanged after the error");
});

static registrar images("image reduces every A-scan", [] {
    array2d<std::int8_t> data(2, 2);
    data(0, 0) = -128;
    data(0, 1) = 5;
    data(1, 0) = -100;
    data(1, 1) = 90;
    sam_scan s = sam_scan::from_data(std::move(data), make_header(1, 2, 2), std::nullopt, std::nullopt);
    // image returns a variant: max and absmax stay int8, while power needs a float array.
    auto mx = std::get<array2d<std::int8_t>>(s.image("max"));
    auto ab = std::get<array2d<std::int8_t>>(s.image("absmax"));
    auto pw = std::get<array2d<float>>(s.image("power"));
    check(mx.rows == 1 && mx.cols == 2 && mx(0, 0) == 5 && mx(0, 1) == 90, "max");
    // |-128| = 128 does not fit in int8 and saturates to 127; |-100| gives 100.
    check(ab(0, 0) == 127 && ab(0, 1) == 100, "absmax saturates -128");
    // Power is the sum of squares: 128² + 5² = 16409 and 100² + 90² = 18100.
    check(pw(0, 0) == 16409.0f && pw(0, 1) == 18100.0f, "power");
    // Image type names are case-sensitive, unlike mirror's orientation.
    check_throws<std::invalid_argument>([&] { s.image("MAX"); }, "Unsupported image type: MAX");
});

static registrar views_survive("in-place operations leave earlier storage alone", [] {
    sam_scan s = numbered_scan(2, 3, 4);
    // Holding the owners keeps the original buffers alive, so reading through old below stays
    // valid after the scan replaces its storage.
    auto held_data = s.data.owner();
    auto held_labels = s.samlabels.labels.owner();
    const std::int8_t* old = s.data.data();
    s.rotate(90);
    s.zgate_ip(0.0, 2);
    s.time_range_select_ip(0.0, 10.0);
    s.rectangle_select_ip(0, 1, 0, 1);
    s.mirror("x");
    // In the original 6 × 4 data, offset 4 is row 1 sample 0 (value 1) and offset 23 is row 5
    // sample 3 (5 + 3 = 8).
    check(old[4] == 1 && old[23] == 8, "old signal storage untouched");
    check(s.data.data() != old, "the scan no longer aliases it");
});

static registrar inconsistent("operations refuse a header or starts that disagree with the data", [] {
    sam_scan s = numbered_scan(2, 3, 4);
    // The data has 6 rows, so nlines 5 no longer matches the grid.
    s.header.nlines = 5;
    check_invalid([&] { s.rotate(90); }, "rotate");
    check_invalid([&] { s.mirror("x"); }, "mirror");
    check_invalid([&] { s.rectangle_select(0, 5, 0, 3); }, "rectangle_select");
    check_invalid([&] { s.image("max"); }, "image");
    s.header.nlines = 2;
    // scanlen 40 disagrees with the 4 samples per row.
    s.header.scanlen = 40;
    check_invalid([&] { s.time_range_select(0.0, 400.0); }, "time_range_select");
    check_invalid([&] { s.zgate_ip(0.5, 30); }, "zgate_ip");
    s.header.scanlen = 4;
    // Two starts for six rows is a length mismatch.
    s.starts = std::vector<std::int32_t>{1, 2};
    check_invalid([&] { s.zgate_ip(0.5, 2); }, "zgate_ip with short starts");
    check_invalid([&] { s.rotate(180); }, "rotate with short starts");
});

static registrar start_values("start indices are -1 or non-negative", [] {
    // No starts at all is accepted, as is any mix of -1 and non-negative indices.
    ondavex::require_valid_starts(std::nullopt);
    ondavex::require_valid_starts(std::vector<std::int32_t>{-1, 0, 7});
    check_throws<std::invalid_argument>([] { ondavex::require_valid_starts(std::vector<std::int32_t>{0, -2}); },
                                        "Start indices must be -1 (no gate crossing) or non-negative.");
});
