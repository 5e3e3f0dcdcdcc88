/*
 * Exposes h5sam_stream_writer to Python as `_H5samWriter`: lines arrive as int8 blocks through
 * write_lines, then finish writes labels and optional starts, or abort discards the work. Every
 * mutating wrapper first takes a busy_writer guard keyed on the writer's address, so a call from a
 * second thread while another call is running is refused with the guard's message.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/array_args.hpp"
#include "bindings/busy_objects.hpp"
#include "bindings/python_observer.hpp"
#include "bindings/register.hpp"
#include "io/h5sam_stream_writer.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace ondavex::bindings {

namespace {

// Another thread's call to a writer busy with a block, which is compressed
// without the interpreter lock, is refused.
class busy_writer : public busy_object {
public:
    explicit busy_writer(const h5sam_stream_writer& writer)
        : busy_object(&writer, "the writer is busy with a block in another thread") {}
};

// The block stays alive through the argument, and the writer's own buffers
// are reached by no other thread meanwhile.
void write_lines(h5sam_stream_writer& writer, const input_array<std::int8_t, 3>& block) {
    // busy is built before unlocked and destroyed after it, so the writer stays marked busy for
    // the whole span that runs without the interpreter lock.
    const busy_writer busy(writer);
    const unlocked_blocks unlocked;
    // The block's three dimensions are passed as lines, columns and samples, in that order.
    writer.write_lines(block.data(), block.shape(0), block.shape(1), block.shape(2));
}

void finish(h5sam_stream_writer& writer, const sam_labels& labels,
            const std::optional<input_1d<std::int32_t>>& starts) {
    const busy_writer busy(writer);
    // The starts array is copied element by element into an owned int32 vector; without starts the
    // optional stays empty and finish receives no starts.
    std::optional<std::vector<std::int32_t>> values;
    if (starts) values.emplace(starts->data(), starts->data() + starts->shape(0));
    writer.finish(labels, values);
}

void abort(h5sam_stream_writer& writer) {
    const busy_writer busy(writer);
    writer.abort();
}

}  // namespace

void register_h5sam_writer(nb::module_& io) {
    nb::class_<h5sam_stream_writer>(io, "_H5samWriter",
                                    "A .h5sam file written by blocks of lines; it appears at its path on finish.")
        .def(nb::init<const std::string&, const sam_header&>(), "path"_a, "header"_a)
        .def_prop_ro("shape",
                     [](const h5sam_stream_writer& w) { return nb::make_tuple(w.lines(), w.cols(), w.samples()); })
        .def_prop_ro("lines_written", &h5sam_stream_writer::lines_written)
        .def_prop_ro("open", &h5sam_stream_writer::open)
        .def("write_lines", &write_lines, "block"_a,
             "The next lines, an int8 (lines, columns, samples) block; a wrong shape is refused before writing.")
        .def("finish", &finish, "labels"_a, "starts"_a = nb::none(),
             "Write labels and starts and make the file appear; before every line was given, no file is made.")
        .def("abort", &abort, "Remove the temporary file; an old file stays as it was.");
}

}  // namespace ondavex::bindings
