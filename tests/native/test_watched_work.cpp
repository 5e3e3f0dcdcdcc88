/*
 * Writes and reads a chunked HDF5 dataset through write_chunked_2d and read_whole_dataset while a
 * counting observer is installed as the process default. Each operation runs once without and once
 * inside a watched_work scope. Both passes must call between_blocks more than once, but only the
 * watched pass may report progress, and those reports must climb strictly to a final done equal to
 * an unchanging total. The observing guard puts the previous default back on exit, even when a
 * check throws.
 */
#include <H5Cpp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "check.hpp"
#include "io/chunk_io.hpp"
#include "io/hdf5_safe_read.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

// Counts what reads and writes tell the default observer.
class counting_observer : public block_observer {
public:
    std::uint64_t blocks = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_told;

    // Counts every block boundary, whether or not the work is watched.
    void between_blocks(std::uint64_t, std::uint64_t) override { ++blocks; }
    void progress(std::uint64_t done, std::uint64_t total) override { progress_told.emplace_back(done, total); }
};

// Restores the process's default observer however the test ends.
class observing {
public:
    // The previous observer is saved before the new one is installed, so the destructor restores
    // exactly what was there; copying is deleted so only one guard restores it.
    explicit observing(block_observer& observer) : previous_(&default_observer()) { set_default_observer(&observer); }
    ~observing() { set_default_observer(previous_); }
    observing(const observing&) = delete;
    observing& operator=(const observing&) = delete;

private:
    block_observer* previous_;
};

bool grows_to_the_end(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& told) {
    if (told.empty()) return false;
    // Every report must carry the final total and a done count strictly above the one before.
    for (std::size_t i = 0; i < told.size(); ++i)
        if (told[i].second != told.back().second || (i > 0 && told[i].first <= told[i - 1].first)) return false;
    return told.back().first == told.back().second;
}

}  // namespace

// Only the work an operation watches tells its progress; every block still
// passes through between_blocks, where an interrupt can stop it.
static registrar watched_progress("watched_work: only watched reads and writes tell progress, up to their total", [] {
    char folder[] = "/tmp/ondavex_native_XXXXXX";
    check(mkdtemp(folder) != nullptr, "mkdtemp");
    const std::string path = std::string(folder) + "/x.h5";
    // 48 MiB of rows in 1 MiB chunks: several write batches and read blocks.
    const std::uint64_t rows = 3072, cols = 16384;
    std::vector<std::int8_t> values(rows * cols);
    // Only every 4099th byte is non-zero, which gives the read-back comparison values to find at
    // scattered offsets.
    for (std::uint64_t i = 0; i < values.size(); i += 4099) values[i] = static_cast<std::int8_t>(i % 127);
    counting_observer observer;
    const observing observed(observer);
    for (const bool watched : {false, true}) {
        // Assigning a fresh counter keeps the same object, so the default observer pointer held by
        // observed stays valid between passes.
        observer = counting_observer();
        {
            H5::H5File file(path, H5F_ACC_TRUNC);
            if (watched) {
                // progress is expected only while this object is alive; the unwatched branch makes
                // the same call without it.
                const watched_work work;
                write_chunked_2d(file, "X", H5::PredType::NATIVE_INT8, values.data(), rows, cols, 64);
            } else {
                write_chunked_2d(file, "X", H5::PredType::NATIVE_INT8, values.data(), rows, cols, 64);
            }
        }
        check(observer.blocks > 1, "the writer passes between blocks");
        check(watched ? grows_to_the_end(observer.progress_told) : observer.progress_told.empty(),
              "the writer tells progress when watched only");
        observer = counting_observer();
        // Filled with 1 rather than 0, so bytes the read fails to overwrite cannot match the
        // mostly zero values.
        std::vector<std::int8_t> back(values.size(), 1);
        {
            H5::H5File file(path, H5F_ACC_RDONLY);
            const H5::DataSet dataset = file.openDataSet("X");
            if (watched) {
                const watched_work work;
                read_whole_dataset(dataset, H5::PredType::NATIVE_INT8, back.data(), 1);
            } else {
                read_whole_dataset(dataset, H5::PredType::NATIVE_INT8, back.data(), 1);
            }
        }
        check(back == values, "read back");
        check(observer.blocks > 1, "the reader passes between blocks");
        check(watched ? grows_to_the_end(observer.progress_told) : observer.progress_told.empty(),
              "the reader tells progress when watched only");
    }
    std::remove(path.c_str());
    // rmdir only removes an empty folder, so the file is removed first.
    rmdir(folder);
});
