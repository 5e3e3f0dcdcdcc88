#include "io/hdf5/header_check.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>

#include "io/hdf5/file_damage.hpp"
#include <utility>
#include <vector>

#include "io/hdf5/file_bytes.hpp"

#include <sys/stat.h>

// HDF5's checksum of its version 2 metadata (Jenkins' lookup3): exported by
// the library, though not declared in its public headers.
extern "C" std::uint32_t H5_checksum_metadata(const void* data, std::size_t length, std::uint32_t initial);

namespace ondavex {

namespace {

constexpr unsigned link_info_message = 0x0002;
constexpr unsigned datatype_message = 0x0003;
constexpr unsigned external_files_message = 0x0007;
constexpr unsigned link_message = 0x0006;
constexpr unsigned layout_message = 0x0008;
constexpr unsigned symbol_table_message = 0x0011;
constexpr unsigned attribute_message = 0x000C;
constexpr unsigned attribute_info_message = 0x0015;
constexpr unsigned continuation_message = 0x0010;
constexpr unsigned pipeline_message = 0x000B;
constexpr unsigned max_filters = 32;
constexpr std::size_t max_header_chunks = 4096;  // continuation loops end here
constexpr int max_type_depth = 32;
constexpr unsigned shared_message_flag = 0x02;

std::uint64_t align8(std::uint64_t n) { return (n + 7) / 8 * 8; }

// Whether a block of version 2 metadata ends in the checksum of the rest.
// HDF5 1.10 checks it when it loads the block, but loses the memory of an
// object header whose checksum fails; the function is HDF5's own.
bool checksum_matches(const std::vector<unsigned char>& block) {
    if (block.size() < 4) return false;
    const std::size_t covered = block.size() - 4;
    return H5_checksum_metadata(block.data(), covered, 0) == decode_le(block.data() + covered, 4);
}

class header_walker {
public:
    header_walker(hdf5_file_bytes& file, std::string object, attribute_listing* listing = nullptr)
        : file_(file), object_(std::move(object)), listing_(listing) {}

    void walk(std::uint64_t address) {
        std::vector<unsigned char> prefix;
        if (!file_.read(address, 4, prefix)) damaged();
        if (std::memcmp(prefix.data(), "OHDR", 4) == 0)
            walk_v2(address);
        else if (prefix[0] == 1)
            walk_v1(address);
        else
            damaged();
        while (!pending_.empty()) {
            const auto [chunk_address, length] = pending_.back();
            pending_.pop_back();
            std::vector<unsigned char> chunk;
            if (!file_.read(chunk_address, length, chunk)) damaged();
            if (version_ == 1) {
                messages_v1(chunk.data(), chunk.size());
            } else {
                if (chunk.size() < 8 || std::memcmp(chunk.data(), "OCHK", 4) != 0 || !checksum_matches(chunk))
                    damaged();
                messages_v2(chunk.data() + 4, chunk.size() - 8);  // signature and checksum
            }
        }
    }

    // What HDF5 1.10 checks of a dataset's header only after it decoded the
    // filters (which it then loses on failure): a layout message, and a
    // chunk of less than 4 GiB.
    void require_dataset() const {
        if (!has_layout_) damaged();
        if (chunk_dims_.empty()) return;
        // The last chunk dimension stands for the element, whose size HDF5
        // takes from the datatype.
        std::uint64_t bytes = element_size_ != 0 ? element_size_ : chunk_dims_.back();
        for (std::size_t i = 0; i + 1 < chunk_dims_.size(); ++i)
            if (__builtin_mul_overflow(bytes, chunk_dims_[i], &bytes)) damaged_layout();
        if (bytes > 0xffffffffull) damaged_layout();
    }

private:
    [[noreturn]] void damaged() const { throw file_damage("damaged object header of " + object_); }
    [[noreturn]] void damaged_layout() const { throw file_damage("damaged layout of dataset " + object_); }
    [[noreturn]] void damaged_heap() const { throw file_damage("damaged local heap of group " + object_); }

