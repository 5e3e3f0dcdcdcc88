// Per-row normalization, column gating and linear detrending.
#pragma once

#include <cstdint>
#include <string>

#include "core/arrays.hpp"
#include "dsp/signal_rows.hpp"

namespace ondavex {

// mode: "max", "zscore" or "minmax".
array2d<float> normalize(const signal_rows& signals, const std::string& mode);

// Columns [start, end) of every row; end 0 means the row length.
array2d<float> gate(const signal_rows& signals, std::uint64_t start, std::uint64_t end);

// Removes the least-squares straight line from every row.
array2d<float> detrend(const signal_rows& signals);

}  // namespace ondavex
