/*
 * Keeps one int8 class value per signal, with -1 for unlabeled and 0 for healthy, and a names
 * vector holding the name of value i at index i. Lookups translate between values and names
 * case-insensitively; a value without a stored name falls back to a generated name label<N>.
 * Masks, binary, count and one-hot views are computed from the labels. clean_labels, relabel and
 * merge_labels all end in compact, which renumbers the values in use to 1, 2, ... in ascending
 * order behind healthy and rebuilds the names to match.
 */
#include "core/sam_labels.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace ondavex {

namespace {

constexpr const char* msg_empty_labels = "Labels array cannot be empty.";
constexpr const char* msg_index_out_of_range = "label index out of range";
constexpr const char* msg_too_many_names =
    "Too many label names: label values are int8, so at most 128 names (values 0..127) fit.";
// Largest int8 value. compact and merge_labels throw once a new value would pass it, so at most
// 127 non-healthy classes fit.
constexpr std::int64_t max_label_value = 127;

// Label names compare case-insensitively, byte by byte.
std::string folded(const std::string& name) { return lower_bytes(name); }

// Which of the 256 int8 values occur, indexed by value + 128.
std::array<bool, 256> present_values(const buffer<std::int8_t>& labels) {
    std::array<bool, 256> present{};
    // The offset of 128 maps -128..127 to slots 0..255; for example, -1 lands in slot 127 and 0 in
    // slot 128.
    for (std::int8_t v : labels) present[static_cast<std::size_t>(v + 128)] = true;
    return present;
}

// Distinct values other than -1, ascending.
std::vector<std::int8_t> distinct_labeled_values(const buffer<std::int8_t>& labels) {
    const auto present = present_values(labels);
    std::vector<std::int8_t> out;
    // Scanning values upward yields a sorted result. Only -1 is skipped, so values below -1 are
    // returned too.
    for (int v = -128; v <= 127; ++v)
        if (v != label_unlabeled && present[static_cast<std::size_t>(v + 128)]) out.push_back(static_cast<std::int8_t>(v));
    return out;
}

std::string generated_name(std::int64_t value) { return "label" + std::to_string(value); }

// Name a value carries into a compacted or merged set: its stored name when
// it has a slot, otherwise the generated one.
std::string carried_name(const std::vector<std::string>& names, std::int8_t value) {
    // Slot 0 and negative values never use stored names. With names {healthy, tumor}, value 1
    // gives tumor and value 3 gives label3.
    if (!names.empty() && value > 0 && static_cast<std::size_t>(value) < names.size()) return names[value];
    return generated_name(value);
}

// A value -> new value table over all 256 int8 values; identity by default.
struct value_table {
    std::array<std::int8_t, 256> to{};
    value_table() {
        // Every value starts mapped to itself, so only entries written through operator[] change
        // anything in remapped.
        for (int v = -128; v <= 127; ++v) to[static_cast<std::size_t>(v + 128)] = static_cast<std::int8_t>(v);
    }
    std::int8_t& operator[](std::int8_t v) { return to[static_cast<std::size_t>(v + 128)]; }
    std::int8_t operator()(std::int8_t v) const { return to[static_cast<std::size_t>(v + 128)]; }
};

buffer<std::int8_t> remapped(const buffer<std::int8_t>& labels, const value_table& table) {
    buffer<std::int8_t> out(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) out[i] = table(labels[i]);
    return out;
}

// The compacted form of (labels, names): values other than -1 renumbered
// 0, 1, 2, ... in ascending order with healthy kept at 0.
struct compacted {
    buffer<std::int8_t> labels;
    std::vector<std::string> names;
};

compacted compact(const buffer<std::int8_t>& labels, const std::vector<std::string>& names) {
    const auto values = distinct_labeled_values(labels);
    // If no value other than -1 is present, the labels come back unchanged and the names shrink to
    // healthy alone.
    if (values.empty()) return {labels, {label_name_healthy}};
    std::vector<std::string> new_names{label_name_healthy};
    value_table table;
    std::int64_t next = 1;
    // For example, values {-1, 0, 3, 7} renumber 3 to 1 and 7 to 2, and the names become healthy,
    // the name of 3, the name of 7. Slot 0 stays healthy even when no signal holds 0.
    for (std::int8_t v : values) {
        if (v == label_healthy) continue;  // maps to itself
        // Checked before the assignment, so 128 distinct non-healthy values throw instead of
        // wrapping into negative int8.
        if (next > max_label_value) throw std::invalid_argument(msg_too_many_names);
        table[v] = static_cast<std::int8_t>(next++);
        new_names.push_back(carried_name(names, v));
    }
    return {remapped(labels, table), std::move(new_names)};
}

std::int8_t checked_label_value(std::int64_t value) {
    // Range check before the narrowing cast, so a value such as 200 throws instead of being cast.
    if (value < -128 || value > max_label_value)
        throw std::invalid_argument("Label value out of int8 range (-128..127): " + std::to_string(value));
    return static_cast<std::int8_t>(value);
}

buffer<std::uint8_t> mask_where(const buffer<std::int8_t>& labels, bool (*test)(std::int8_t, std::int8_t),
                                std::int8_t arg) {
    buffer<std::uint8_t> out(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) out[i] = test(labels[i], arg) ? 1 : 0;
    return out;
}

bool equals(std::int8_t v, std::int8_t arg) { return v == arg; }
bool differs(std::int8_t v, std::int8_t arg) { return v != arg; }

}  // namespace

