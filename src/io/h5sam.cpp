/*
 * Writes and reads h5sam files, made of a 'header' group of scalar attributes, a 2-D int8 'data'
 * dataset, 'labels', 'label_names' and an optional 'starts'. Writing goes through h5sam_output: it
 * builds the file in a temporary managed by atomic_file, takes rows through append, and writes
 * labels and starts in finish before committing; a failure drops the state and with it the
 * temporary. Reading goes through open_h5sam, which decodes the header, checks the type, grid and
 * storage of 'data', reads and checks labels and starts, and leaves the file and 'data' open in
 * deferred_data. read_h5sam reads the data at once, read_h5sam_metadata never reads it, and
 * read_h5sam_lazy hands the open dataset to the caller.
 */
#include "io/h5sam.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/checked_int64.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "io/file_contents_check.hpp"
#include "io/hdf5/atomic_file.hpp"
#include "io/hdf5/chunk_io.hpp"
#include "io/hdf5/datasets.hpp"
#include "io/hdf5/error.hpp"
#include "io/hdf5/file_damage.hpp"
#include "io/hdf5/file_path.hpp"
#include "io/hdf5/header_check.hpp"
#include "io/hdf5/memory_guard.hpp"
#include "io/hdf5/output.hpp"
#include "io/hdf5/safe_read.hpp"
#include "io/hdf5/stored_values.hpp"
#include "io/hdf5/values.hpp"

