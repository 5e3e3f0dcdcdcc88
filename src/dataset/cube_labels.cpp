/*
 * Decides whether cubes pooled into one dataset are supervised and builds their merged labels;
 * callers decide first, require labels in every cube only when supervised, and then merge.
 */
#include "dataset/cube_labels.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ondavex {

bool decide_unsupervised(const std::vector<sam_labels>& cube_labels, std::optional<bool> unsupervised) {
    if (unsupervised) return *unsupervised;
    // An explicit choice wins even when cubes lack labels; otherwise one unlabeled cube makes the
    // dataset unsupervised, and an empty vector yields false.
    return std::any_of(cube_labels.begin(), cube_labels.end(), [](const sam_labels& l) { return !l.is_labeled(); });
}

std::string unlabeled_cube_message(std::size_t cube) {
    return "Cube " + std::to_string(cube) +
           " is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes have labels.";
}

void require_labeled_cubes(const std::vector<sam_labels>& cube_labels) {
    // Stops at the first unlabeled index, so with cubes 0 and 2 unlabeled the message names cube
    // 0.
    for (std::size_t i = 0; i < cube_labels.size(); ++i)
        if (!cube_labels[i].is_labeled()) throw std::invalid_argument(unlabeled_cube_message(i));
}

sam_labels merge_cube_labels(const std::vector<sam_labels>& cube_labels) {
    if (cube_labels.size() == 1) return cube_labels.front();  // no validation: as stored
    return sam_labels::merge_labels(cube_labels);
}

}  // namespace ondavex
