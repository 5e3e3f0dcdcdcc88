/*
 * Reads single-valued header attributes and whole string datasets through HDF5, and writes
 * fixed-length string datasets. Each read runs its checks before HDF5 touches values: number type,
 * vlen references, and size against the file and free memory. Variable-length reads are paired
 * with reclaim_on_exit, so HDF5's string allocations are freed even when the read throws.
 */
#include "io/hdf5/values.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/buffer.hpp"
#include "io/hdf5/datasets.hpp"
#include "io/hdf5/memory_guard.hpp"
#include "io/hdf5/safe_read.hpp"
#include "io/hdf5/vlen_check.hpp"

namespace ondavex {

namespace {

constexpr const char* not_a_string_dataset = "expected a string dataset";

// A fixed-length slot ends after its last non-zero byte; inner zeros stay.
std::string trim_trailing_zeros(const char* slot, std::size_t width) {
    std::size_t n = width;
    while (n > 0 && slot[n - 1] == '\0') --n;
    return std::string(slot, n);
}

// Memory type for reading variable-length strings: C strings in the
// stored character set (HDF5 does not convert between character sets).
H5::StrType variable_string_type(const H5::StrType& stored) {
    // A variable-length C string in the stored character set.
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(stored.getCset());
    return type;
}

// Frees the strings HDF5 allocated for a variable-length read.
class reclaim_on_exit {
public:
    // Keeps references only, so the type and space must outlive it; both callers declare them
    // before it.
    reclaim_on_exit(const H5::DataType& type, const H5::DataSpace& space, void* buffer)
        : type_(type), space_(space), buffer_(buffer) {}
    // Runs on every exit, including an exception thrown by the read.
    ~reclaim_on_exit() { H5Dvlen_reclaim(type_.getId(), space_.getId(), H5P_DEFAULT, buffer_); }
    reclaim_on_exit(const reclaim_on_exit&) = delete;
    reclaim_on_exit& operator=(const reclaim_on_exit&) = delete;

private:
    const H5::DataType& type_;
    const H5::DataSpace& space_;
    void* buffer_;
};

std::string read_string_attribute(const H5::Attribute& attribute) {
    const H5::StrType stored = attribute.getStrType();
    if (stored.isVariableStr()) {
        // The stored references are checked before HDF5 follows them.
        check_vlen_references(attribute);
        const H5::StrType type = variable_string_type(stored);
        const H5::DataSpace space = attribute.getSpace();
        char* text = nullptr;
        // Declared after type and space, so it is destroyed, and reclaims, before them.
        reclaim_on_exit reclaim(type, space, &text);
        attribute.read(type, &text);
        // A null pointer (a null string) gives an empty string.
        return text ? std::string(text) : std::string();
    }
    const std::size_t width = stored.getSize();
    // The width comes from the file, so it is checked before the slot is allocated.
    require_allocatable(width, 1, "string attribute");
    std::vector<char> slot(width);
    // A zero width reads nothing and yields an empty string.
    if (width > 0) attribute.read(stored, slot.data());
    return trim_trailing_zeros(slot.data(), width);
}

}  // namespace

attribute_value read_attribute_value(const H5::Attribute& attribute, const std::string& name) {
    // Scalar or one-element attributes only; any other number of points is refused.
    if (attribute.getSpace().getSimpleExtentNpoints() != 1)
        throw std::invalid_argument("header attribute '" + name + "' must hold a single value");
    const H5T_class_t type_class = attribute.getTypeClass();
    if (type_class == H5T_STRING) return read_string_attribute(attribute);
    if (type_class == H5T_FLOAT) {
        require_standard_number_type(attribute.getDataType(), "header attribute '" + name + "'");
        double value = 0.0;
        attribute.read(H5::PredType::NATIVE_DOUBLE, &value);
        return value;
    }
    // Enums pass the same check and then take the int64 read below.
    if (type_class == H5T_INTEGER || type_class == H5T_ENUM)
        require_standard_number_type(attribute.getDataType(), "header attribute '" + name + "'");
    // HDF5 would clip an unsigned value beyond int64 to its largest value.
    if (type_class == H5T_INTEGER && H5Tget_sign(attribute.getDataType().getId()) == H5T_SGN_NONE &&
        attribute.getDataType().getSize() >= sizeof(std::uint64_t)) {
        std::uint64_t value = 0;
        attribute.read(H5::PredType::NATIVE_UINT64, &value);
        if (value > static_cast<std::uint64_t>(INT64_MAX))
            throw std::invalid_argument("header attribute '" + name + "' does not fit a 64-bit integer");
        return static_cast<std::int64_t>(value);
    }
    // If HDF5 cannot convert to int64, a one-byte unsigned read is tried; a failure there
    // propagates.
    try {
        std::int64_t value = 0;
        attribute.read(H5::PredType::NATIVE_INT64, &value);
        return value;
    } catch (const H5::Exception&) {
        std::uint8_t byte = 0;
        attribute.read(H5::PredType::NATIVE_UINT8, &byte);
        return static_cast<std::int64_t>(byte);
    }
}

std::vector<std::string> read_string_dataset(const H5::DataSet& dataset) {
    if (dataset.getTypeClass() != H5T_STRING) throw std::runtime_error(not_a_string_dataset);
    const H5::StrType stored = dataset.getStrType();
    const H5::DataSpace space = dataset.getSpace();
    // The count is checked before any allocation, and a count of 0 returns before the size checks.
    const std::uint64_t count = checked_element_count(dataset);
    std::vector<std::string> strings;
    if (count == 0) return strings;
    require_size_within_file(dataset);
    if (stored.isVariableStr()) {
        // Only the array of pointers is sized here; HDF5 allocates the strings themselves.
        require_allocatable(count, sizeof(char*), "string dataset");
        check_vlen_references(dataset);
        const H5::StrType type = variable_string_type(stored);
        // texts is declared before reclaim, so its strings are reclaimed before the vector is
        // freed.
        std::vector<char*> texts(count, nullptr);
        reclaim_on_exit reclaim(type, space, texts.data());
        read_whole_dataset(dataset, type, texts.data(), sizeof(char*));
        strings.reserve(count);
        for (const char* text : texts) strings.emplace_back(text ? text : "");
        return strings;
    }
    const std::size_t width = stored.getSize();
    // Checks count * width for overflow, so the product below and i * width in the loop fit.
    require_allocatable(count, width, "string dataset");
    // Not zero-filled: a damaged width can declare gigabytes that the chunk
    // checks of the read refuse before any page is touched.
    buffer<char> slots = buffer<char>::uninitialized(count * width);
    // A zero width reads nothing and every string comes out empty.
    if (width > 0) read_whole_dataset(dataset, stored, slots.data(), width);
    strings.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) strings.push_back(trim_trailing_zeros(slots.data() + i * width, width));
    return strings;
}

