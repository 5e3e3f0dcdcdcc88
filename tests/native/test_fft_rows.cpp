// Every instruction-set build of the FFT row loops must give the portable
// build's bits, whatever the group of lanes a row or segment falls in.
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/cpu.hpp"
#include "dsp/fft_rows.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

// A build pairs a label for messages with a table of row loops.
struct build {
    const char* name;
    const fft_rows* rows;
};

// Builds are added only on x86-64 and only for instruction sets the CPU reports. On other targets
// the list is empty and the comparison loops do nothing.
std::vector<build> builds_this_cpu_runs() {
    std::vector<build> builds;
#if defined(__x86_64__)
    if (cpu_has_avx2_fma()) builds.push_back({"avx2", &fft_rows_avx2});
    if (cpu_has_avx512()) builds.push_back({"avx512", &fft_rows_avx512});
#endif
    return builds;
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    // Both the sizes and the raw bytes must match, so a differing NaN payload or the sign of a
    // zero counts as a difference.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

struct segment_outputs {
    std::vector<std::complex<float>> zxx;
    std::vector<float> sxx, psd;
};

// One job runs three passes over every signal. Between passes, only the output kind and the
// destination change. The STFT and spectrogram outputs hold signals * nfreq * nframes values,
// while the Welch output holds signals * nfreq values.
segment_outputs run_segments(const fft_rows& rows, const std::vector<std::int8_t>& x, const framing& f,
                             const std::vector<float>& w, std::size_t batch_signals) {
    segment_outputs r{std::vector<std::complex<float>>(f.signals * f.nfreq * f.nframes),
                      std::vector<float>(f.signals * f.nfreq * f.nframes), std::vector<float>(f.signals * f.nfreq)};
    segment_job job{x.data(), f, w.data(), segment_output::stft, 0.25f};
    job.batch_signals = batch_signals;
    job.zxx = r.zxx.data();
    rows.segments(job, 0, f.signals);
    job.output = segment_output::spectrogram;
    job.power = r.sxx.data();
    rows.segments(job, 0, f.signals);
    job.output = segment_output::welch;
    job.power = r.psd.data();
    rows.segments(job, 0, f.signals);
    return r;
}

}  // namespace

static registrar fft_row_builds("every FFT row build gives the portable build's bits", [] {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::normal_distribution<float> normal(0.0f, 30.0f);
    // Odd and even segment lengths, frame counts that do and do not fill a
    // lane group, batches that split signals across groups.
    const struct {
        std::size_t signals, length, n, step, batch;
    } cases[] = {{1, 64, 64, 32, 1}, {5, 300, 33, 10, 2}, {37, 1024, 256, 128, 9}, {3, 17, 16, 1, 256}};
    for (const auto& c : cases) {
        framing f;
        f.signals = c.signals;
        f.length = c.length;
        f.n = c.n;
        f.step = c.step;
        f.nfreq = c.n / 2 + 1;
        // The frame count is the number of windows of n samples, step apart, that fit in the
        // length. For example, (300 - 33) / 10 + 1 = 27.
        f.nframes = (c.length - c.n) / c.step + 1;
        std::vector<std::int8_t> x(c.signals * c.length);
        for (auto& v : x) v = static_cast<std::int8_t>(byte(gen));
        std::vector<float> w(c.n);
        for (auto& v : w) v = normal(gen) / 30.0f;
        // The portable build is the reference that every build this CPU runs is compared against.
        const segment_outputs expected = run_segments(fft_rows_portable, x, f, w, c.batch);
        for (const build& b : builds_this_cpu_runs()) {
            const segment_outputs got = run_segments(*b.rows, x, f, w, c.batch);
            const std::string where = std::string(b.name) + " n=" + std::to_string(c.n);
            check(same_bytes(got.zxx, expected.zxx), where + ": stft");
            check(same_bytes(got.sxx, expected.sxx), where + ": spectrogram");
            check(same_bytes(got.psd, expected.psd), where + ": welch");
        }
    }
    for (std::size_t cols : {1, 2, 7, 64, 1000}) {
        // Nineteen rows leave a partial lane group at the end for widths of 4, 8 and 16.
        const std::size_t rows = 19;  // full and partial lane groups
        std::vector<float> x(rows * cols);
        for (auto& v : x) v = normal(gen);
        std::vector<float> expected(x.size()), got(x.size());
        fft_rows_portable.envelope(x.data(), cols, 0, rows, expected.data());
        for (const build& b : builds_this_cpu_runs()) {
            b.rows->envelope(x.data(), cols, 0, rows, got.data());
            check(same_bytes(got, expected), std::string(b.name) + ": envelope, cols=" + std::to_string(cols));
            // A block that starts mid-matrix, as a thread's block does.
            std::vector<float> tail(x.size());
            // Only rows 3 to 18 are written here, so only that part is compared. The factor 4 is
            // the size of a float.
            b.rows->envelope(x.data(), cols, 3, rows, tail.data());
            check(std::memcmp(tail.data() + 3 * cols, expected.data() + 3 * cols, (rows - 3) * cols * 4) == 0,
                  std::string(b.name) + ": envelope block, cols=" + std::to_string(cols));
        }
    }
});

