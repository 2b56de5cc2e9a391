#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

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

}  // namespace
}  // namespace vesk
