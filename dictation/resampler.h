#pragma once

// Fourier-method resampling: the whole recording is transformed, its spectrum cut or
// zero-extended to the new length (the Nyquist bin of an even length split or folded), and
// transformed back. Costs O(n log n) for every length: an even real sequence is transformed as
// a complex one of half its length, and lengths with a large prime factor go through
// Bluestein's chirp-z transform on an FFT whose length has only the factors 2, 3 and 5.

#include <complex>
#include <cstddef>
#include <vector>

namespace vesk {

// int(n * 16000 / rate): the product first, a fractional division, truncation.
size_t resampled_length(size_t n, int rate, int target_rate = 16000);

// The sequence resampled to `num` samples.
std::vector<float> resample_fourier(const std::vector<float>& x, size_t num);

// Recordings at least this long (in seconds) are resampled block by block.
inline constexpr double kBlockwiseSeconds = 60;

// The captured blocks, concatenated and resampled from `rate` to `target_rate`: exactly
// resampled_length() samples. Shorter recordings go through resample_fourier on the whole;
// longer ones block by block (overlapping windows whose edges are dropped), so the extra memory
// stays a small constant beyond the output. With `release`, each captured block is freed as
// soon as it has been read, so a long recording is never held twice.
std::vector<float> resample_recording(std::vector<std::vector<float>>& blocks, int rate, int target_rate,
                                      bool release);

// Unnormalised discrete Fourier transform of any length (exposed for tests).
std::vector<std::complex<float>> fourier_transform(const std::vector<std::complex<float>>& x, bool inverse);

}  // namespace vesk
