#pragma once

// Fourier-method resampling: the whole recording is transformed, its spectrum cut or
// zero-extended to the new length (the Nyquist bin of an even length split or folded), and
// transformed back. Costs O(n log n) for every length: an even real sequence is transformed as
// a complex one of half its length, and lengths with a large prime factor go through
// Bluestein's chirp-z transform on an FFT whose length has only the factors 2, 3 and 5.

#include <complex>
#include <cstddef>
#include <stdexcept>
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

// A recording resampled as it arrives, in the overlapping windows that resample_recording uses
// for long recordings (the same output for the same samples). What it keeps is about one
// window of input, whatever the length of the recording.
class StreamingResampler {
 public:
  // Throws std::invalid_argument for rates whose ratio has too long a step (see supports).
  StreamingResampler(int rate, int target_rate);
  // Whether a window holds enough whole steps of the ratio between the rates.
  static bool supports(int rate, int target_rate);
  // Takes `n` samples at `rate` and appends the output samples that no later input changes.
  void push(const float* x, size_t n, std::vector<float>& out);
  // After the last samples: appends the rest, resampled_length() samples in all.
  void finish(std::vector<float>& out);

 private:
  static constexpr size_t kWindow = 1u << 16;  // input samples per window, about
  static constexpr size_t kMargin = 2048;      // input samples dropped at each inner window edge
  void window(bool last, std::vector<float>& out);
  int rate_, target_;
  size_t p_ = 1, q_ = 1, margin_ = 0, core_ = 0;
  size_t total_ = 0;    // input samples so far
  size_t next_ = 0;     // where the next window's core starts, in input samples
  std::vector<float> in_;  // input from `in_base_` on
  size_t in_base_ = 0;
  std::vector<float> buf_;
};

// Unnormalised discrete Fourier transform of any length (exposed for tests).
std::vector<std::complex<float>> fourier_transform(const std::vector<std::complex<float>>& x, bool inverse);

}  // namespace vesk