static registrar measure_builds("every build gives the portable build's envelope peaks and band magnitudes", [] {
    std::mt19937 gen(23);
    std::uniform_int_distribution<int> sample(-128, 127);
    // Thirty-seven rows is not a multiple of 4, 8 or 16, so every lane width ends on a partial
    // group.
    const std::size_t rows = 37, stride = 1100;  // full and partial groups of 4, 8 and 16 lanes
    std::vector<std::int8_t> x(rows * stride);
    for (auto& v : x) v = static_cast<std::int8_t>(sample(gen));
    // Not prime lengths of 50 and more: pocketfft's float transforms of those
    // (Bluestein's) differ in the last bits between builds.
    for (std::size_t n : {1, 2, 7, 64, 250, 1024}) {
        struct outputs {
            std::vector<std::uint32_t> at;
            std::vector<float> around, band;
        };
        // Rows [first, rows) from sample 5 on, as a thread's block of a window.
        auto run = [&](const fft_rows& b, std::size_t first) {
            outputs o{std::vector<std::uint32_t>(rows), std::vector<float>(3 * rows), std::vector<float>(rows)};
            // Each row starts 5 samples into its stride of 1100 and uses n samples.
            envelope_peak_job peaks{x.data() + 5, stride, n, o.at.data(), o.around.data()};
            b.envelope_peaks(peaks, first, rows);
            // The band runs from n / 5 to n / 2. For example, n = 1024 gives 204 to 512, and n = 1
            // gives an empty range from 0 to 0.
            band_job band{x.data() + 5, stride, n, n / 5, n / 2, o.band.data()};
            b.band_magnitudes(band, first, rows);
            return o;
        };
        const outputs expected = run(fft_rows_portable, 0);
        for (const build& b : builds_this_cpu_runs())
            for (std::size_t first : {0, 3}) {
                outputs got = run(*b.rows, first);
                // A block that starts at row first leaves the rows before it untouched. Copying
                // the reference values into those rows lets whole vectors be compared.
                for (std::size_t r = 0; r < first; ++r) {
                    got.at[r] = expected.at[r];
                    got.band[r] = expected.band[r];
                    for (std::size_t i = 0; i < 3; ++i) got.around[3 * r + i] = expected.around[3 * r + i];
                }
                const std::string where = std::string(b.name) + " n=" + std::to_string(n) +
                                          " from row " + std::to_string(first);
                // Peak positions are integers and are compared by value. Float outputs are
                // compared by bytes.
                check(got.at == expected.at && same_bytes(got.around, expected.around), where + ": envelope peaks");
                check(same_bytes(got.band, expected.band), where + ": band magnitudes");
            }
    }
});