void write_string_dataset(H5::Group& location, const std::string& name, const std::vector<std::string>& strings) {
    // The width is at least 1, so empty strings or an empty list still give a valid type; "ab" and
    // "cde" give 3.
    std::size_t width = 1;
    for (const auto& s : strings) width = std::max(width, s.size());
    const hsize_t dims[1] = {strings.size()};
    H5::DataSpace space(1, dims);
    H5::StrType type(H5::PredType::C_S1, width);
    H5::DSetCreatPropList properties;
    if (!strings.empty()) {
        // About 64 KiB of names per chunk: one chunk per name would cost a
        // chunk index entry (and a compressor call) for every name.
        constexpr std::size_t chunk_bytes = 65536;
        // Rows per chunk are 65536 / width, clamped to between 1 and the count: width 100 gives
        // 655 rows, width 100000 gives 1.
        const hsize_t chunk[1] = {std::min<hsize_t>(strings.size(), std::max<std::size_t>(1, chunk_bytes / width))};
        properties.setChunk(1, chunk);
        properties.setDeflate(hdf5_deflate_level);
    }
    // Checked before the dataset is created, so a refusal leaves no dataset behind.
    require_allocatable(strings.size(), width, "string dataset");
    H5::DataSet dataset = location.createDataSet(name, type, space, properties);
    if (!strings.empty()) {
        // Zero-filled, so a string shorter than the width is padded with zeros.
        std::vector<char> slots(strings.size() * width, '\0');
        for (std::size_t i = 0; i < strings.size(); ++i)
            std::memcpy(slots.data() + i * width, strings[i].data(), strings[i].size());
        dataset.write(slots.data(), type);
    }
    dataset.close();
}

}  // namespace ondavex
