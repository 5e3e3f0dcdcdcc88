// Attribute values decoded from the bytes of their object header, without
// HDF5: opening attributes one by one through HDF5 costs a pass over the
// whole object header each, so a header of thousands of attributes took
// minutes. Only the encodings these formats meet are decoded here; any
// other is left to HDF5.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "io/hdf5/file_bytes.hpp"
#include "io/hdf5/header_check.hpp"
#include "io/hdf5/values.hpp"

namespace ondavex {

class stored_value_decoder {
public:
    explicit stored_value_decoder(hdf5_file_bytes& file) : file_(file) {}

    // The single value of `attribute` when it is a standard integer (at
    // most 64 bits), an IEEE single or double, or a fixed- or
    // variable-length string; nullopt for anything else. A value that lies
    // outside its heap is file_damage; an unsigned 64-bit value beyond
    // int64 is std::invalid_argument, as read_attribute_value reports it.
    std::optional<attribute_value> decode(const stored_attribute& attribute);

private:
    struct heap_object {
        std::uint64_t offset = 0, size = 0;
    };
    struct collection {
        std::vector<unsigned char> bytes;
        std::map<std::uint64_t, heap_object> objects;  // by heap index
    };

    std::string heap_string(const unsigned char* id);
    const collection& load_collection(std::uint64_t address);

    hdf5_file_bytes& file_;
    std::map<std::uint64_t, collection> collections_;  // global heap collections by address
};

}  // namespace ondavex