    // An old-style group: B-tree and local heap of its link names. HDF5 1.10
    // dereferences an undefined heap address, allocates whatever size the
    // heap declares and follows the heap's free list without bound, so the
    // heap must lie inside the file and its free list must end.
    void symbol_table(const unsigned char* body, std::size_t length) {
        const std::size_t a = file_.address_bytes(), l = file_.length_bytes();
        if (length < 2 * a) damaged();
        const std::uint64_t tree = decode_le(body, a), heap = decode_le(body + a, a);
        if (!file_.contains(tree, 1)) damaged();
        std::vector<unsigned char> prefix;
        const std::uint64_t prefix_size = 8 + 2 * l + a;
        if (!file_.contains(heap, prefix_size) || !file_.read(heap, prefix_size, prefix) ||
            std::memcmp(prefix.data(), "HEAP", 4) != 0 || prefix[4] != 0)
            damaged_heap();
        const std::uint64_t data_size = decode_le(prefix.data() + 8, l);
        const std::uint64_t data_address = decode_le(prefix.data() + 8 + 2 * l, a);
        if (data_size > 0 && !file_.contains(data_address, data_size)) damaged_heap();
        free_list(decode_le(prefix.data() + 8 + l, l), data_address, data_size);
    }

    // Each free block starts with the offset of the next (1 ends the list)
    // and its own size. Blocks do not overlap and hold both fields, so a list
    // longer than the heap has room for is a loop.
    void free_list(std::uint64_t block, std::uint64_t data_address, std::uint64_t data_size) {
        constexpr std::uint64_t end_of_list = 1;
        if (block == end_of_list) return;
        const std::size_t l = file_.length_bytes();
        std::vector<unsigned char> data;
        if (!file_.read(data_address, data_size, data)) damaged_heap();
        for (std::uint64_t seen = 0; block != end_of_list; ++seen) {
            if (seen >= data_size / (2 * l) || block > data_size || data_size - block < 2 * l) damaged_heap();
            const std::uint64_t size = decode_le(data.data() + block + l, l);
            if (size > data_size - block) damaged_heap();
            block = decode_le(data.data() + block, l);
        }
    }

    // A new-style group keeps its links in its object header (link
    // messages, checked below) or, with many links, in a fractal heap that
    // these formats never need.
    void link_info(const unsigned char* body, std::size_t length) {
        const std::size_t a = file_.address_bytes();
        if (length < 2) damaged();
        const std::size_t at = 2 + ((body[1] & 0x01) ? 8 : 0);
        if (length < at + a) damaged();
        if (decode_le(body + at, a) != UINT64_MAX) throw file_damage("damaged link storage of group " + object_);
    }

    // No external (or other user-defined) links: HDF5 1.10 decodes them
    // without checking them (an empty value crashes it), and these formats
    // never lead into other files.
    void link(const unsigned char* body, std::size_t length) {
        if (length < 2 || body[0] != 1) damaged();
        const unsigned flags = body[1];
        std::size_t at = 2;
        unsigned link_type = 0;
        if (flags & 0x08) {
            if (length < at + 1) damaged();
            link_type = body[at++];
        }
        if (flags & 0x04) at += 8;  // creation order
        if (flags & 0x10) at += 1;  // character set
        const std::size_t width = std::size_t{1} << (flags & 0x03);
        if (length < at + width) damaged();
        const std::uint64_t name_length = decode_le(body + at, width);
        at += width;
        if (name_length == 0 || name_length > length - at) damaged();
        if (link_type >= 64)
            throw file_damage("damaged link /" + std::string(reinterpret_cast<const char*>(body + at), name_length));
    }

    // Version 1: 16-byte prefix (the chunk length at byte 8), then messages.
    void walk_v1(std::uint64_t address) {
        version_ = 1;
        std::vector<unsigned char> prefix;
        if (!file_.read(address, 16, prefix)) damaged();
        continue_at(address + 16, decode_le(prefix.data() + 8, 4));
    }

    // Version 2: signature, version, flags, optional fields, chunk length.
    void walk_v2(std::uint64_t address) {
        version_ = 2;
        std::vector<unsigned char> head;
        if (!file_.read(address, 6, head) || head[4] != 2) damaged();
        const unsigned flags = head[5];
        std::uint64_t at = 6;
        if (flags & 0x20) at += 16;  // times
        if (flags & 0x10) at += 4;   // attribute storage phase change
        track_order_ = (flags & 0x04) != 0;
        const std::size_t size_width = std::size_t{1} << (flags & 0x03);
        std::vector<unsigned char> size_field;
        if (!file_.read(address + at, size_width, size_field)) damaged();
        // The prefix and the first chunk are covered by the checksum after them.
        const std::uint64_t data_at = at + size_width, data_size = decode_le(size_field.data(), size_width);
        std::vector<unsigned char> whole;
        if (data_size > UINT64_MAX - data_at - 4 || !file_.read(address, data_at + data_size + 4, whole) ||
            !checksum_matches(whole))
            damaged();
        messages_v2(whole.data() + data_at, static_cast<std::size_t>(data_size));
    }

