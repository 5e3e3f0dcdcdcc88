/*
 * Registers test cases for sam_header hashing, equality and time axes, and for sam_labels
 * compaction, relabeling, merging and name lookup. Each registrar holds a lambda of check calls
 * against fixed literals, so a change to hashing, generated label names or time spacing shows up
 * as a failed check.
 */
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "check.hpp"
#include "core/errors.hpp"
#include "core/sam_header.hpp"
#include "core/sam_labels.hpp"

using namespace native_tests;
using namespace ondavex;

static registrar header_hash("header hash is stable", [] {
    check(sam_header().hash() == 605389704528336018ull, "default header hash");
    check(murmur_hash64a("abc", 3, 0xc70f6907ull) == 3663726644998027833ull, "string hash of abc");
    sam_header a, b;
    a.resolution = 0.0;
    b.resolution = -0.0;
    // Positive and negative zero must compare equal and hash alike, so the hash cannot depend on
    // the raw sign bit of resolution.
    check(a == b && a.hash() == b.hash(), "signed zeros are equal and hash alike");
    a.extra["k"] = std::int64_t{1};
    b.extra["k"] = 1.0;
    // extra values keep their type: an integer 1 and a double 1.0 under the same key make the
    // headers unequal.
    check(a != b, "int 1 and double 1.0 differ");
});

static registrar header_time("header time axis includes the end point", [] {
    sam_header h;
    h.scanlen = 4;
    h.samplerate = 2.0;
    h.tzero = 10;
    auto t = h.time();
    check(t.size() == 4 && t[0] == 10.0 && t[3] == 2010.0, "full axis");
    // The expected values fit scanlen − start points spread evenly from tzero +
    // start·1000/samplerate to tzero + scanlen·1000/samplerate. Here 1000/2 = 500, so start 1
    // gives 510, 1260 and 2010, and an end below start is replaced by scanlen.
    check(h.time(1, 0) == std::vector<double>{510.0, 1260.0, 2010.0}, "end before start means scanlen");
    check(h.time(3, 1) == std::vector<double>{1510.0}, "single point");
    check(h.time(5).empty(), "start past scanlen");
});

static registrar labels_ops("label compaction, relabel and merge", [] {
    sam_labels a({0, 2, 5, -1}, {"healthy", "a", "b"});
    // Value 2 keeps its name "b". Value 5 has no name and becomes "label5". The unused value 1 and
    // its name "a" drop out, the survivors are renumbered 1 and 2, and -1 stays -1.
    a.clean_labels();
    check(a.labels.to_vector() == std::vector<std::int8_t>{0, 1, 2, -1}, "compacted values");
    check(a.label_names == std::vector<std::string>{"healthy", "b", "label5"}, "compacted names");

    sam_labels r({0, 1, 2}, {"healthy", "a", "b"});
    // Folding "a" into "b" turns value 1 into 2, then compaction moves "b" down to value 1 and
    // drops "a".
    r.relabel({{label_key{std::string("a")}, label_key{std::string("b")}}});
    check(r.labels.to_vector() == std::vector<std::int8_t>{0, 1, 1}, "relabel a -> b values");
    check(r.label_names == std::vector<std::string>{"healthy", "b"}, "relabel a -> b names");
    check_throws<key_error>([&] { r.relabel({{label_key{std::string("zzz")}, label_key{std::int64_t{1}}}}); },
                            "Label name not found: zzz");

    sam_labels m1({0, 1}, {"healthy", "Tumor"});
    sam_labels m2({2, 0, -1}, {"healthy", "x", "tumor"});
    // m2's "tumor" matches m1's "Tumor" ignoring case, so its value 2 becomes 1; the unused "x" is
    // dropped, -1 is kept, and the names follow m1's spelling and order.
    auto m = m1.merge(m2);
    check(m.labels.to_vector() == std::vector<std::int8_t>{0, 1, 1, 0, -1}, "merged values");
    check(m.label_names == std::vector<std::string>{"healthy", "Tumor"}, "merged names");
    check_throws<std::invalid_argument>([&] { sam_labels::merge_labels({m1}); },
                                        "At least two SAMLabels instances are required to merge.");
    check_throws<std::out_of_range>([&] { m1.take({2}); }, "label index out of range");
});

static registrar labels_names("label name lookup", [] {
    sam_labels s({0, 3}, {"healthy", "a"});
    // Generated names resolve ignoring case, an inner space and trailing text after the number,
    // provided that value occurs in labels.
    check(s.name_to_value("LABEL3") == 3 && s.name_to_value("label 3") == 3 && s.name_to_value("label3x") == 3,
          "generated names resolve");
    // "label4" fails because 4 does not occur in labels, and "label259" also gives -1; the listed
    // name "a" matches "A" ignoring case.
    check(s.name_to_value("label4") == -1 && s.name_to_value("A") == 1 && s.name_to_value("label259") == -1,
          "unknown names give -1");
    // has_name accepts listed names and "UNLABELED", but not generated names such as "label3".
    check(!s.has_name("label3") && s.has_name("UNLABELED"), "has_name");
    check(s.label_name_val(3) == "label3" && s.label_name_val(-2) == "N/A", "label_name_val");
});
