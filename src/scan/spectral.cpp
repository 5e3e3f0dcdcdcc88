/*
 * Each spectral method loads the signals, checks the geometry, then hands the whole matrix and the
 * header's sample rate to a dsp/spectral.hpp kernel; only the STFT also receives tzero, as a
 * double.
 */
#include "dsp/spectral.hpp"
#include "scan/sam_scan.hpp"

namespace ondavex {

stft_result sam_scan::compute_stft(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    require_consistent_geometry();
    return stft(data, header.samplerate, static_cast<double>(header.tzero), nperseg, noverlap);
}

psd_result sam_scan::psd(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    require_consistent_geometry();
    return welch_psd(data, header.samplerate, nperseg, noverlap);
}

spectrogram_result sam_scan::power_spectrogram(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    require_consistent_geometry();
    return spectrogram_psd(data, header.samplerate, nperseg, noverlap);
}

}  // namespace ondavex