    void continue_at(std::uint64_t address, std::uint64_t length) {
        if (!visited_.insert(address).second || visited_.size() > max_header_chunks) damaged();
        pending_.emplace_back(address, length);
    }

    void messages_v1(const unsigned char* p, std::size_t size) {
        std::size_t at = 0;
        while (size - at >= 8) {
            const unsigned type = static_cast<unsigned>(decode_le(p + at, 2));
            const std::size_t length = static_cast<std::size_t>(decode_le(p + at + 2, 2));
            const unsigned flags = p[at + 4];
            at += 8;
            if (length > size - at) damaged();
            message(type, flags, p + at, length);
            at += length;
        }
    }

    void messages_v2(const unsigned char* p, std::size_t size) {
        const std::size_t header = track_order_ ? 6 : 4;
        std::size_t at = 0;
        while (size - at >= header) {
            const unsigned type = p[at];
            const std::size_t length = static_cast<std::size_t>(decode_le(p + at + 1, 2));
            const unsigned flags = p[at + 3];
            at += header;
            if (length > size - at) damaged();
            message(type, flags, p + at, length);
            at += length;
        }
    }

    void message(unsigned type, unsigned flags, const unsigned char* body, std::size_t length) {
        if (type == external_files_message) {
            damaged_layout();  // raw data in other files: never part of these formats
        } else if (type == symbol_table_message) {
            symbol_table(body, length);
        } else if (type == link_info_message) {
            link_info(body, length);
        } else if (type == link_message) {
            link(body, length);
        } else if (type == datatype_message) {
            if (!(flags & shared_message_flag)) {
                datatype(body, length, 0);
                element_size_ = decode_le(body + 4, 4);
            }
        } else if (type == pipeline_message) {
            pipeline(body, length);
        } else if (type == continuation_message) {
            const std::size_t a = file_.address_bytes(), l = file_.length_bytes();
            if (length < a + l) damaged();
            continue_at(decode_le(body, a), decode_le(body + a, l));
        } else if (type == attribute_message) {
            if (flags & shared_message_flag) unlisted();  // the message sits in a shared table
            else attribute(body, length);
        } else if (type == attribute_info_message) {
            attribute_info(body, length);
        } else if (type == layout_message) {
            layout(body, length);
        }
    }

    // Walks a datatype description (nested types included) and returns its
    // encoded length: every field HDF5 1.10 will decode must lie inside
    // `size` bytes, including the member values of an enum.
    std::uint64_t datatype(const unsigned char* t, std::uint64_t size, int depth) const {
        if (depth > max_type_depth || size < 8) damaged();
        const unsigned type_class = t[0] & 0x0f, version = t[0] >> 4;
        const std::uint64_t bits = decode_le(t + 1, 3), element_size = decode_le(t + 4, 4);
        if (version < 1 || version > 4) damaged();
        std::uint64_t at = 8;
        const auto need = [&](std::uint64_t n) {
            if (n > size - at) damaged();
        };
        // A member or enum name: NUL-terminated, padded to 8 bytes before version 3.
        const auto name = [&] {
            const void* end = std::memchr(t + at, 0, static_cast<std::size_t>(size - at));
            if (!end) damaged();
            const std::uint64_t length = static_cast<const unsigned char*>(end) - (t + at) + 1;
            at += version < 3 ? align8(length) : length;
            if (at > size) damaged();
        };
        switch (type_class) {
            case 0:  // integer
            case 4:  // bitfield
                need(4), at += 4;
                break;
            case 1:  // float
                need(12), at += 12;
                break;
            case 2:  // time
                need(2), at += 2;
                break;
            case 3:  // string
            case 7:  // reference
                break;
            case 5:  // opaque: the tag, its length in the class bits
                need(bits & 0xff), at += bits & 0xff;
                break;
            case 6: {  // compound
                const std::uint64_t members = bits & 0xffff;
                std::size_t offset_width = 4;
                if (version >= 3) {
                    offset_width = 1;
                    while (offset_width < 8 && (element_size >> (8 * offset_width)) != 0) ++offset_width;
                }
                for (std::uint64_t m = 0; m < members; ++m) {
                    name();
                    need(offset_width), at += offset_width;
                    if (version == 1) need(28), at += 28;  // dimension information
                    at += datatype(t + at, size - at, depth + 1);
                }
                break;
            }
            case 8: {  // enum: base type, names, then one base-sized value each
                const std::uint64_t members = bits & 0xffff;
                if (size - at < 8) damaged();
                const std::uint64_t base_size = decode_le(t + at + 4, 4);
                at += datatype(t + at, size - at, depth + 1);
                for (std::uint64_t m = 0; m < members; ++m) name();
                std::uint64_t values = 0;
                if (__builtin_mul_overflow(members, base_size, &values)) damaged();
                need(values), at += values;
                break;
            }
            case 9:  // variable length: the base type
                at += datatype(t + at, size - at, depth + 1);
                break;
            case 10: {  // array: rank, dimensions (and permutations in version 2), base type
                need(1);
                const std::uint64_t rank = t[at];
                at += version == 2 ? 4 : 1;
                const std::uint64_t dims = rank * (version == 2 ? 8 : 4);
                need(dims), at += dims;
                at += datatype(t + at, size - at, depth + 1);
                break;
            }
            default:
                damaged();
        }
        if (at > size) damaged();
        return at;
    }

