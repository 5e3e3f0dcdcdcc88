/*
 * Implements hashing, equality and the time axis for sam_header, plus a byte-wise MurmurHash64A.
 * hash() feeds every field, then each extra entry, into one running seed through hash_combine. The
 * per-type hash_of rules send strings and non-zero doubles through murmur_hash64a with a fixed
 * seed, and take integers and bools as their own values. time() turns a sample range into
 * nanoseconds from tzero, with samplerate in MHz.
 */
#include "core/sam_header.hpp"

#include <cmath>
#include <stdexcept>

namespace ondavex {

namespace {

// Fixed seed shared by every string and double hash, so a hash does not vary from one run to the
// next.
constexpr std::uint64_t string_hash_seed = 0xc70f6907ull;

// seed ^= h + 0x9e3779b9 + (seed << 6) + (seed >> 2), wrapping.
void hash_combine(std::uint64_t& seed, std::uint64_t h) {
    // The shifts mix earlier inputs into later ones, so the result depends on the order of calls,
    // not only on the values.
    seed ^= h + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
}

std::uint64_t hash_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }
// A bool true and an integer 1 contribute the same value, because hash() does not add the variant
// index.
std::uint64_t hash_of(bool v) { return v ? 1 : 0; }
std::uint64_t hash_of(double v) {
    if (v == 0.0) return 0;  // 0.0 and -0.0 hash alike, as they compare equal
    return murmur_hash64a(&v, sizeof v, string_hash_seed);
}
std::uint64_t hash_of(const std::string& s) { return murmur_hash64a(s.data(), s.size(), string_hash_seed); }

}  // namespace

std::uint64_t murmur_hash64a(const void* bytes, std::size_t len, std::uint64_t seed) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr int r = 47;
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Folding the length in first makes inputs that differ only by trailing zero bytes hash apart.
    // An empty input still gets the final mixing.
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(len) * m);

    const std::size_t blocks = len / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        // Built byte by byte, so a block gives the same value on little- and big-endian hosts.
        for (int b = 7; b >= 0; --b) k = (k << 8) | p[i * 8 + b];  // little-endian load
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = p + blocks * 8;
    const std::size_t rest = len & 7;
    if (rest != 0) {
        // Handles a tail of 1 to 7 bytes, with byte b placed at bit 8*b. For example, 11 bytes
        // leave 3, placed at bits 0, 8 and 16.
        for (std::size_t b = rest; b-- > 0;) h ^= static_cast<std::uint64_t>(tail[b]) << (8 * b);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::vector<double> sam_header::time(std::int64_t start, std::int64_t end) const {
    if (end < start) end = scanlen;
    if (end <= start) return {};
    // Unsigned difference: start and end are not bounded by the caller.
    const std::uint64_t n = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
    const double first = static_cast<double>(start) / samplerate * 1000.0;
    const double t0 = static_cast<double>(tzero) + first;
    // A single sample returns here, which also keeps n - 1 below from being zero.
    if (n == 1) return {t0};
    const double last = static_cast<double>(end) / samplerate * 1000.0;
    // The axis runs from the time of start to the time of end over n points. For example, start 0,
    // end 4, samplerate 100 and tzero 10 give first 0, last 40 and step 40/3, so the values are
    // 10, 23.3, 36.7 and 50.
    const double step = (last - first) / static_cast<double>(n - 1);
    std::vector<double> t;
    if (n > t.max_size()) throw std::length_error("time: sample range too large");
    t.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) t[i] = std::fma(static_cast<double>(i), step, t0);
    return t;
}

std::uint64_t sam_header::hash() const {
    std::uint64_t seed = 0;
    hash_combine(seed, hash_of(scanspline));
    hash_combine(seed, hash_of(nlines));
    hash_combine(seed, hash_of(scanlen));
    hash_combine(seed, hash_of(samplerate));
    hash_combine(seed, hash_of(tzero));
    hash_combine(seed, hash_of(resolution));
    hash_combine(seed, hash_of(interpolated));
    hash_combine(seed, hash_of(quality));
    hash_combine(seed, hash_of(mode));
    hash_combine(seed, hash_of(transducer_in));
    hash_combine(seed, hash_of(transducer_through));
    hash_combine(seed, hash_of(cellid));
    hash_combine(seed, hash_of(downsample_factor));
    // extra is a std::map, so entries are hashed in key order, whatever order they were inserted
    // in.
    for (const auto& [key, value] : extra) {
        hash_combine(seed, hash_of(key));
        hash_combine(seed, std::visit([](const auto& v) { return hash_of(v); }, value));
    }
    return seed;
}

bool sam_header::operator==(const sam_header& other) const {
    // Doubles compare with IEEE rules (NaN != NaN, 0.0 == -0.0); variants
    // of different alternatives differ, so an int 1 is not a double 1.0.
    return scanspline == other.scanspline && nlines == other.nlines && scanlen == other.scanlen &&
           samplerate == other.samplerate && tzero == other.tzero && resolution == other.resolution &&
           interpolated == other.interpolated && quality == other.quality && mode == other.mode &&
           transducer_in == other.transducer_in && transducer_through == other.transducer_through &&
           cellid == other.cellid && downsample_factor == other.downsample_factor && extra == other.extra;
}

void require_valid_downsample_factor(std::int64_t factor) {
    if (factor < 1) throw std::invalid_argument("downsample_factor must be at least 1.");
}

}  // namespace ondavex
