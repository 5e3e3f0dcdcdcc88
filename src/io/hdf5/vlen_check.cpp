#include "io/hdf5/vlen_check.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "io/hdf5/file_damage.hpp"
#include <string>
#include <vector>

#include "io/hdf5/file_bytes.hpp"
#include "io/hdf5/memory_guard.hpp"
#include "io/hdf5/safe_read.hpp"

namespace ondavex {

namespace {

// A variable-length element as stored: sequence length, then the address
// of a global heap collection and the index of the object in it.
struct vlen_reference {
    std::uint32_t length = 0;
    std::uint64_t address = 0;
    std::uint32_t index = 0;
};

constexpr const char* reference_tag = "ondavex raw vlen reference";
constexpr std::size_t reference_size = sizeof(std::uint32_t) + sizeof(std::uint64_t) + sizeof(std::uint32_t);

bool has_reference_tag(hid_t type) {
    if (H5Tget_class(type) != H5T_OPAQUE) return false;
    char* tag = H5Tget_tag(type);
    if (!tag) return false;
    const bool ours = std::strcmp(tag, reference_tag) == 0;
    H5free_memory(tag);
    return ours;
}

// Conversion "variable-length string -> raw reference": hands over the
// stored form (4-byte length, address, 4-byte index) without touching the
// heap. HDF5 passes the data in its on-disk form to conversion functions.
herr_t convert_to_reference(hid_t src, hid_t dst, H5T_cdata_t* cdata, size_t count, size_t buf_stride, size_t,
                            void* buf, void*, hid_t) {
    switch (cdata->command) {
        case H5T_CONV_INIT:
            cdata->need_bkg = H5T_BKG_NO;
            if (H5Tis_variable_str(src) <= 0 || !has_reference_tag(dst)) return -1;
            return 0;
        case H5T_CONV_FREE:
            return 0;
        case H5T_CONV_CONV: {
            const std::size_t src_size = H5Tget_size(src);
            if (src_size < 8 + 2 || src_size > 8 + 16) return -1;  // address of 2..16 bytes
            const std::size_t address_size = src_size - 8;
            const std::size_t src_step = buf_stride ? buf_stride : src_size;
            const std::size_t dst_step = buf_stride ? buf_stride : reference_size;
            auto* bytes = static_cast<unsigned char*>(buf);
            std::vector<vlen_reference> refs(count);
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned char* p = bytes + i * src_step;
                refs[i].length = static_cast<std::uint32_t>(decode_le(p, 4));
                refs[i].address = decode_le(p + 4, address_size);
                refs[i].index = static_cast<std::uint32_t>(decode_le(p + 4 + address_size, 4));
            }
            for (std::size_t i = 0; i < count; ++i) {
                unsigned char* q = bytes + i * dst_step;
                std::memcpy(q, &refs[i].length, 4);
                std::memcpy(q + 4, &refs[i].address, 8);
                std::memcpy(q + 12, &refs[i].index, 4);
            }
            return 0;
        }
    }
    return -1;
}

H5::DataType reference_type() {
    static std::once_flag registered;
    H5::DataType type(H5T_OPAQUE, reference_size);
    H5Tset_tag(type.getId(), reference_tag);
    std::call_once(registered, [&] {
        H5::StrType source(H5::PredType::C_S1, H5T_VARIABLE);
        if (H5Tregister(H5T_PERS_SOFT, "ondavex_vlen_reference", source.getId(), type.getId(), convert_to_reference) < 0)
            throw std::runtime_error("cannot register the variable-length reference conversion");
    });
    return type;
}

std::vector<vlen_reference> unpack(const std::vector<unsigned char>& raw) {
    std::vector<vlen_reference> refs(raw.size() / reference_size);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const unsigned char* p = raw.data() + i * reference_size;
        std::memcpy(&refs[i].length, p, 4);
        std::memcpy(&refs[i].address, p + 4, 8);
        std::memcpy(&refs[i].index, p + 12, 4);
    }
    return refs;
}

