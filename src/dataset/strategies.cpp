// The dataset's label operations (thin layers over sam_labels) and the
// preprocessing strategies, each one kernel of dsp/ run over X.
#include <stdexcept>

#include "core/errors.hpp"
#include "dataset/sam_dataset.hpp"
#include "dsp/butterworth.hpp"
#include "dsp/envelope.hpp"
#include "dsp/normalize.hpp"
#include "dsp/smoothing.hpp"

namespace ondavex {

std::map<std::string, std::int64_t> sam_dataset::class_distribution() const {
    // Each label operation goes through require_labels, so on an unsupervised dataset it throws
    // std::runtime_error before sam_labels is reached.
    return require_labels().class_distribution();
}

buffer<std::int8_t> sam_dataset::to_binary(std::int8_t positive) const { return require_labels().to_binary(positive); }

buffer<std::int8_t> sam_dataset::to_binary(const std::string& positive) const {
    return require_labels().to_binary(positive);
}

array2d<float> sam_dataset::to_one_hot() const { return require_labels().to_one_hot(); }

void sam_dataset::relabel(const relabel_mapping& mapping) {
    sam_labels& set = require_labels();
    try {
        set.relabel(mapping);
    } catch (const key_error& e) {
        throw std::out_of_range(e.what());
    }
}

namespace {

array2d<float> run_strategy(const std::string& strategy, const preprocess_params& p, const signal_rows& x) {
    if (strategy == "lp") {
        // Zero or negative, including the default 0.0, counts as missing; how cutoff compares with
        // fs is checked by the filter design.
        if (p.cutoff <= 0 || p.fs <= 0) throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
        return butter_lowpass(x, p.cutoff, p.fs);
    }
    if (strategy == "bp") {
        if (p.cutoff_low <= 0 || p.cutoff_high <= 0 || p.fs <= 0)
            throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
        return butter_bandpass(x, p.cutoff_low, p.cutoff_high, p.fs);
    }
    if (strategy == "normalize") return normalize(x, p.mode);
    if (strategy == "savgol") {
        // Empty rows are refused here for savgol, while envelope does its own check.
        require_nonempty_rows(x);
        return savgol(x, p.window_length, p.polyorder);
    }
    if (strategy == "medfilt") return medfilt(x, p.kernel_size);
    if (strategy == "detrend") return detrend(x);
    if (strategy == "gate") return gate(x, p.start, p.end);
    if (strategy == "envelope") return envelope(x);  // checks for empty rows itself
    if (strategy == "moving_average") return moving_average(x, p.window);
    // An unknown name throws before any result is built, so X stays as it was.
    throw std::invalid_argument("Unknown preprocess strategy: " + strategy);
}

}  // namespace

void sam_dataset::preprocess(const std::string& strategy, const preprocess_params& params) {
    // Views of the old X hold its storage, so replacing it is safe for them.
    X = run_strategy(strategy, params, signal_rows{X.data(), X.rows, X.cols});
}

}  // namespace ondavex
