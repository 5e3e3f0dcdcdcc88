/*
 * Rejects signal matrices with zero columns by throwing std::invalid_argument.
 */
#include "dsp/signal_rows.hpp"

#include <stdexcept>

namespace ondavex {

void require_nonempty_rows(const signal_rows& signals) {
    if (signals.cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

}  // namespace ondavex
