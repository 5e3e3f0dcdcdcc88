// libFuzzer harness of the .h5samd reader (scripts/fuzz.sh): every input is
// written to a file in memory-backed /dev/shm, read, and the accessors that
// index the stored arrays by cube are called on what was read, since the
// items of a file may disagree with each other. Any error is a clean refusal;
// a crash, hang, leak or read outside a buffer is a finding.
#include <cstdint>
#include <string>

#include "dataset/sam_dataset.hpp"
#include "fuzz_input.hpp"
#include "io/h5samd.hpp"
#include "io/hdf5/error.hpp"

namespace {

void use(const ondavex::sam_dataset& ds) {
    // The first and the last cube: enough to reach every per-cube check.
    const std::int64_t cubes = static_cast<std::int64_t>(ds.num_cubes());
    for (const std::int64_t idx : {std::int64_t{0}, cubes - 1}) {
        fuzz_input::expect_clean_failure([&] { ds.get_cube_X(idx); });
        fuzz_input::expect_clean_failure([&] { ds.get_cube_Z(idx); });
        fuzz_input::expect_clean_failure([&] { ds.get_cube_V(idx); });
        fuzz_input::expect_clean_failure([&] { ds.get_cube_labels(idx); });
    }
    fuzz_input::expect_clean_failure([&] { ds.spatial_entries(); });
    fuzz_input::expect_clean_failure([&] { ds.handler_ids(); });
    fuzz_input::expect_clean_failure([&] { ds.cube_counts(); });
    fuzz_input::expect_clean_failure([&] { ds.class_distribution(); });
    fuzz_input::expect_clean_failure([&] { ds.to_one_hot(); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ondavex::silence_hdf5_errors();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_input::with_input_file(data, size, ".h5samd", [](const std::string& path) {
        fuzz_input::expect_clean_failure([&] { use(ondavex::read_h5samd(path)); });
    });
    return 0;
}