sam_labels::sam_labels(buffer<std::int8_t> values, std::vector<std::string> names)
    : labels(std::move(values)), label_names(std::move(names)) {
    if (labels.empty()) throw std::invalid_argument(msg_empty_labels);
    // The check is case-insensitive, so a first name such as Healthy is kept with its own
    // spelling. Any other first name triggers the warning and is overwritten.
    if (label_names.empty() || folded(label_names[0]) == label_name_healthy) return;
    std::printf("Warning: label_names provided but label 0 name is not '%s'. Changing first label name to '%s'.\n",
                label_name_healthy, label_name_healthy);
    std::fflush(stdout);
    label_names[0] = label_name_healthy;
}

sam_labels sam_labels::create_unlabeled(std::uint64_t num_signals) {
    return sam_labels(buffer<std::int8_t>(static_cast<std::size_t>(num_signals), label_unlabeled),
                      {label_name_healthy});
}

std::string sam_labels::label_name(std::uint64_t index) const {
    if (index >= labels.size()) throw std::out_of_range(msg_index_out_of_range);
    return label_name_val(labels[static_cast<std::size_t>(index)]);
}

std::string sam_labels::label_name_val(std::int8_t value) const {
    // -1 and 0 always get the reserved names, whatever label_names[0] holds. With names {healthy,
    // tumor}, 1 gives tumor, 2 gives label2 and -3 gives N/A.
    if (value == label_unlabeled) return label_name_unlabeled;
    if (value == label_healthy) return label_name_healthy;
    if (!label_names.empty() && value >= 1 && static_cast<std::size_t>(value) < label_names.size())
        return label_names[value];
    if (value < -1) return "N/A";
    return generated_name(value);
}

