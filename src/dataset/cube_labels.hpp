// The labels of a dataset pooled from several cubes (scans): whether it is
// unsupervised and the merged label set. Shared by the in-memory
// construction and the streaming converter, so both decide alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/sam_labels.hpp"

namespace ondavex {

// `unsupervised` when given; otherwise true as soon as one cube carries no
// label other than -1 (supervised only when every cube is labeled).
bool decide_unsupervised(const std::vector<sam_labels>& cube_labels, std::optional<bool> unsupervised);

// The error of a supervised dataset whose cube `cube` has no labels.
std::string unlabeled_cube_message(std::size_t cube);

// A supervised dataset needs labels in every cube: std::invalid_argument
// naming the first cube without any.
void require_labeled_cubes(const std::vector<sam_labels>& cube_labels);

// The one cube's labels unchanged, or the merge of all of them by name in
// cube order.
sam_labels merge_cube_labels(const std::vector<sam_labels>& cube_labels);

}  // namespace ondavex