namespace ondavex {

namespace {

constexpr const char* data_not_2d = "'data' dataset must be 2-D";

// These are skipped on read, so they never reach the fixed fields or extra.
const char* const ignored_header_attributes[] = {"headerlen", "bytes_p_sample", "version"};

// ---- writing ----

void write_scalar(H5::Group& group, const std::string& name, const H5::PredType& type, const void* value) {
    H5::Attribute attribute = group.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    attribute.write(type, value);
}

void write_int64(H5::Group& group, const std::string& name, std::int64_t value) {
    write_scalar(group, name, H5::PredType::NATIVE_INT64, &value);
}

void write_double(H5::Group& group, const std::string& name, double value) {
    write_scalar(group, name, H5::PredType::NATIVE_DOUBLE, &value);
}

void write_bool(H5::Group& group, const std::string& name, bool value) {
    // Booleans are stored as one unsigned byte, 0 or 1; assign_bool reads any non-zero number back
    // as true.
    const std::uint8_t byte = value ? 1 : 0;
    write_scalar(group, name, H5::PredType::NATIVE_UINT8, &byte);
}

void write_string(H5::Group& group, const std::string& name, const std::string& value) {
    // This is a variable-length UTF-8 string. HDF5 writes such a string from a pointer to the
    // character pointer, which is why &text is passed.
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    H5::Attribute attribute = group.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    const char* text = value.c_str();
    attribute.write(type, &text);
}

// HDF5 strings end at their first null byte, so text holding one would
// come back cut short.
void require_storable_text(const sam_header& h, const std::string& context) {
    for_each_header_text(h, [&](const std::string& text, const std::string& what) {
        if (text.find('\0') != std::string::npos)
            throw std::invalid_argument(context + ": header " + what + " contains a null byte");
    });
}

void write_header(H5::Group& group, const sam_header& h) {
    write_int64(group, "scanspline", h.scanspline);
    write_int64(group, "nlines", h.nlines);
    write_bool(group, "interpolated", h.interpolated);
    write_int64(group, "scanlen", h.scanlen);
    write_double(group, "samplerate", h.samplerate);
    write_int64(group, "tzero", h.tzero);
    write_bool(group, "quality", h.quality);
    write_double(group, "resolution", h.resolution);
    write_string(group, "mode", h.mode);
    write_string(group, "transducer_in", h.transducer_in);
    write_string(group, "transducer_through", h.transducer_through);
    write_string(group, "cellid", h.cellid);
    write_int64(group, "downsample_factor", h.downsample_factor);
    // Each extra entry is stored under its key with the type its variant alternative holds; any
    // value that is not int64, double or bool is written as a string.
    for (const auto& [key, value] : h.extra) {
        if (const auto* i = std::get_if<std::int64_t>(&value))
            write_int64(group, key, *i);
        else if (const auto* d = std::get_if<double>(&value))
            write_double(group, key, *d);
        else if (const auto* b = std::get_if<bool>(&value))
            write_bool(group, key, *b);
        else
            write_string(group, key, std::get<std::string>(value));
    }
}

// ---- reading ----

bool is_ignored_attribute(const std::string& name) {
    for (const char* ignored : ignored_header_attributes)
        if (name == ignored) return true;
    return false;
}

[[noreturn]] void refuse_string(const std::string& name) {
    throw file_damage("header '" + name + "' must be a number, found a string");
}

std::int64_t double_to_int64(double value, const std::string& name) {
    // The value is truncated toward zero and must then fit int64; for example, 1e19 throws
    // invalid_argument naming the attribute.
    const std::optional<std::int64_t> whole = int64_of_whole(std::trunc(value));
    if (!whole) throw std::invalid_argument("header attribute '" + name + "' does not fit a 64-bit integer");
    return *whole;
}

// tzero may be stored as a fraction of a ns (truncated); a count may not.
void assign_integer(std::int64_t& field, const attribute_value& value, const std::string& name, bool whole) {
    // An int64 is taken as it is, and a string is refused. A double is truncated, and when whole
    // is set it must come out unchanged. So scanlen 512.0 gives 512, scanlen 512.5 is refused with
    // a message naming 512, and tzero 12.7 becomes 12.
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        field = *i;
    } else if (const auto* d = std::get_if<double>(&value)) {
        field = double_to_int64(*d, name);
        if (whole && static_cast<double>(field) != *d)
            throw file_damage("header '" + name + "' must be a whole number, found " + number_text(*d) + " (" +
                              std::to_string(field) + " would be read)");
    } else {
        refuse_string(name);
    }
}

void assign_double(double& field, const attribute_value& value, const std::string& name) {
    if (const auto* i = std::get_if<std::int64_t>(&value))
        field = static_cast<double>(*i);
    else if (const auto* d = std::get_if<double>(&value))
        field = *d;
    else
        refuse_string(name);
}

void assign_bool(bool& field, const attribute_value& value, const std::string& name) {
    // A double is truncated before the test, so 0.5 reads as false and -1.5 as true.
    if (const auto* i = std::get_if<std::int64_t>(&value))
        field = *i != 0;
    else if (const auto* d = std::get_if<double>(&value))
        field = std::trunc(*d) != 0.0;
    else
        refuse_string(name);
}

void assign_string(std::string& field, const attribute_value& value) {
    // A value that is not a string leaves the field as it was.
    if (const auto* s = std::get_if<std::string>(&value)) field = *s;
}

void assign_extra(extra_map& extra, const std::string& name, attribute_value value) {
    // A name with no field of its own keeps its read value in extra, replacing any earlier entry
    // under that name.
    if (auto* i = std::get_if<std::int64_t>(&value))
        extra[name] = *i;
    else if (auto* d = std::get_if<double>(&value))
        extra[name] = *d;
    else
        extra[name] = std::move(std::get<std::string>(value));
}

void assign_header_field(sam_header& h, const std::string& name, attribute_value value) {
    // Each known name goes to its field with the conversion that field's type needs; the counts
    // demand whole numbers and tzero does not. Every other name ends up in extra.
    if (name == "scanspline") return assign_integer(h.scanspline, value, name, true);
    if (name == "nlines") return assign_integer(h.nlines, value, name, true);
    if (name == "scanlen") return assign_integer(h.scanlen, value, name, true);
    if (name == "tzero") return assign_integer(h.tzero, value, name, false);
    if (name == "downsample_factor") return assign_integer(h.downsample_factor, value, name, true);
    if (name == "samplerate") return assign_double(h.samplerate, value, name);
    if (name == "resolution") return assign_double(h.resolution, value, name);
    if (name == "interpolated") return assign_bool(h.interpolated, value, name);
    if (name == "quality") return assign_bool(h.quality, value, name);
    if (name == "mode") return assign_string(h.mode, value);
    if (name == "transducer_in") return assign_string(h.transducer_in, value);
    if (name == "transducer_through") return assign_string(h.transducer_through, value);
    if (name == "cellid") return assign_string(h.cellid, value);
    assign_extra(h.extra, name, std::move(value));
}

// HDF5 1.10 opens an attribute by index through a table of all of them and,
// when one of them is damaged, releases table slots it never filled. A
// lookup by name builds no table but decodes every attribute, so a failed
// lookup of a name no file uses reports the damage safely first.
void decode_all_attributes(const H5::Group& group) {
    // The result is discarded; only the decoding that the lookup forces matters.
    group.attrExists("\x7f ondavex: no such attribute");
}

herr_t collect_attribute_name(hid_t, const char* name, const H5A_info_t*, void* names) {
    // Returning 0 lets H5Aiterate2 continue with the next attribute.
    static_cast<std::vector<std::string>*>(names)->emplace_back(name);
    return 0;
}

// Attributes that only HDF5 can list (dense storage, shared messages): their
// names in one pass, then each opened by name, which such storage indexes.
sam_header read_header_through_hdf5(const H5::Group& group) {
    std::vector<std::string> names;
    // A negative return means the listing failed. It is raised as an HDF5 exception so that
    // with_read_errors reports it with the context.
    if (H5Aiterate2(group.getId(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collect_attribute_name, &names) < 0)
        throw H5::GroupIException("H5Aiterate2", "cannot list the header attributes");
    sam_header h;
    for (const std::string& name : names)
        if (!is_ignored_attribute(name))
            assign_header_field(h, name, read_attribute_value(group.openAttribute(name), name));
    return h;
}

// The attributes listed from the group's object header are decoded from
// their bytes; HDF5 reads only those of other encodings (opening one by
// name walks the whole header, so thousands would take minutes).
sam_header read_header(const H5::Group& group, const attribute_listing& listing) {
    decode_all_attributes(group);
    // An incomplete listing sends every attribute through HDF5 instead of the byte decoder.
    if (!listing.complete) return read_header_through_hdf5(group);
    hdf5_file_bytes bytes(group.getId());
    stored_value_decoder decoder(bytes);
    sam_header h;
    for (const stored_attribute& stored : listing.attributes) {
        if (is_ignored_attribute(stored.name)) continue;
        // The decoder returns nothing for an encoding it does not handle; that one attribute is
        // then read through HDF5 by name.
        std::optional<attribute_value> value = decoder.decode(stored);
        if (!value) value = read_attribute_value(group.openAttribute(stored.name), stored.name);
        assign_header_field(h, stored.name, std::move(*value));
    }
    return h;
}

array2d<std::int8_t> read_data(const H5::DataSet& dataset, const matrix_shape& shape, const std::string& context) {
    // The watched_work object stays alive for the whole read_matrix call.
    const watched_work signals;
    return read_matrix<std::int8_t>(dataset, H5::PredType::NATIVE_INT8, shape, context + ": 'data'");
}

// One unlabeled entry per signal; the count comes from the file.
sam_labels unlabeled(std::uint64_t num_signals, const std::string& context) {
    // require_allocatable checks the count of one-byte entries before the labels are created.
    require_allocatable(num_signals, 1, context + ": 'labels'");
    return sam_labels::create_unlabeled(num_signals);
}

sam_labels read_labels(const H5::H5File& file, std::uint64_t num_signals, const std::string& context) {
    // A file without 'labels' reads as every A-scan being unlabeled.
    if (!file.nameExists("labels")) return unlabeled(num_signals, context);
    H5::DataSet dataset = open_checked_dataset(file, "labels");
    require_stored(dataset, "labels");
    auto values = read_label_values(dataset, context + ": 'labels'");
    dataset.close();
    std::vector<std::string> names;
    // label_names is read, with its storage checked, whenever it exists, even when labels turns
    // out to be empty.
    if (file.nameExists("label_names")) {
        H5::DataSet names_dataset = open_checked_dataset(file, "label_names");
        require_stored(names_dataset, "label_names");
        names = read_string_dataset(names_dataset);
        names_dataset.close();
    }
    // An empty labels dataset is treated like a missing one: the names read above are dropped and
    // every A-scan is unlabeled. A non-empty count is not compared with the rows here;
    // check_labels does that afterwards.
    if (values.empty()) return unlabeled(num_signals, context);
    return sam_labels(buffer<std::int8_t>(std::move(values)), std::move(names));
}

// nullopt means the file has no 'starts'. An empty dataset yields an empty vector, which
// check_starts then compares with the rows.
std::optional<std::vector<std::int32_t>> read_starts(const H5::H5File& file, const std::string& context) {
    if (!file.nameExists("starts")) return std::nullopt;
    H5::DataSet dataset = open_checked_dataset(file, "starts");
    require_stored(dataset, "starts");
    auto starts = read_all_points<std::int32_t>(dataset, H5::PredType::NATIVE_INT32, context + ": 'starts'");
    dataset.close();
    return starts;
}

// For example, read_h5sam with a.h5sam gives read_h5sam(a.h5sam), which prefixes every error
// message.
std::string read_context(const std::string& operation, const std::string& path) {
    return operation + "(" + path + ")";
}

}  // namespace

std::string path_extension(const std::string& path) {
    // Only the last path component is searched, so a dot in a directory name is never taken.
    // 'd.x/f' gives an empty extension, and 'a/b.tar.H5SAM' gives '.H5SAM', dot included.
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

void check_extension(const std::string& path, const std::vector<std::string>& allowed) {
    require_valid_path(path);
    // The extension is lowercased before the lookup, so upper- or mixed-case extensions match
    // allowed entries written in lower case.
    const std::string extension = lower_bytes(path_extension(path));
    if (std::find(allowed.begin(), allowed.end(), extension) == allowed.end())
        throw std::invalid_argument("Unsupported file extension for path: " + path);
}

struct h5sam_output::state {
    // Destroyed in reverse: the dataset closes before the file, and the
    // file before its temporary is removed.
    atomic_file target;
    hdf5_output_file output;
    chunked_matrix_writer data;

    // Members initialize in declaration order: the temporary path exists before output opens it,
    // and the header is written before the data writer is made.
    state(const std::string& path, const std::string& context, const sam_header& header, std::uint64_t rows,
          std::uint64_t samples)
        : target(path, context), output(target.temp_path()), data(create(output.file(), header, rows, samples)) {}

    static chunked_matrix_writer create(H5::H5File& file, const sam_header& header, std::uint64_t rows,
                                        std::uint64_t samples) {
        // The header group is closed before 'data' is created, so only the matrix writer stays
        // open in state.
        H5::Group group = file.createGroup("header");
        write_header(group, header);
        group.close();
        return matrix_writer(file, "data", H5::PredType::NATIVE_INT8, rows, samples);
    }
};

h5sam_output::h5sam_output(const std::string& path, const sam_header& header, std::uint64_t rows,
                           std::uint64_t samples, const std::string& operation)
    : context_(read_context(operation, path)) {
    // Extension and header text are checked before anything is created, so a refused call leaves
    // no temporary behind.
    check_extension(path, {h5sam_extension});
    silence_hdf5_errors();
    require_storable_text(header, context_);
    try {
        state_ = std::make_unique<state>(path, context_, header, rows, samples);
    } catch (const H5::Exception&) {
        // Only HDF5 exceptions are rewrapped with the context; any other exception leaves as
        // thrown.
        rethrow_hdf5_error(context_);
    }
}

h5sam_output::~h5sam_output() = default;

// Any failure (HDF5, the disk, an interrupt between blocks) leaves the
// temporary in an unknown state: it is removed and the output closed.
template <class Body>
void h5sam_output::guarded(Body&& body) {
    // Once state_ has been reset by finish, abort or an earlier failure, every further append or
    // finish is a logic error.
    if (!state_) throw std::logic_error(context_ + ": the file was already finished or abandoned");
    try {
        body(*state_);
    } catch (const H5::Exception&) {
        // Resetting destroys state in reverse member order, closing the dataset and file and
        // removing the temporary, before the error propagates.
        state_.reset();
        rethrow_hdf5_error(context_);
    } catch (...) {
        state_.reset();
        throw;
    }
}

void h5sam_output::append(const std::int8_t* rows, std::uint64_t count) {
    guarded([&](state& s) { s.data.append(rows, count); });
}

void h5sam_output::finish(const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts) {
    guarded([&](state& s) {
        // The data writer finishes before the other datasets are written, and the file is closed
        // before commit, so only a complete file is committed.
        s.data.finish();
        H5::H5File& file = s.output.file();
        // label_names is always written, even when empty; starts is written only when present,
        // which read_starts reports back as nullopt.
        write_vector(file, "labels", H5::PredType::NATIVE_INT8, labels.labels.data(), labels.size());
        write_string_dataset(file, "label_names", labels.label_names);
        if (starts) write_vector(file, "starts", H5::PredType::NATIVE_INT32, starts->data(), starts->size());
        s.output.close();
        s.target.commit();
    });
    // After a successful commit the state is released, so guarded refuses any later call.
    state_.reset();
}

// Discards the temporary without committing it; after finish or a failure there is nothing left to
// release.
void h5sam_output::abort() { state_.reset(); }

void write_h5sam(const std::string& path, const array2d<std::int8_t>& data, const sam_header& header,
                 const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts) {
    // Passes the whole array as one block of rows.
    write_h5sam(path, data.data(), data.rows, data.cols, header, labels, starts);
}

void write_h5sam(const std::string& path, const std::int8_t* data, std::uint64_t rows, std::uint64_t cols,
                 const sam_header& header, const sam_labels& labels,
                 const std::optional<std::vector<std::int32_t>>& starts) {
    // All rows go in one append. If it throws, guarded has already dropped the temporary and
    // finish is never reached.
    h5sam_output output(path, header, rows, cols, "write_h5sam");
    output.append(data, rows);
    output.finish(labels, starts);
}

namespace {

// What both readers share: header, the shape of `data` (left open),
// labels and starts.
h5sam_lazy_contents open_h5sam(const std::string& path, const std::string& context) {
    H5::H5File file = open_checked_file(path);
    check_root_group(file);
    h5sam_lazy_contents contents;
    attribute_listing attributes;
    H5::Group group = open_checked_group(file, "header", attributes);
    contents.header = read_header(group, attributes);
    group.close();
    H5::DataSet dataset = open_checked_dataset(file, "data");
    // The shape is taken before any other part of 'data' is used, since every later check compares
    // against it.
    const matrix_shape shape = shape_of_matrix(dataset, data_not_2d);
    // What every later operation relies on, before anything is sized by it.
    require_int8_signals(dataset);
    // Header values are checked before the grid, so check_grid's unsigned casts see non-negative
    // counts.
    check_header_values(contents.header);
    check_grid(contents.header, shape.rows, shape.cols);
    require_stored(dataset, "data");
    // The label count, and the size of an unlabeled set, come from the rows of 'data', which
    // check_grid has just matched to the header.
    contents.labels = read_labels(file, shape.rows, context);
    check_labels(contents.labels, shape.rows);
    contents.starts = read_starts(file, context);
    if (contents.starts) check_starts(*contents.starts, shape.rows, shape.cols);
    // The file and dataset stay open inside deferred_data so the caller can read the signals
    // later.
    contents.deferred = std::make_unique<deferred_data>(file, dataset, shape.rows, shape.cols, path);
    return contents;
}

}  // namespace

h5sam_contents read_h5sam(const std::string& path) {
    check_extension(path, {h5sam_extension});
    silence_hdf5_errors();
    const std::string context = read_context("read_h5sam", path);
    return with_read_errors(context, [&] {
        h5sam_lazy_contents opened = open_h5sam(path, context);
        h5sam_contents contents;
        // The data is read through the dataset still held open, using the shape that open_h5sam
        // checked.
        contents.data = read_data(opened.deferred->dataset, {opened.deferred->rows, opened.deferred->cols}, context);
        opened.deferred.reset();  // closes the dataset, then the file
        contents.header = std::move(opened.header);
        contents.labels = std::move(opened.labels);
        contents.starts = std::move(opened.starts);
        return contents;
    });
}

h5sam_metadata read_h5sam_metadata(const std::string& path) {
    check_extension(path, {h5sam_extension});
    silence_hdf5_errors();
    const std::string context = read_context("read_h5sam", path);
    // The data is never read; opened goes out of scope at the end of the lambda, which closes the
    // dataset and file. Errors carry the read_h5sam context, the same as a full read.
    return with_read_errors(context, [&] {
        h5sam_lazy_contents opened = open_h5sam(path, context);
        return h5sam_metadata{std::move(opened.header), std::move(opened.labels), opened.deferred->rows,
                              opened.deferred->cols};
    });
}

h5sam_lazy_contents read_h5sam_lazy(const std::string& path) {
    check_extension(path, {h5sam_extension});
    silence_hdf5_errors();
    const std::string context = read_context("read_h5sam_lazy", path);
    // Unlike the other two readers, this one leaves the file open in the returned deferred_data.
    return with_read_errors(context, [&] { return open_h5sam(path, context); });
}

deferred_data::deferred_data(H5::H5File file, H5::DataSet dataset, std::uint64_t rows, std::uint64_t cols,
                             std::string path)
    : file(std::move(file)), dataset(std::move(dataset)), path(std::move(path)) {
    this->rows = rows;
    this->cols = cols;
}

array2d<std::int8_t> deferred_data::read() const {
    silence_hdf5_errors();
    const std::string context = read_context("load", path);
    // The shape is derived again from the open dataset rather than taken from rows and cols, and
    // errors carry the load context.
    return with_read_errors(context, [&] { return read_data(dataset, shape_of_matrix(dataset, data_not_2d), context); });
}

}  // namespace ondavex