std::int8_t sam_labels::name_to_value(const std::string& name) const {
    if (name.empty()) return label_unlabeled;
    const std::string key = folded(name);
    // The reserved names are tested first, so they win over any stored name with the same
    // spelling.
    if (key == label_name_unlabeled) return label_unlabeled;
    if (key == label_name_healthy) return label_healthy;
    // The first stored name that matches case-insensitively decides the value, even if no signal
    // carries that value.
    for (std::size_t i = 0; i < label_names.size(); ++i) {
        if (folded(label_names[i]) != key) continue;
        // A name past index 127 has no label value.
        return i <= static_cast<std::size_t>(max_label_value) ? static_cast<std::int8_t>(i) : label_unlabeled;
    }
    // The prefix test runs on the folded key, so Label3 qualifies. The digits are read from the
    // original name, which has the same length as the key.
    if (key.compare(0, 5, "label") != 0) return label_unlabeled;
    // Generated names: "label<int>", parsed like strtol (leading blanks,
    // sign, trailing bytes ignored), for values present in the data.
    const char* digits = name.c_str() + 5;
    char* stop = nullptr;
    // Cleared so that ERANGE can only come from this strtol call.
    errno = 0;
    const long parsed = std::strtol(digits, &stop, 10);
    // For example, label 12abc parses as 12, while label0 and label200 fall outside 1..127 and
    // give -1.
    if (stop == digits || errno == ERANGE || parsed < 1 || parsed > max_label_value) return label_unlabeled;
    const auto value = static_cast<std::int8_t>(parsed);
    // A generated name resolves only when some signal holds that value.
    return std::find(labels.begin(), labels.end(), value) != labels.end() ? value : label_unlabeled;
}

bool sam_labels::has_name(const std::string& name) const {
    const std::string key = folded(name);
    // Reserved names count as known even when no signal carries them. Generated label<N> names are
    // not recognised here, unlike in name_to_value.
    if (key == label_name_healthy || key == label_name_unlabeled) return true;
    return std::any_of(label_names.begin(), label_names.end(),
                       [&](const std::string& n) { return folded(n) == key; });
}

bool sam_labels::is_labeled() const {
    return std::any_of(labels.begin(), labels.end(), [](std::int8_t v) { return v != label_unlabeled; });
}

std::int8_t sam_labels::max_label() const {
    // Guards the default-constructed empty set, where max_element would return end().
    if (labels.empty()) throw std::invalid_argument("max_label: the label set is empty.");
    return *std::max_element(labels.begin(), labels.end());
}

std::int64_t sam_labels::num_classes() const {
    const auto present = present_values(labels);
    // Slot 128 is value 0, so this counts the distinct values 0..127 and ignores every negative
    // one; for example, {-1, 0, 0, 4} gives 2.
    return std::count(present.begin() + 128, present.end(), true);
}

std::vector<std::int8_t> sam_labels::unique_labels() const { return distinct_labeled_values(labels); }

void sam_labels::verify_integrity() const {
    if (labels.empty()) throw std::invalid_argument("Labels array empty.");
    if (std::any_of(labels.begin(), labels.end(), [](std::int8_t v) { return v < label_unlabeled; }))
        throw std::invalid_argument("Labels array contains invalid values (less than -1).");
    if (label_names.empty()) return;
    // Runs after the negative check, so top is at least -1. A set holding only -1 needs no name
    // coverage.
    const std::int8_t top = max_label();
    if (top >= 0 && label_names.size() <= static_cast<std::size_t>(top))
        throw std::invalid_argument("Label names list does not cover all label indices.");
    // Exact byte comparison, unlike the case-folded check in the constructor, so a first name
    // Healthy kept by the constructor fails here.
    if (label_names[0] != label_name_healthy)
        throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
    // Each name is compared byte-wise with the ones before it, so Tumor and tumor are not
    // duplicates here, even though lookups fold case.
    for (std::size_t i = 1; i < label_names.size(); ++i)
        if (std::find(label_names.begin(), label_names.begin() + i, label_names[i]) != label_names.begin() + i)
            throw std::invalid_argument("Duplicate label name found: " + label_names[i]);
}

std::int8_t sam_labels::at(std::int64_t index) const {
    const auto n = static_cast<std::int64_t>(labels.size());
    // Negative indices count from the end, so -1 is the last signal and -n the first.
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw std::out_of_range(msg_index_out_of_range);
    return labels[static_cast<std::size_t>(index)];
}

buffer<std::uint8_t> sam_labels::healthy_mask() const { return mask_where(labels, equals, label_healthy); }
buffer<std::uint8_t> sam_labels::labeled_mask() const { return mask_where(labels, differs, label_unlabeled); }
buffer<std::uint8_t> sam_labels::unlabeled_mask() const { return mask_where(labels, equals, label_unlabeled); }
buffer<std::uint8_t> sam_labels::mask(std::int8_t value) const { return mask_where(labels, equals, value); }
buffer<std::uint8_t> sam_labels::mask(const std::string& name) const { return mask(name_to_value(name)); }

