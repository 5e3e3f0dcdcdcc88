// The .h5sam single-scan file: an HDF5 file with a `header` group of
// attributes, the int8 `data` matrix (n_signals, scanlen), `labels`,
// `label_names` and optional `starts`. Writers replace the target file
// atomically; readers never allocate more than the file stores, and every
// reader (eager, deferred, the converter's) refuses a file whose parts
// contradict each other (io/file_contents_check.hpp), naming it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <H5Cpp.h>

#include "core/arrays.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"
#include "scan/sam_scan.hpp"

namespace ondavex {

constexpr const char* h5sam_extension = ".h5sam";

// Everything a .h5sam file holds.
struct h5sam_contents {
    array2d<std::int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
};

// The open file of a scan whose signals are still on disk. Members are
// destroyed in reverse order: the dataset closes before the file.
struct deferred_data : deferred_signals {
    H5::H5File file;
    H5::DataSet dataset;
    std::string path;  // for error messages of the deferred read

    deferred_data(H5::H5File file, H5::DataSet dataset, std::uint64_t rows, std::uint64_t cols, std::string path);
    // Reads the whole `data` dataset; the record stays usable (and open)
    // afterwards, the caller drops it.
    array2d<std::int8_t> read() const override;
};

// Metadata read by the deferred reader, plus the open `data` dataset.
struct h5sam_lazy_contents {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
    std::unique_ptr<deferred_data> deferred;
};

// What read_h5sam gives apart from the signals: their dimensions, the
// header and the labels. No signal value is read.
struct h5sam_metadata {
    sam_header header;
    sam_labels labels;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// The extension of the path's final component, lower-cased, must be one of
// `allowed`; otherwise std::invalid_argument.
void check_extension(const std::string& path, const std::vector<std::string>& allowed);

// Suffix of the final path component from its last dot ("" when none).
std::string path_extension(const std::string& path);

void write_h5sam(const std::string& path, const array2d<std::int8_t>& data, const sam_header& header,
                 const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts);
// The same for `rows` rows of `cols` values at `data`.
void write_h5sam(const std::string& path, const std::int8_t* data, std::uint64_t rows, std::uint64_t cols,
                 const sam_header& header, const sam_labels& labels,
                 const std::optional<std::vector<std::int32_t>>& starts);

// The one road by which .h5sam files are written: the header at once, the
// signals in row order in as many pieces as the caller likes (every complete
// chunk compressed on all cores), then labels and starts. The file appears
// at `path`, replacing an old one, only when finish() succeeds; dropped
// before, or after an error, it leaves the old file as it was and no
// temporary. Messages begin with "operation(path)". Nothing is checked for
// consistency: that is the caller's business.
class h5sam_output {
public:
    h5sam_output(const std::string& path, const sam_header& header, std::uint64_t rows, std::uint64_t samples,
                 const std::string& operation);
    ~h5sam_output();
    h5sam_output(const h5sam_output&) = delete;
    h5sam_output& operator=(const h5sam_output&) = delete;

    const std::string& context() const { return context_; }
    // Whether the file can still take rows: not finished, not failed.
    bool open() const { return state_ != nullptr; }

    // The next `count` rows of `samples` values each.
    void append(const std::int8_t* rows, std::uint64_t count);
    void finish(const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts);
    // Removes the temporary file now.
    void abort();

private:
    struct state;
    template <class Body>
    void guarded(Body&& body);

    std::string context_;
    std::unique_ptr<state> state_;
};

h5sam_contents read_h5sam(const std::string& path);

// Reports errors as read_h5sam does (same operation name in messages).
h5sam_metadata read_h5sam_metadata(const std::string& path);

h5sam_lazy_contents read_h5sam_lazy(const std::string& path);

}  // namespace ondavex
