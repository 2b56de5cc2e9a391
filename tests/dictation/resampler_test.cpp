#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numeric>
#include <random>

#include "dictation/kept_recording.h"
#include "dictation/resampler.h"

namespace vesk {
namespace {

// The Fourier method written out with a direct DFT in double precision: the spectrum is cut
// or zero-extended, the Nyquist bin of an even length doubled (cut) or halved (extended).
std::vector<double> reference(const std::vector<float>& x, size_t num) {
  const size_t nx = x.size();
  std::vector<std::complex<double>> X(nx);
  for (size_t k = 0; k < nx; ++k) {
    for (size_t n = 0; n < nx; ++n) X[k] += double(x[n]) * std::polar(1.0, -2 * M_PI * double(k * n % nx) / nx);
  }
  const size_t N = std::min(num, nx);
  std::vector<std::complex<double>> Y(num / 2 + 1);
  for (size_t k = 0; k <= N / 2; ++k) Y[k] = X[k];
  if (N % 2 == 0 && num < nx) Y[N / 2] *= 2.0;
  if (N % 2 == 0 && nx < num) Y[N / 2] *= 0.5;
  std::vector<double> y(num);
  for (size_t n = 0; n < num; ++n) {
    double s = Y[0].real();
    for (size_t k = 1; k < Y.size(); ++k) {
      const double w = 2 * M_PI * double(k * n % num) / num;
      const double term = Y[k].real() * std::cos(w) - Y[k].imag() * std::sin(w);
      s += (num % 2 == 0 && k == num / 2) ? Y[k].real() * std::cos(w) : 2 * term;
    }
    y[n] = s / nx;
  }
  return y;
}

TEST(ResamplerTest, MatchesTheDirectReferenceOnSmallInputs) {
  struct Case { size_t nx, num; };
  const Case cases[] = {{48, 16}, {64, 21}, {101, 37}, {97, 211}, {30, 30}, {31, 62}, {60, 20},
                        {127, 42}, {10, 11}, {11, 10}, {2, 1}, {1, 3}, {8, 4}, {9, 4},
                        // even lengths whose halves have a large prime factor
                        {202, 67}, {101, 214}, {226, 38}, {4, 6}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  for (const auto& c : cases) {
    std::vector<float> x(c.nx);
    for (auto& v : x) v = u(rng);
    const auto got = resample_fourier(x, c.num);
    const auto want = reference(x, c.num);
    ASSERT_EQ(got.size(), c.num);
    for (size_t i = 0; i < c.num; ++i) EXPECT_NEAR(got[i], want[i], 2e-5) << c.nx << "->" << c.num << " at " << i;
  }
}

TEST(ResamplerTest, BandLimitedToneSurvivesAtPrimeAndSmoothLengths) {
  for (size_t nx : {4800u * 3, 14401u /* prime */, 10007u /* prime */}) {
    const size_t num = resampled_length(nx, 48000);
    std::vector<float> x(nx);
    const double cycles = 37;  // whole cycles over the recording
    for (size_t n = 0; n < nx; ++n) x[n] = static_cast<float>(std::cos(2 * M_PI * cycles * n / nx));
    const auto y = resample_fourier(x, num);
    double worst = 0;
    for (size_t m = 0; m < num; ++m) worst = std::max(worst, std::abs(y[m] - std::cos(2 * M_PI * cycles * m / num)));
    EXPECT_LT(worst, 1e-3) << nx;
  }
}

TEST(ResamplerTest, LargePrimeTransformIsAccurate) {
  const size_t n = 1009;  // prime: Bluestein's path
  std::vector<std::complex<float>> x(n);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1, 1);
  for (auto& v : x) v = {u(rng), u(rng)};
  const auto X = fourier_transform(x, false);
  for (size_t k : {0u, 1u, 500u, 1008u}) {
    std::complex<double> s;
    for (size_t m = 0; m < n; ++m) s += std::complex<double>(x[m]) * std::polar(1.0, -2 * M_PI * double(k * m % n) / n);
    EXPECT_NEAR(X[k].real(), s.real(), 2e-3);
    EXPECT_NEAR(X[k].imag(), s.imag(), 2e-3);
  }
  const auto back = fourier_transform(X, true);
  for (size_t m = 0; m < n; ++m) EXPECT_NEAR(back[m].real() / n, x[m].real(), 1e-4);
}

TEST(ResamplerTest, LengthsAreTruncatedProducts) {
  struct Case { size_t n; int rate; size_t want; };
  const Case cases[] = {{14400, 48000, 4800}, {14399, 48000, 4799}, {4800, 16000, 4800}, {4799, 16000, 4799},
                        {44100, 44100, 16000}, {44099, 44100, 15999}, {1, 48000, 0}, {0, 48000, 0},
                        {13231, 44100, 4800}};
  for (const auto& c : cases) EXPECT_EQ(resampled_length(c.n, c.rate), c.want) << c.n << "@" << c.rate;
}

// A long recording goes block by block: the same length as the whole-signal method, the same
// samples away from the recording's two ends (where both methods wrap around differently),
// the captured blocks freed when asked, and short recordings exactly as before.
TEST(ResamplerTest, LongRecordingsResampleBlockByBlockLikeTheWhole) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (const int rate : {48000, 44100, 22050}) {
    SCOPED_TRACE(rate);
    // Past the block-by-block threshold, and a whole number of the rate's steps (441 samples
    // at 44.1 kHz make 160 at 16 kHz), so that the whole-signal method's grid is exact too.
    const size_t step = static_cast<size_t>(rate) / std::gcd(rate, 16000);
    const size_t n = (static_cast<size_t>(rate) * 62 / step + 7) * step;
    std::vector<float> whole(n);
    for (size_t i = 0; i < n; ++i) {
      const double t = double(i) / rate;
      whole[i] = float(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t)) + noise(rng);
    }
    // Captured in blocks of 1024 frames, as the stream delivers them.
    std::vector<std::vector<float>> blocks;
    for (size_t i = 0; i < n; i += 1024) blocks.emplace_back(whole.begin() + long(i), whole.begin() + long(std::min(n, i + 1024)));
    const size_t num = resampled_length(n, rate);
    const std::vector<float> expected = resample_fourier(whole, num);
    const std::vector<float> got = resample_recording(blocks, rate, 16000, /*release=*/true);
    ASSERT_EQ(got.size(), num);
    double worst = 0;
    for (size_t j = 16000; j + 16000 < num; ++j) worst = std::max(worst, double(std::fabs(got[j] - expected[j])));
    EXPECT_LT(worst, 2e-3);
    size_t kept = 0;
    for (const auto& b : blocks) kept += b.capacity();
    EXPECT_EQ(kept, 0u) << "captured blocks were not freed";
    // Any length gives exactly the truncated product.
    std::vector<std::vector<float>> odd = {std::vector<float>(static_cast<size_t>(rate) * 61 + 5, 0.1f)};
    EXPECT_EQ(resample_recording(odd, rate, 16000, false).size(), resampled_length(odd[0].size(), rate));
  }
  // Below the threshold the whole signal is resampled at once, bit for bit as before.
  std::vector<float> x(48000 * 2);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.01 * double(i)));
  std::vector<std::vector<float>> blocks = {std::vector<float>(x.begin(), x.begin() + 1000),
                                            std::vector<float>(x.begin() + 1000, x.end())};
  EXPECT_EQ(resample_recording(blocks, 48000, 16000, false), resample_fourier(x, resampled_length(x.size(), 48000)));
  EXPECT_EQ(blocks[0].size(), 1000u);  // kept when not asked to free them
}