    // Number of elements a dataspace message describes; false when shared
    // or not understood (then HDF5 decides).
    bool dataspace_points(const unsigned char* ds, std::size_t size, std::uint64_t& points) const {
        if (size < 4) damaged();
        const unsigned version = ds[0], rank = ds[1];
        std::size_t at = 0;
        if (version == 1) {
            at = 8;
        } else if (version == 2) {
            at = 4;
            if (ds[3] == 2) {  // null dataspace
                points = 0;
                return true;
            }
        } else {
            return false;
        }
        if (rank > 32 || rank * file_.length_bytes() > size - std::min(size, at)) damaged();
        points = 1;
        for (unsigned i = 0; i < rank; ++i)
            if (__builtin_mul_overflow(points, decode_le(ds + at + i * file_.length_bytes(), file_.length_bytes()),
                                       &points))
                damaged();
        return true;
    }

    // An attribute's value must lie inside its message: HDF5 1.10 copies
    // (points x type size) bytes from it without checking.
    void attribute(const unsigned char* body, std::size_t length) {
        if (length < 8) damaged();
        const unsigned version = body[0], flags = body[1];
        if (version < 1 || version > 3) damaged();
        const std::uint64_t name_size = decode_le(body + 2, 2), type_size = decode_le(body + 4, 2),
                            space_size = decode_le(body + 6, 2);
        const auto padded = [&](std::uint64_t n) { return version == 1 ? align8(n) : n; };
        std::uint64_t at = version == 3 ? 9 : 8;
        at += padded(name_size);
        const std::uint64_t type_at = at;
        at += padded(type_size);
        const std::uint64_t space_at = at;
        at += padded(space_size);
        if (at > length || type_at + type_size > length || space_at + space_size > length) damaged();
        const bool shared_type = version >= 2 && (flags & 0x01), shared_space = version >= 2 && (flags & 0x02);
        if (!shared_type) datatype(body + type_at, type_size, 0);
        if (shared_type || shared_space) return unlisted();
        const std::uint64_t element_size = decode_le(body + type_at + 4, 4);
        std::uint64_t points = 0, bytes = 0;
        if (!dataspace_points(body + space_at, static_cast<std::size_t>(space_size), points)) return unlisted();
        if (__builtin_mul_overflow(points, element_size, &bytes) || bytes > length - at) damaged();
        if (!listing_) return;
        const auto* name = reinterpret_cast<const char*>(body + (version == 3 ? 9 : 8));
        listing_->attributes.push_back(
            {std::string(name, strnlen(name, static_cast<std::size_t>(name_size))),
             std::vector<unsigned char>(body + type_at, body + type_at + type_size),
             std::vector<unsigned char>(body + at, body + at + bytes), points});
    }

    // Attributes kept outside the object header (dense storage, a shared
    // message table) can only be listed by HDF5.
    void unlisted() {
        if (listing_) listing_->complete = false;
    }