// The positive value maps to 1, -1 stays -1 and every other value becomes 0; for example, {-1, 0,
// 2} with positive 2 gives {-1, 0, 1}. The positive test runs first, so a positive of -1 turns
// unlabeled signals into 1.
buffer<std::int8_t> sam_labels::to_binary(std::int8_t positive) const {
    buffer<std::int8_t> out(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        out[i] = labels[i] == positive ? 1 : (labels[i] == label_unlabeled ? label_unlabeled : 0);
    return out;
}

buffer<std::int8_t> sam_labels::to_binary(const std::string& positive) const {
    const std::int8_t value = name_to_value(positive);
    // A -1 from name_to_value means either the name unlabeled or a name it does not know,
    // including the empty name. Only the first case goes on to to_binary(-1).
    if (value == label_unlabeled && folded(positive) != label_name_unlabeled) {
        // Unknown name: nothing is positive.
        buffer<std::int8_t> out(labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i) out[i] = labels[i] == label_unlabeled ? label_unlabeled : 0;
        return out;
    }
    return to_binary(value);
}

std::map<std::string, std::int64_t> sam_labels::class_distribution() const {
    std::array<std::int64_t, 256> counts{};
    for (std::int8_t v : labels) ++counts[static_cast<std::size_t>(v + 128)];
    std::map<std::string, std::int64_t> out;
    for (int v = -128; v <= 127; ++v) {
        const std::int64_t count = counts[static_cast<std::size_t>(v + 128)];
        // Keys come from label_name_val, so the map is ordered by name, not by value.
        if (count > 0) out[label_name_val(static_cast<std::int8_t>(v))] = count;
    }
    return out;
}

array2d<float> sam_labels::to_one_hot() const {
    // k counts the distinct values 0..127, and column v is set only for 0 <= v < k, which lines
    // columns up with values in a compacted set. For example, {0, 1, 1, -1} sets column 0, then
    // column 1 twice, and no column for -1.
    const std::int64_t k = num_classes();
    // With no value from 0..127 present, the matrix still gets one column.
    if (k == 0) return array2d<float>(labels.size(), 1);
    array2d<float> out(labels.size(), static_cast<std::uint64_t>(k));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int8_t v = labels[i];
        if (v >= 0 && v < k) out(i, static_cast<std::uint64_t>(v)) = 1.0f;
    }
    return out;
}

void sam_labels::clean_labels() {
    // compact may throw before either member is assigned, which leaves the set as it was.
    compacted result = compact(labels, label_names);
    labels = std::move(result.labels);
    label_names = std::move(result.names);
}

void sam_labels::relabel(const relabel_mapping& mapping) {
    // Every check runs before anything changes.
    value_table value_map;
    std::map<std::int8_t, std::string> name_map;
    // Entries run in mapping order, integers first. A later entry with the same old value, or the
    // same new value, overwrites the earlier entry's table slot or name.
    for (const auto& [key, target] : mapping) {
        std::int8_t old_value = label_unlabeled;
        if (const auto* number = std::get_if<std::int64_t>(&key)) {
            // An integer key is range-checked but does not need to occur in the labels.
            old_value = checked_label_value(*number);
        } else {
            const auto& name = std::get<std::string>(key);
            old_value = name_to_value(name);
            // Unknown names, the empty one included, throw key_error; the name unlabeled selects
            // value -1.
            if (old_value == label_unlabeled && folded(name) != label_name_unlabeled)
                throw key_error("Label name not found: " + name);
        }

        std::int8_t new_value = old_value;
        if (const auto* number = std::get_if<std::int64_t>(&target)) {
            new_value = checked_label_value(*number);
        } else {
            const auto& name = std::get<std::string>(target);
            if (folded(name) == label_name_unlabeled) {
                new_value = label_unlabeled;
            } else {
                const std::int8_t known = name_to_value(name);
                // A known target name merges the old value into that name's value. With tumor at
                // 1, {tumor: healthy} maps 1 to 0, while {tumor: lesion} with lesion unknown keeps
                // 1 and renames it. In both cases the target spelling is recorded for that value.
                new_value = known == label_unlabeled ? old_value : known;  // a new name keeps the value
                name_map[new_value] = name;
            }
        }
        if (new_value != old_value) value_map[old_value] = new_value;
    }

    std::vector<std::string> names = label_names;
    // Renames go onto a copy. Values without a slot are dropped here: -1 keeps its fixed name, and
    // a value beyond the names gets a generated name in compact.
    for (const auto& [value, name] : name_map)
        if (value >= 0 && static_cast<std::size_t>(value) < names.size()) names[value] = name;
    // Compaction after remapping drops values that no signal holds any more. For example, labels
    // {0,1,2} with names {healthy, tumor, cyst} and mapping {2: 1} end as {0,1,1} with names
    // {healthy, tumor}.
    compacted result = compact(remapped(labels, value_map), names);
    labels = std::move(result.labels);
    label_names = std::move(result.names);
}

