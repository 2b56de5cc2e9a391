#include "dictation/resampler.h"

#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace vesk {

size_t resampled_length(size_t n, int rate, int target_rate) {
  if (rate <= 0) throw std::invalid_argument("sample rate must be positive");
  const double product = static_cast<double>(n) * static_cast<double>(target_rate);
  return static_cast<size_t>(product / static_cast<double>(rate));
}

namespace {

using cf = std::complex<float>;
static_assert(sizeof(kiss_fft_cpx) == sizeof(cf), "kissfft complex layout");

struct Plan {
  explicit Plan(size_t n, bool inverse) : cfg(kiss_fft_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr)) {
    if (!cfg) throw std::bad_alloc();
  }
  ~Plan() { kiss_fft_free(cfg); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  void run(const cf* in, cf* out) const {
    kiss_fft(cfg, reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
  }
  kiss_fft_cfg cfg;
};

size_t largest_prime_factor(size_t n) {
  size_t largest = 1;
  for (size_t p = 2; p * p <= n; ++p) {
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  }
  return n > 1 ? std::max(largest, n) : largest;
}

// kissfft has dedicated butterflies for 2, 3, 4 and 5; other factors cost O(p) per point.
constexpr size_t kDirectFactorLimit = 13;

std::vector<cf> bluestein(const std::vector<cf>& x, bool inverse) {
  const size_t n = x.size();
  size_t m = 1;
  while (m < 2 * n - 1) m <<= 1;
  const double sign = inverse ? 1.0 : -1.0;
  // chirp[k] = exp(sign * i*pi*k^2/n), with k^2 taken modulo 2n so that the angle stays exact.
  std::vector<std::complex<double>> chirp(n);
  const uint64_t two_n = 2 * static_cast<uint64_t>(n);
  for (size_t k = 0; k < n; ++k) {
    const uint64_t kk = (static_cast<uint64_t>(k) * k) % two_n;
    const double angle = sign * M_PI * static_cast<double>(kk) / static_cast<double>(n);
    chirp[k] = {std::cos(angle), std::sin(angle)};
  }
  std::vector<cf> a(m, cf{}), b(m, cf{});
  for (size_t k = 0; k < n; ++k) {
    const auto v = std::complex<double>(x[k]) * chirp[k];
    a[k] = cf(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
  for (size_t k = 0; k < n; ++k) {
    const auto c = std::conj(chirp[k]);
    b[k] = cf(static_cast<float>(c.real()), static_cast<float>(c.imag()));
    if (k > 0) b[m - k] = b[k];
  }
  Plan fwd(m, false), inv(m, true);
  std::vector<cf> fa(m), fb(m);
  fwd.run(a.data(), fa.data());
  fwd.run(b.data(), fb.data());
  for (size_t k = 0; k < m; ++k) fa[k] *= fb[k];
  inv.run(fa.data(), a.data());
  std::vector<cf> out(n);
  const double scale = 1.0 / static_cast<double>(m);
  for (size_t k = 0; k < n; ++k) {
    const auto v = std::complex<double>(a[k]) * chirp[k] * scale;
    out[k] = cf(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
  return out;
}

}  // namespace

std::vector<cf> fourier_transform(const std::vector<cf>& x, bool inverse) {
  const size_t n = x.size();
  if (n <= 1) return x;
  if (largest_prime_factor(n) <= kDirectFactorLimit) {
    Plan p(n, inverse);
    std::vector<cf> out(n);
    p.run(x.data(), out.data());
    return out;
  }
  return bluestein(x, inverse);
}

std::vector<float> resample_fourier(const std::vector<float>& x, size_t num) {
  const size_t nx = x.size();
  if (num == 0) return {};
  if (nx == 0) return std::vector<float>(num, 0.0f);
  std::vector<cf> spectrum;
  {
    std::vector<cf> in(nx);
    for (size_t i = 0; i < nx; ++i) in[i] = cf(x[i], 0.0f);
    spectrum = fourier_transform(in, false);
  }
  // The kept half-spectrum Y[0 .. N/2] of a real signal, N = min(num, nx).
  const size_t n = std::min(num, nx);
  const size_t kept = n / 2 + 1;
  std::vector<cf> half(num / 2 + 1, cf{});
  for (size_t k = 0; k < kept && k < half.size(); ++k) half[k] = spectrum[k];
  std::vector<cf>().swap(spectrum);
  if (n % 2 == 0) {
    if (num < nx) half[n / 2] *= 2.0f;       // fold the negative Nyquist bin in
    else if (nx < num) half[n / 2] *= 0.5f;  // split it between both signs
  }
  // Hermitian full spectrum of length num; the real part of its inverse is the signal.
  std::vector<cf> full(num, cf{});
  for (size_t k = 0; k < half.size(); ++k) {
    full[k] = half[k];
    if (k > 0 && num - k != k && num - k < num) full[num - k] = std::conj(half[k]);
  }
  std::vector<cf>().swap(half);
  const auto back = fourier_transform(full, true);
  std::vector<float> y(num);
  const float scale = 1.0f / static_cast<float>(nx);
  for (size_t i = 0; i < num; ++i) y[i] = back[i].real() * scale;
  return y;
}

}  // namespace vesk
