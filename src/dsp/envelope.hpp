// Hilbert envelope: the magnitude of every row's analytic signal.
#pragma once

#include "core/arrays.hpp"
#include "dsp/signal_rows.hpp"

namespace ondavex {

array2d<float> envelope(const signal_rows& signals);

}  // namespace ondavex
