// A borrowed, read-only (rows, cols) float32 signal matrix in C order: the
// input of every preprocessing kernel. The caller keeps the memory alive.
#pragma once

#include <cstdint>

namespace ondavex {

struct signal_rows {
    const float* data = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    const float* row(std::uint64_t r) const { return data + r * cols; }
};

// Kernels that need at least one sample per row call this first.
void require_nonempty_rows(const signal_rows& signals);

}  // namespace ondavex