// Object sizes of one global heap collection by index, walked the way
// HDF5 walks it, or an error when that walk would leave the collection.
std::map<std::uint32_t, std::uint64_t> heap_objects(hdf5_file_bytes& file, std::uint64_t address,
                                                     const std::string& damaged) {
    const std::size_t size_bytes = file.length_bytes();
    const std::size_t header_size = 8 + size_bytes;
    const std::size_t object_header_size = 8 + size_bytes;
    std::vector<unsigned char> collection;
    if (!file.read(address, header_size, collection) || std::memcmp(collection.data(), "GCOL", 4) != 0 ||
        collection[4] != 1)
        throw file_damage(damaged);
    const std::uint64_t collection_size = decode_le(collection.data() + 8, size_bytes);
    if (collection_size < header_size || !file.read(address, collection_size, collection))
        throw file_damage(damaged);

    std::map<std::uint32_t, std::uint64_t> objects;
    std::uint64_t p = header_size;
    while (p < collection_size) {
        if (collection_size - p < object_header_size) break;  // a tail too small for an object: free space
        const unsigned char* object = collection.data() + p;
        const auto index = static_cast<std::uint32_t>(decode_le(object, 2));
        const std::uint64_t size = decode_le(object + 8, size_bytes);
        std::uint64_t need = size;
        if (index > 0) {
            if (size > UINT64_MAX - 7 - object_header_size) throw file_damage(damaged);
            need = object_header_size + ((size + 7) / 8) * 8;
            objects[index] = size;
        }
        if (need == 0 || need > collection_size - p) throw file_damage(damaged);
        p += need;
    }
    return objects;
}

void check_references(const std::vector<vlen_reference>& refs, hid_t object) {
    std::vector<const vlen_reference*> on_heap;
    for (const auto& ref : refs)
        if (ref.address != 0) on_heap.push_back(&ref);  // address 0: no data, HDF5 reads nothing
    if (on_heap.empty()) return;
    hdf5_file_bytes file(object);
    const std::string damaged = "damaged variable-length data";
    std::map<std::uint64_t, std::map<std::uint32_t, std::uint64_t>> collections;
    for (const vlen_reference* ref : on_heap) {
        auto found = collections.find(ref->address);
        if (found == collections.end())
            found = collections.emplace(ref->address, heap_objects(file, ref->address, damaged)).first;
        const auto object_size = found->second.find(ref->index);
        // HDF5 copies the object's size into a buffer of the reference's length.
        if (ref->index == 0 || object_size == found->second.end() || object_size->second != ref->length)
            throw file_damage(damaged);
    }
}

// HDF5 converts the characters of a variable-length string as elements of
// its stored base type, allocating length times that type's size: only
// single bytes are characters.
void require_byte_characters(const H5::DataType& stored) {
    const hid_t base = H5Tget_super(stored.getId());
    const bool ok = base >= 0 && H5Tget_class(base) == H5T_INTEGER && H5Tget_size(base) == 1;
    if (base >= 0) H5Tclose(base);
    if (!ok) throw file_damage("damaged variable-length data");
}

}  // namespace

void check_vlen_references(const H5::Attribute& attribute) {
    const H5::DataType type = reference_type();
    const hssize_t points = attribute.getSpace().getSimpleExtentNpoints();
    if (points <= 0) return;
    require_byte_characters(attribute.getDataType());
    // HDF5 copies the stored value as elements of 8 + address size bytes,
    // whatever size the stored type declared: a value stored shorter than
    // that would be read past its end.
    const hdf5_file_bytes file(attribute.getId());
    std::uint64_t stored = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(points), 8 + file.address_bytes(), &stored) ||
        attribute.getStorageSize() != stored)
        throw file_damage("damaged variable-length data");
    require_allocatable(static_cast<std::uint64_t>(points), reference_size, "variable-length references");
    std::vector<unsigned char> raw(static_cast<std::size_t>(points) * reference_size);
    attribute.read(type, raw.data());
    check_references(unpack(raw), attribute.getId());
}

void check_vlen_references(const H5::DataSet& dataset) {
    const H5::DataType type = reference_type();
    const std::uint64_t count = checked_element_count(dataset);
    if (count == 0) return;
    require_byte_characters(dataset.getDataType());
    require_allocatable(count, reference_size, "variable-length references");
    std::vector<unsigned char> raw(static_cast<std::size_t>(count) * reference_size);
    read_whole_dataset(dataset, type, raw.data(), reference_size);
    check_references(unpack(raw), dataset.getId());
}

}  // namespace ondavex