// Goes through the validating constructor, so an empty set throws and a non-healthy first name is
// replaced, with the warning.
sam_labels sam_labels::copy() const { return sam_labels(labels, label_names); }

sam_labels sam_labels::take(const std::vector<std::uint64_t>& indices) const {
    if (indices.empty()) throw std::invalid_argument("Cannot take an empty index set.");
    buffer<std::int8_t> values(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // Each index is checked before use; indices may repeat and come in any order.
        if (indices[i] >= labels.size()) throw std::out_of_range(msg_index_out_of_range);
        values[i] = labels[static_cast<std::size_t>(indices[i])];
    }
    // Names are carried over whole, without compaction, even if the taken signals no longer use
    // some of them.
    return sam_labels(std::move(values), label_names);
}

sam_labels sam_labels::merge(const sam_labels& other) const { return merge_labels({*this, other}); }

sam_labels sam_labels::merge_labels(const std::vector<sam_labels>& instances) {
    if (instances.size() < 2)
        throw std::invalid_argument("At least two SAMLabels instances are required to merge.");
    // merged keeps the first spelling seen and merged_folded its folded key. A name's position in
    // these vectors is its merged value.
    std::vector<std::string> merged{label_name_healthy};
    std::vector<std::string> merged_folded{label_name_healthy};
    std::vector<value_table> maps(instances.size());
    std::size_t total = 0;
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const sam_labels& set = instances[k];
        total += set.labels.size();
        // Names match across instances case-insensitively. For example, A with names {healthy,
        // tumor} holding {0, 1} and B with {healthy, cyst, tumor} holding {1, 2}: A's 1 becomes 1,
        // B's 1 (cyst) becomes 2 and B's 2 (tumor) becomes 1.
        for (std::int8_t v : distinct_labeled_values(set.labels)) {
            if (v == label_healthy) continue;  // maps to itself
            const std::string name = carried_name(set.label_names, v);
            const std::string key = folded(name);
            auto found = std::find(merged_folded.begin(), merged_folded.end(), key);
            if (found == merged_folded.end()) {
                // Size 128 would make the next value 128, which is beyond int8.
                if (merged.size() > static_cast<std::size_t>(max_label_value))
                    throw std::invalid_argument(msg_too_many_names);
                merged.push_back(name);
                merged_folded.push_back(key);
                found = merged_folded.end() - 1;
            }
            maps[k][v] = static_cast<std::int8_t>(found - merged_folded.begin());
        }
    }
    buffer<std::int8_t> values(total);
    std::size_t at = 0;
    for (std::size_t k = 0; k < instances.size(); ++k)
        for (std::int8_t v : instances[k].labels) values[at++] = maps[k](v);
    // The constructor throws if every instance was empty. clean_labels then compacts the merged
    // set.
    sam_labels result(std::move(values), std::move(merged));
    result.clean_labels();
    return result;
}

}  // namespace ondavex
