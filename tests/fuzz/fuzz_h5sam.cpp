// libFuzzer harness of the .h5sam readers (scripts/fuzz.sh): every input is
// written to a file in memory-backed /dev/shm and read by every path a user
// has, the eager reader, the deferred reader and the deferred scan's load.
// A damaged file may fail with any of our error kinds; it must never crash,
// hang, leak or read outside a buffer.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "io/h5sam.hpp"
#include "io/hdf5/error.hpp"
#include "io/scan_file.hpp"
#include "scan/sam_scan.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ondavex::silence_hdf5_errors();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_input::with_input_file(data, size, ".h5sam", [](const std::string& path) {
        fuzz_input::expect_clean_failure([&] { ondavex::read_h5sam(path); });
        fuzz_input::expect_clean_failure([&] { ondavex::read_scan(path, true).load(); });
    });
    return 0;
}