    void attribute_info(const unsigned char* body, std::size_t length) {
        const std::size_t a = file_.address_bytes();
        if (length < 2) damaged();
        const std::size_t at = 2 + ((body[1] & 0x01) ? 2 : 0);
        if (length < at + a) damaged();
        if (decode_le(body + at, a) != UINT64_MAX) unlisted();  // a fractal heap holds them
    }

    // Chunk dimensions of a chunked layout must be non-zero.
    // A filter pipeline as HDF5 1.10 decodes it, which it does without
    // bounds and loses on failure: every filter's fields inside the message,
    // its name NUL-terminated within its length.
    void pipeline(const unsigned char* body, std::size_t length) {
        if (length < 2) damaged();
        const unsigned version = body[0], filters = body[1];
        if (version < 1 || version > 2 || filters > max_filters) damaged();
        std::size_t at = version == 1 ? 8 : 2;
        const auto need = [&](std::size_t n) {
            if (n > length - at) damaged();
        };
        for (unsigned f = 0; f < filters; ++f) {
            need(2);
            const std::uint64_t id = decode_le(body + at, 2);
            at += 2;
            std::size_t name_length = 0;
            if (version == 1 || id >= 256) {
                need(2);
                name_length = static_cast<std::size_t>(decode_le(body + at, 2));
                at += 2;
                if (version == 1 && name_length % 8 != 0) damaged();
            }
            need(4);
            const std::size_t values = static_cast<std::size_t>(decode_le(body + at + 2, 2));
            at += 4;
            if (name_length > 0) {
                need(name_length);
                if (!std::memchr(body + at, 0, name_length)) damaged();
                at += name_length;
            }
            const std::size_t value_bytes = 4 * (values + (version == 1 && values % 2 != 0 ? 1 : 0));
            need(value_bytes);
            at += value_bytes;
        }
    }

    void layout(const unsigned char* body, std::size_t length) {
        if (length < 2) damaged();
        has_layout_ = true;
        const unsigned version = body[0];
        if (version == 3 || version == 4) {
            if (body[1] >= 3) damaged_layout();  // virtual (data from other datasets or files), or unknown
            if (body[1] != 2) return;  // not chunked
            if (version == 3) {
                if (length < 3) damaged();
                const unsigned rank = body[2];
                const std::size_t at = 3 + file_.address_bytes();
                if (rank == 0 || at + 4 * std::size_t{rank} > length) damaged();
                chunk_dimensions(body + at, rank, 4);
            } else {
                if (length < 5) damaged();
                const unsigned rank = body[3], width = body[4];
                if (rank == 0 || width == 0 || width > 8 || 5 + std::size_t{rank} * width > length) damaged();
                chunk_dimensions(body + 5, rank, width);
            }
        } else if (version == 1 || version == 2) {
            if (length < 8) damaged();
            const unsigned rank = body[1], layout_class = body[2];
            if (layout_class > 2) damaged_layout();
            if (layout_class != 2) return;
            const std::size_t at = 8 + file_.address_bytes();
            if (rank == 0 || at + 4 * std::size_t{rank} > length) damaged();
            chunk_dimensions(body + at, rank, 4);
        } else {
            // HDF5 refuses it too, but only after it decoded the filters,
            // which 1.10 then loses.
            damaged_layout();
        }
    }

    // A chunked layout's dimensions, none of them zero (1.10 divides by them).
    void chunk_dimensions(const unsigned char* p, unsigned rank, std::size_t width) {
        chunk_dims_.assign(rank, 0);
        for (unsigned i = 0; i < rank; ++i)
            if ((chunk_dims_[i] = decode_le(p + i * width, width)) == 0) damaged();
    }

