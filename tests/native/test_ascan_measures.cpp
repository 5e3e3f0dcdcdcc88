/*
 * Checks the per-row measures of int8 sample rows against values worked by hand on tiny matrices.
 * It also checks that an empty window or an out-of-range bin range is refused with an exact
 * message before any work is done.
 */
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "scan/ascan_measures.hpp"

using namespace native_tests;
using namespace ondavex;

static registrar measures_of_small_rows("per-A-scan measures of hand-made rows", [] {
    // Row 0: a lone -128; row 1: a ramp crossing 50 between samples 2 and 3;
    // row 2: silent.
    const std::vector<std::int8_t> data = {0, -128, 5, 0, 0,  //
                                           0, 20, 40, 60, 80,  //
                                           0, 0, 0, 0, 0};
    // The 15 samples are viewed as 3 rows of 5, row-major, laid out as in the comment above.
    const int8_rows rows{data.data(), 3, 5};
    const sample_window all{0, 5};

    const auto ext = extremes(rows, all);
    check(ext.min[0] == -128 && ext.max[0] == 5 && ext.min[1] == 0 && ext.max[1] == 80, "extremes");

    // Row 0's largest excursion is -128, which gives -1, row 1 reaches 80, which gives +1, and
    // silent row 2 gives 0. At level 100, row 1's peak of 80 stays below the level and gives 0.
    const auto sign = polarity(rows, all, 10.0);
    check(sign[0] == -1 && sign[1] == 1 && sign[2] == 0, "polarity");
    check(polarity(rows, all, 100.0)[1] == 0, "polarity below the level");

    // |x| goes 0 -> 128 between samples 0 and 1: 50 is reached at 1 - 78/128.
    check(std::fabs(first_crossing(rows, all, 50.0)[0] - (1.0f - 78.0f / 128.0f)) < 1e-6f, "from 0 to -128");
});

static registrar crossing_interpolation("first_crossing interpolates |x| linearly", [] {
    const std::vector<std::int8_t> data = {0, 20, 40, 60, 80, -100, 0, 0, 0, 0};
    const int8_rows rows{data.data(), 2, 5};
    // Row 0 has |x| of 40 at sample 2 and 60 at sample 3, so 50 lies halfway, at 2.5. Row 1 opens
    // with |-100| = 100, already above 50, so its crossing is the window's first sample, 0.
    const auto at = first_crossing(rows, {0, 5}, 50.0);
    check(std::fabs(at[0] - 2.5f) < 1e-6f, "between 40 and 60");
    check(at[1] == 0.0f, "the window's first sample");
    // With the window starting at sample 1, row 0's magnitudes of 20 to 80 never reach 101, so no
    // crossing exists.
    check(std::isnan(first_crossing(rows, {1, 5}, 101.0)[0]), "none: NaN");
});

static registrar windows_checked("a window outside the rows is refused before any work", [] {
    const std::vector<std::int8_t> data(10, 1);
    const int8_rows rows{data.data(), 2, 5};
    check_throws<std::invalid_argument>([&] { envelope_peak(rows, {3, 3}); },
                                        "envelope_peak: window [3:3] is empty or outside signals of length 5");
    // Bins 0 through 3 are four bins, but a 4-sample window has only 3, as the expected message
    // states.
    check_throws<std::invalid_argument>([&] { band_magnitude(rows, {0, 4}, 0, 3); },
                                        "band_magnitude: bins [0, 3] outside the 3 bins of a window of 4 samples");
});

static registrar envelope_of_a_tone("envelope_peak of a whole-period cosine is its amplitude", [] {
    std::vector<std::int8_t> data(64);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::int8_t>(std::lround(100.0 * std::cos(6.283185307179586 * 4.0 * i / 64.0)));
    const int8_rows rows{data.data(), 1, 64};
    const auto peaks = envelope_peak(rows, {0, 64});
    check(std::fabs(peaks.peak[0] - 100.0f) < 0.6f, "amplitude");
    // A frequency of 4/64 cycles per sample falls on bin 4. A real cosine of amplitude A over n
    // samples puts n·A/2 = 64·100/2 = 3200 into that bin.
    const auto component = spectral_component(rows, {0, 64}, 4.0 / 64.0);
    check(std::fabs(std::abs(component[0]) - 3200.0f) < 20.0f, "the tone's bin holds n * amplitude / 2");
    // A band of bins 4 to 4 holds only the tone's bin, so its magnitude must match that
    // component's absolute value.
    check(std::fabs(band_magnitude(rows, {0, 64}, 4, 4)[0] - std::abs(component[0])) < 0.05f, "one-bin band");
});