// Resampled as it arrives, a recording gives the same samples however the stream cuts it into
// blocks, the same as the block-by-block resampling of the whole, and keeps about one window.
TEST(ResamplerTest, AStreamGivesTheSameSamplesWhateverItsBlocks) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (const int rate : {48000, 44100, 16000}) {
    for (const size_t n : {size_t{0}, size_t{999}, static_cast<size_t>(rate) * 3 + 17, static_cast<size_t>(rate) * 63 + 5}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(n) + " samples");
      std::vector<float> x(n);
      for (size_t i = 0; i < n; ++i) x[i] = float(0.3 * std::sin(0.02 * double(i))) + noise(rng);
      std::vector<float> one;
      StreamingResampler whole(rate, 16000);
      whole.push(x.data(), x.size(), one);
      whole.finish(one);
      ASSERT_EQ(one.size(), resampled_length(n, rate));
      for (const size_t block : {size_t{1}, size_t{79}, size_t{1024}, size_t{70001}}) {
        if (block == 1 && n > 200000) continue;  // a sample at a time: only for the short ones
        SCOPED_TRACE("blocks of " + std::to_string(block));
        std::vector<float> got;
        StreamingResampler stream(rate, 16000);
        for (size_t i = 0; i < n; i += block) stream.push(x.data() + i, std::min(block, n - i), got);
        stream.finish(got);
        EXPECT_EQ(got, one);
      }
      if (static_cast<double>(n) >= kBlockwiseSeconds * rate && rate != 16000) {
        std::vector<std::vector<float>> blocks = {x};
        EXPECT_EQ(resample_recording(blocks, rate, 16000, true), one);
      }
    }
  }
  EXPECT_FALSE(StreamingResampler::supports(44101, 16000));  // a step of 44101 samples
  EXPECT_THROW(StreamingResampler(44101, 16000), std::invalid_argument);
}

// A recording kept for recognition holds it at 16 kHz in 16-bit samples, whatever the capture
// rate: the samples of the whole recording resampled (to within the 16-bit step), the blocks
// the spool never took included.
TEST(KeptRecordingTest, HoldsTheRecordingAt16kHzIn16BitSamples) {
  for (const int rate : {48000, 44100, 16000}) {
    SCOPED_TRACE(rate);
    const size_t n = static_cast<size_t>(rate) * 70 + 123;  // past the whole-signal limit
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = float(0.4 * std::sin(0.013 * double(i)) + 0.1 * std::sin(0.31 * double(i)));
    KeptRecording kept(rate);
    const size_t taken = n - 5000;  // the rest comes after the spool's last turn
    for (size_t i = 0; i < taken; i += 79) kept.add(x.data() + i, std::min<size_t>(79, taken - i));
    kept.finish({std::vector<float>(x.begin() + long(taken), x.end())});
    EXPECT_NEAR(kept.seconds(), double(n) / rate, 1e-9);
    EXPECT_EQ(kept.capture_rate(), rate);

    std::vector<std::vector<float>> whole = {x};
    const std::vector<float> expected = resample_recording(whole, rate, 16000, true);
    const auto audio = kept.audio();
    ASSERT_EQ(audio->rate, 16000);
    std::vector<float> got;
    for (const auto& b : audio->blocks) {
      EXPECT_LE(b.size(), 16000u * 30);
      got.insert(got.end(), b.begin(), b.end());
    }
    ASSERT_EQ(got.size(), expected.size());
    double worst = 0;
    for (size_t j = 0; j < got.size(); ++j) worst = std::max(worst, double(std::fabs(got[j] - expected[j])));
    EXPECT_LT(worst, 1.0 / 32767);
  }
}

}  // namespace
}  // namespace vesk