    hdf5_file_bytes& file_;
    std::string object_;
    attribute_listing* listing_ = nullptr;
    bool has_layout_ = false;
    std::uint64_t element_size_ = 0;
    std::vector<std::uint64_t> chunk_dims_;
    int version_ = 1;
    bool track_order_ = false;
    std::set<std::uint64_t> visited_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pending_;
};

}  // namespace

namespace {

// The root group's object header address and the file's layout, from the
// superblock (versions 0 to 3), which HDF5 looks for at 0, 512, 1024, ...
struct superblock {
    std::uint64_t base = 0, root = 0;
    std::size_t address_bytes = 0, length_bytes = 0;
};

// Whether the file holds HDF5's signature at all; a superblock this walk
// does not know is still left for HDF5 to judge.
struct superblock_search {
    bool signature = false;
    std::optional<superblock> found;
};

superblock_search read_superblock(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {true, std::nullopt};  // HDF5 reports why it cannot open it
    file.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(file.tellg());
    static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    unsigned char head[128];
    for (std::uint64_t at = 0; at < size; at = at == 0 ? 512 : 2 * at) {
        const std::uint64_t length = std::min<std::uint64_t>(sizeof head, size - at);
        file.clear();
        file.seekg(static_cast<std::streamoff>(at));
        if (length < 16 || !file.read(reinterpret_cast<char*>(head), static_cast<std::streamsize>(length)))
            return {};
        if (std::memcmp(head, signature, 8) != 0) continue;
        superblock found;
        found.base = at;
        const unsigned version = head[8];
        std::size_t root_at = 0;
        if (version <= 1) {
            found.address_bytes = head[13];
            found.length_bytes = head[14];
            // Fixed fields, four addresses, then the root's symbol table entry.
            root_at = (version == 0 ? 24 : 28) + 5 * std::size_t{found.address_bytes};
        } else if (version <= 3) {
            found.address_bytes = head[9];
            found.length_bytes = head[10];
            root_at = 12 + 3 * std::size_t{found.address_bytes};
        } else {
            return {true, std::nullopt};
        }
        const auto valid = [](std::size_t n) { return n == 2 || n == 4 || n == 8; };
        if (!valid(found.address_bytes) || !valid(found.length_bytes) || root_at + found.address_bytes > length)
            return {true, std::nullopt};
        found.root = decode_le(head + root_at, found.address_bytes);
        return {true, found};
    }
    return {};
}

// A FIFO or device would block the reads below (or HDF5's) for ever, and a
// folder has nothing to read; a missing file is left for HDF5 to report.
void require_regular_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) throw file_damage("not a regular file");
}

}  // namespace

H5::H5File open_checked_file(const std::string& path) {
    require_regular_file(path);
    const superblock_search search = read_superblock(path);
    if (!search.signature) throw file_damage("not an HDF5 file");
    if (const std::optional<superblock>& sb = search.found) {
        hdf5_file_bytes bytes(path, sb->base, sb->address_bytes, sb->length_bytes);
        header_walker(bytes, "/").walk(sb->root);
    }
    return H5::H5File(path, H5F_ACC_RDONLY);
}

void check_root_group(const H5::H5File& file) {
    H5O_info_t info{};
    if (H5Oget_info2(file.getId(), &info, H5O_INFO_BASIC) < 0)
        throw H5::FileIException("H5Oget_info2", "cannot read the root group");
    hdf5_file_bytes bytes(file.getId());
    header_walker(bytes, "/").walk(info.addr);
}

namespace {

// The address comes from the link, so that HDF5 loads nothing of the object
// before the walk: it allocates whatever size a header declares. The
// objects of these formats are always hard links; external ones in the
// file's root were refused with the root group.
void walk_object_header(const H5::Group& location, const std::string& name, bool dataset,
                        attribute_listing* listing = nullptr) {
    H5L_info_t link{};
    if (H5Lget_info(location.getId(), name.c_str(), &link, H5P_DEFAULT) < 0)
        throw H5::GroupIException("H5Lget_info", "cannot find object " + name);
    if (link.type != H5L_TYPE_HARD) throw file_damage("damaged link /" + name);
    hdf5_file_bytes file(location.getId());
    header_walker walker(file, "/" + name, listing);
    walker.walk(link.u.address);
    if (dataset) walker.require_dataset();
}

}  // namespace

void check_object_header(const H5::Group& location, const std::string& name) {
    walk_object_header(location, name, false);
}

H5::Group open_checked_group(const H5::Group& location, const std::string& name) {
    check_object_header(location, name);
    return location.openGroup(name);
}

H5::Group open_checked_group(const H5::Group& location, const std::string& name, attribute_listing& listing) {
    listing = attribute_listing();
    walk_object_header(location, name, false, &listing);
    return location.openGroup(name);
}

H5::DataSet open_checked_dataset(const H5::Group& location, const std::string& name) {
    walk_object_header(location, name, true);
    // The header's structure passed the walk: what HDF5 still refuses are
    // its messages (layout, filters, type, dataspace).
    try {
        return location.openDataSet(name);
    } catch (const H5::Exception&) {
        throw file_damage("damaged object header of /" + name);
    }
}

}  // namespace ondavex
