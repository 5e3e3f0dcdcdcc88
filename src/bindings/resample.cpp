// preprocessing._resample_poly: the polyphase resampler the public package
// uses to pool scans of different sample rates.
#include <cstdint>

#include <nanobind/nanobind.h>

#include "bindings/numpy_arrays.hpp"
#include "bindings/register.hpp"
#include "dsp/resample.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

void register_resample(nb::module_& preprocessing) {
    preprocessing.def(
        "_resample_poly",
        [](const input_2d<std::int8_t>& data, std::uint64_t up, std::uint64_t down) {
            return to_numpy(resample_rows(to_array2d(data), up, down));
        },
        "data"_a, "up"_a, "down"_a,
        "Resample every row of an int8 matrix by up / down (polyphase, Kaiser-windowed FIR); float32 result.");
}

}  // namespace ondavex::bindings
