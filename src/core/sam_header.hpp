// sam_header: metadata of one SAM acquisition (Python: SAMHeader).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ondavex {

// Alternatives in index order: integer, double, bool, string.
using extra_value = std::variant<std::int64_t, double, bool, std::string>;
// Keys ordered byte-wise (std::string compares like memcmp).
using extra_map = std::map<std::string, extra_value>;

struct sam_header {
    std::int64_t scanspline = 0;  // grid columns
    std::int64_t nlines = 0;      // grid rows
    std::int64_t scanlen = 0;     // samples per A-scan
    double samplerate = 0.0;      // MHz
    std::int64_t tzero = 0;       // ns
    double resolution = 0.0;      // um per pixel
    bool interpolated = false;
    bool quality = true;
    std::string mode;
    std::string transducer_in;
    std::string transducer_through;
    std::string cellid;
    std::int64_t downsample_factor = 1;
    extra_map extra;

    // Time axis in ns for samples [start, end); end < start means scanlen.
    std::vector<double> time(std::int64_t start = 0, std::int64_t end = -1) const;

    // Stable hash, independent of Python's hash randomisation.
    std::uint64_t hash() const;

    bool operator==(const sam_header& other) const;
    bool operator!=(const sam_header& other) const { return !(*this == other); }
};

// Calls visit(text, what) for every text of the header: the four string
// fields ("field 'mode'", ...), then each extra key ("extra key") and each
// string extra value ("extra value 'KEY'"), naming it for messages.
template <class Visit>
void for_each_header_text(const sam_header& h, Visit&& visit) {
    visit(h.mode, "field 'mode'");
    visit(h.transducer_in, "field 'transducer_in'");
    visit(h.transducer_through, "field 'transducer_through'");
    visit(h.cellid, "field 'cellid'");
    for (const auto& [key, value] : h.extra) {
        visit(key, "extra key");
        if (const auto* text = std::get_if<std::string>(&value)) visit(*text, "extra value '" + key + "'");
    }
}

// A header's downsample_factor is set only to 1 or more: the factor divides
// the original sample rate. std::invalid_argument otherwise.
void require_valid_downsample_factor(std::int64_t factor);

// MurmurHash64A of bytes with the given seed (the header hash's string rule).
std::uint64_t murmur_hash64a(const void* bytes, std::size_t len, std::uint64_t seed);

}  // namespace ondavex
