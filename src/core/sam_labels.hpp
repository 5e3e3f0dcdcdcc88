// sam_labels: one int8 class label per signal and the label names
// (Python: SAMLabels). -1 is unlabeled, 0 is healthy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/arrays.hpp"
#include "core/buffer.hpp"

namespace ondavex {

constexpr std::int8_t label_unlabeled = -1;
constexpr std::int8_t label_healthy = 0;
constexpr const char* label_name_unlabeled = "unlabeled";
constexpr const char* label_name_healthy = "healthy";

// Keys and values of a relabel mapping: an integer or a name. The map
// orders integers first, then names byte-wise, which is the order applied.
using label_key = std::variant<std::int64_t, std::string>;
using relabel_mapping = std::map<label_key, label_key>;

struct sam_labels {
    buffer<std::int8_t> labels;           // shared with NumPy views
    std::vector<std::string> label_names;  // name of value i at index i

    // Empty set, no checks.
    sam_labels() = default;
    // Validating constructor: non-empty labels; first name forced to healthy
    // (with the warning line) when names are given.
    sam_labels(buffer<std::int8_t> labels, std::vector<std::string> label_names);

    static sam_labels create_unlabeled(std::uint64_t num_signals);

    std::size_t size() const { return labels.size(); }

    // Queries and name rules.
    std::string label_name(std::uint64_t index) const;
    std::string label_name_val(std::int8_t value) const;
    std::int8_t name_to_value(const std::string& name) const;
    bool has_name(const std::string& name) const;
    bool is_labeled() const;
    std::int8_t max_label() const;
    std::int64_t num_classes() const;
    std::vector<std::int8_t> unique_labels() const;
    void verify_integrity() const;
    std::int8_t at(std::int64_t index) const;  // negative counts from the end

    // Masks: 1 where the test holds.
    buffer<std::uint8_t> healthy_mask() const;
    buffer<std::uint8_t> labeled_mask() const;
    buffer<std::uint8_t> unlabeled_mask() const;
    buffer<std::uint8_t> mask(std::int8_t value) const;
    buffer<std::uint8_t> mask(const std::string& name) const;

    // Derived sets and in-place operations.
    buffer<std::int8_t> to_binary(std::int8_t positive) const;
    buffer<std::int8_t> to_binary(const std::string& positive) const;
    std::map<std::string, std::int64_t> class_distribution() const;
    array2d<float> to_one_hot() const;
    void clean_labels();
    void relabel(const relabel_mapping& mapping);
    sam_labels copy() const;
    sam_labels take(const std::vector<std::uint64_t>& indices) const;
    sam_labels merge(const sam_labels& other) const;
    static sam_labels merge_labels(const std::vector<sam_labels>& instances);
};

}  // namespace ondavex
