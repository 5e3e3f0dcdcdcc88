/*
 * Decodes single attribute values straight from the datatype and value bytes of an object header
 * message, and follows variable-length strings into the file's global heap. decode reads the class
 * nibble and encoding fields of the stored datatype, returning nullopt for any encoding it does
 * not handle so HDF5 can read it instead. heap_string takes a heap ID from the value bytes and
 * finds its collection through load_collection. load_collection parses each collection once and
 * caches it by address for as long as the decoder lives.
 */
#include "io/hdf5/stored_values.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "io/hdf5/file_damage.hpp"

namespace ondavex {

namespace {

// HDF5 datatype class numbers, as stored in the low four bits of the first datatype byte.
constexpr unsigned integer_class = 0, float_class = 1, string_class = 3, vlen_class = 9;

// n must be at most 8; bytes 01 02 give 0x0102 = 258.
std::uint64_t decode_be(const unsigned char* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value << 8 | p[i];
    return value;
}

std::uint64_t decode_ordered(const unsigned char* p, std::size_t n, bool big_endian) {
    return big_endian ? decode_be(p, n) : decode_le(p, n);
}

// IEEE single and double in the encoding HDF5 gives them: sign bit
// highest, implied leading mantissa bit, standard exponent bias.
bool is_ieee(const std::vector<unsigned char>& t, std::uint64_t size) {
    // Padding bits 1 to 3 must be zero and the mantissa normalization (bits 4 and 5) must be 2,
    // the implied leading bit. Beyond the 8-byte header, 12 bytes of properties are needed.
    if (t.size() < 20 || (t[1] & 0x0e) != 0 || ((t[1] >> 4) & 0x03) != 2) return false;
    const std::uint64_t offset = decode_le(&t[8], 2), precision = decode_le(&t[10], 2);
    const unsigned exponent_at = t[12], exponent_bits = t[13], mantissa_at = t[14], mantissa_bits = t[15];
    const std::uint64_t bias = decode_le(&t[16], 4);
    // The whole size is significant and the sign is the top bit: for size 4, precision 32 and sign
    // position 31.
    if (offset != 0 || precision != 8 * size || mantissa_at != 0 || t[2] != 8 * size - 1) return false;
    if (size == 4) return exponent_at == 23 && exponent_bits == 8 && mantissa_bits == 23 && bias == 127;
    return size == 8 && exponent_at == 52 && exponent_bits == 11 && mantissa_bits == 52 && bias == 1023;
}

// Trailing zero bytes of a fixed-length value are dropped; inner zeros stay.
std::string trim_trailing_zeros(const unsigned char* p, std::size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
std::uint64_t align8(std::uint64_t n) { return (n + 7) / 8 * 8; }

[[noreturn]] void damaged_heap() { throw file_damage("damaged variable-length data"); }

}  // namespace

std::optional<attribute_value> stored_value_decoder::decode(const stored_attribute& a) {
    const std::vector<unsigned char>& t = a.type;
    // Only single-point values are decoded; the 8-byte datatype header holds the class, flags and
    // a 4-byte size.
    if (a.points != 1 || t.size() < 8) return std::nullopt;
    const unsigned type_class = t[0] & 0x0f;
    const std::uint64_t size = decode_le(&t[4], 4);
    const unsigned char* value = a.value.data();
    if (type_class == integer_class) {
        // Flag bit 0 is the byte order and bit 3 the sign. The padding bits must be zero, the bit
        // offset 0, and the precision the full size.
        const bool big_endian = t[1] & 0x01, is_signed = t[1] & 0x08;
        if (t.size() < 12 || (t[1] & 0x06) != 0 || decode_le(&t[8], 2) != 0 || decode_le(&t[10], 2) != 8 * size ||
            (size != 1 && size != 2 && size != 4 && size != 8) || a.value.size() < size)
            return std::nullopt;
        const std::uint64_t bits = decode_ordered(value, size, big_endian);
        if (!is_signed) {
            // An unsigned value beyond INT64_MAX fails here, as read_attribute_value reports it.
            if (bits > static_cast<std::uint64_t>(INT64_MAX))
                throw std::invalid_argument("header attribute '" + a.name + "' does not fit a 64-bit integer");
            return static_cast<std::int64_t>(bits);
        }
        // Sign extension: size 2 with bits 0xFFFE shifts by 48, and the arithmetic shift back
        // gives -2.
        const unsigned shift = static_cast<unsigned>(64 - 8 * size);
        return static_cast<std::int64_t>(bits << shift) >> shift;  // sign-extended
    }
    if (type_class == float_class) {
        // Flag bit 6 (VAX byte order) is refused; otherwise bit 0 picks little or big endian.
        if ((t[1] & 0x40) != 0 || !is_ieee(t, size) || a.value.size() < size) return std::nullopt;
        const std::uint64_t bits = decode_ordered(value, size, t[1] & 0x01);
        if (size == 8) {
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        // A single keeps its low 32 bits, reinterpreted and then widened to double.
        const auto narrow = static_cast<std::uint32_t>(bits);
        float f;
        std::memcpy(&f, &narrow, 4);
        return static_cast<double>(f);
    }
    if (type_class == string_class) {
        // The whole declared size is taken and its trailing zeros trimmed.
        if (a.value.size() < size) return std::nullopt;
        return trim_trailing_zeros(value, size);
    }
    // The vlen type must be a string whose base type is one byte. The value holds a 4-byte length,
    // an address of address_bytes, and a 4-byte index.
    if (type_class == vlen_class && (t[1] & 0x0f) == 1) {  // a variable-length string
        // of one-byte characters (the base type follows the header)
        if (t.size() < 16 || decode_le(&t[12], 4) != 1 || a.value.size() < 8 + file_.address_bytes())
            return std::nullopt;
        return heap_string(value);
    }
    return std::nullopt;
}

// A variable-length string: its length, then the address of its global
// heap collection and its index there. Read as a C string, as HDF5 gives it.
std::string stored_value_decoder::heap_string(const unsigned char* id) {
    const std::uint64_t length = decode_le(id, 4);
    const std::uint64_t address = decode_le(id + 4, file_.address_bytes());
    const std::uint64_t index = decode_le(id + 4 + file_.address_bytes(), 4);
    // A null string is returned without any heap read.
    if (address == 0 || address == UINT64_MAX) return std::string();  // a null string
    const collection& heap = load_collection(address);
    const auto found = heap.objects.find(index);
    // A missing index, or an object shorter than the declared length, is damage.
    if (found == heap.objects.end() || found->second.size < length) damaged_heap();
    const char* text = reinterpret_cast<const char*>(heap.bytes.data() + found->second.offset);
    // strnlen stops at the first zero within the length, so an embedded zero ends the string.
    return std::string(text, strnlen(text, static_cast<std::size_t>(length)));
}

// "GCOL", version 1, the collection's size, then objects: index, reference
// count, reserved, size, data padded to 8 bytes. Index 0 is the free space.
const stored_value_decoder::collection& stored_value_decoder::load_collection(std::uint64_t address) {
    // Returned references stay valid across later loads, since std::map nodes do not move on
    // insertion.
    const auto cached = collections_.find(address);
    if (cached != collections_.end()) return cached->second;
    const std::size_t l = file_.length_bytes();
    std::vector<unsigned char> head;
    // The head is the signature, version and reserved bytes (8 in all), then the collection size
    // in length_bytes.
    if (!file_.read(address, 8 + l, head) || std::memcmp(head.data(), "GCOL", 4) != 0 || head[4] != 1)
        damaged_heap();
    collection heap;
    const std::uint64_t size = decode_le(head.data() + 8, l);
    // The size must cover at least the head before the whole collection is read.
    if (size < 8 + l || !file_.read(address, size, heap.bytes)) damaged_heap();
    // The walk goes on while another object header (8 + l bytes) fits, so `at` never passes
    // `size`.
    for (std::uint64_t at = 8 + l; size - at >= 8 + l;) {
        const std::uint64_t index = decode_le(&heap.bytes[at], 2);
        const std::uint64_t object_size = decode_le(&heap.bytes[at + 8], l);
        // Index 0 marks the free space, which ends the objects.
        if (index == 0) break;
        const std::uint64_t data_at = at + 8 + l;
        // The loop condition keeps size - data_at from wrapping; data past the collection is
        // damage.
        if (object_size > size - data_at) damaged_heap();
        heap.objects[index] = {data_at, object_size};
        // Advances by the padded size, clamped to what remains: 13 bytes of data move 16 further.
        at = data_at + std::min(align8(object_size), size - data_at);
    }
    return collections_.emplace(address, std::move(heap)).first->second;
}

}  // namespace ondavex
