#include "dictation/resampler.h"

#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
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

// The smallest length >= n made of the factors 2, 3 and 5 only (kissfft's fast butterflies).
size_t smooth_length(size_t n) {
  size_t best = 1;
  while (best < n) best <<= 1;  // a power of two is always acceptable
  for (size_t p5 = 1; p5 < best; p5 *= 5) {
    for (size_t p35 = p5; p35 < best; p35 *= 3) {
      size_t m = p35;
      while (m < n) m <<= 1;
      best = std::min(best, m);
    }
  }
  return best;
}

std::vector<cf> transform(const cf* x, size_t n, bool inverse);

// Bluestein's chirp-z transform: the DFT as a convolution with a chirp, computed with FFTs of
// a fast length m >= 2n - 1. The chirp is computed in double precision (its angle grows with
// k^2); the FFTs run in float.
std::vector<cf> bluestein(const cf* x, size_t n, bool inverse) {
  const size_t m = smooth_length(2 * n - 1);
  const double sign = inverse ? 1.0 : -1.0;
  // chirp[k] = exp(sign * i*pi*k^2/n), with k^2 taken modulo 2n so that the angle stays exact.
  std::vector<std::complex<double>> chirp(n);
  const uint64_t two_n = 2 * static_cast<uint64_t>(n);
  for (size_t k = 0; k < n; ++k) {
    const uint64_t kk = (static_cast<uint64_t>(k) * k) % two_n;
    const double angle = sign * M_PI * static_cast<double>(kk) / static_cast<double>(n);
    chirp[k] = {std::cos(angle), std::sin(angle)};
  }
  std::vector<cf> a(m, cf{}), b(m, cf{}), fb(m);
  for (size_t k = 0; k < n; ++k) {
    const auto v = std::complex<double>(x[k]) * chirp[k];
    a[k] = cf(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
  for (size_t k = 0; k < n; ++k) {
    b[k] = cf(static_cast<float>(chirp[k].real()), static_cast<float>(-chirp[k].imag()));
    if (k > 0) b[m - k] = b[k];
  }
  {
    Plan fwd(m, false);
    fwd.run(b.data(), fb.data());
    fwd.run(a.data(), b.data());
  }
  for (size_t k = 0; k < m; ++k) b[k] *= fb[k];
  std::vector<cf>().swap(fb);
  Plan(m, true).run(b.data(), a.data());
  std::vector<cf> out(n);
  const double scale = 1.0 / static_cast<double>(m);
  for (size_t k = 0; k < n; ++k) {
    const auto v = std::complex<double>(a[k]) * chirp[k] * scale;
    out[k] = cf(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
  return out;
}

std::vector<cf> transform(const cf* x, size_t n, bool inverse) {
  if (n <= 1) return std::vector<cf>(x, x + n);
  if (largest_prime_factor(n) <= kDirectFactorLimit) {
    std::vector<cf> out(n);
    Plan(n, inverse).run(x, out.data());
    return out;
  }
  return bluestein(x, n, inverse);
}

std::complex<double> twiddle(double sign, size_t k, size_t n) {
  const double angle = sign * 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
  return {std::cos(angle), std::sin(angle)};
}

// Bins [0, bins) of the DFT of a real sequence (bins <= n/2 + 1). An even length goes through
// a complex transform of half the length (even samples as real parts, odd ones as imaginary).
std::vector<cf> real_forward(const std::vector<float>& x, size_t bins) {
  const size_t n = x.size();
  std::vector<cf> out(bins);
  if (n % 2 != 0 || n < 4) {
    std::vector<cf> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = cf(x[i], 0.0f);
    const auto full = transform(in.data(), n, false);
    std::copy(full.begin(), full.begin() + static_cast<long>(bins), out.begin());
    return out;
  }
  const size_t h = n / 2;
  std::vector<cf> z(h);
  for (size_t i = 0; i < h; ++i) z[i] = cf(x[2 * i], x[2 * i + 1]);
  const auto zf = transform(z.data(), h, false);
  std::vector<cf>().swap(z);
  for (size_t k = 0; k < bins; ++k) {
    const std::complex<double> zk(zf[k % h]);
    const std::complex<double> zc = std::conj(std::complex<double>(zf[(h - k % h) % h]));
    const std::complex<double> even = (zk + zc) * 0.5;
    const std::complex<double> odd = (zk - zc) * std::complex<double>(0.0, -0.5);
    const auto v = even + twiddle(-1.0, k, n) * odd;
    out[k] = cf(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
  return out;
}

// The real part of the unnormalised inverse DFT of length n of the Hermitian spectrum whose
// bins [0, n/2] are `half` (so bin 0 and, for even n, bin n/2 count by their real parts).
std::vector<float> real_inverse(const std::vector<cf>& half, size_t n) {
  std::vector<float> y(n);
  if (n % 2 != 0 || n < 4) {
    std::vector<cf> full(n, cf{});
    for (size_t k = 0; k < half.size() && k < n; ++k) {
      full[k] = half[k];
      if (k > 0 && n - k != k) full[n - k] = std::conj(half[k]);
    }
    const auto back = transform(full.data(), n, true);
    for (size_t i = 0; i < n; ++i) y[i] = back[i].real();
    return y;
  }
  const size_t h = n / 2;
  auto bin = [&](size_t k) {
    std::complex<double> v(half[k]);
    if (k == 0 || k == h) v = v.real();
    return v;
  };
  std::vector<cf> z(h);
  for (size_t k = 0; k < h; ++k) {
    const std::complex<double> a = bin(k), b = std::conj(bin(h - k));
    const std::complex<double> even = a + b;
    const std::complex<double> odd = (a - b) * twiddle(1.0, k, n);
    const auto v = even + std::complex<double>(0.0, 1.0) * odd;
    z[k] = cf(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
  const auto back = transform(z.data(), h, true);
  for (size_t i = 0; i < h; ++i) {
    y[2 * i] = back[i].real();
    y[2 * i + 1] = back[i].imag();
  }
  return y;
}

}  // namespace

std::vector<cf> fourier_transform(const std::vector<cf>& x, bool inverse) {
  return transform(x.data(), x.size(), inverse);
}

std::vector<float> resample_fourier(const std::vector<float>& x, size_t num) {
  const size_t nx = x.size();
  if (num == 0) return {};
  if (nx == 0) return std::vector<float>(num, 0.0f);
  // The kept half-spectrum Y[0 .. N/2] of a real signal, N = min(num, nx).
  const size_t n = std::min(num, nx);
  const size_t kept = n / 2 + 1;
  std::vector<cf> half = real_forward(x, std::min(kept, num / 2 + 1));
  half.resize(num / 2 + 1, cf{});
  if (n % 2 == 0) {
    if (num < nx) half[n / 2] *= 2.0f;       // fold the negative Nyquist bin in
    else if (nx < num) half[n / 2] *= 0.5f;  // split it between both signs
  }
  std::vector<float> y = real_inverse(half, num);
  const float scale = 1.0f / static_cast<float>(nx);
  for (auto& v : y) v *= scale;
  return y;
}

namespace {

// Reads a recording held as consecutive blocks, front to back, optionally freeing what is behind.
class BlockReader {
 public:
  BlockReader(std::vector<std::vector<float>>& blocks, bool release) : blocks_(blocks), release_(release) {}

  // Copies samples [from, to) of the recording into `out` (zeros past its end).
  void copy(size_t from, size_t to, float* out) {
    while (index_ < blocks_.size() && start_ + blocks_[index_].size() <= from) advance();
    size_t i = index_, start = start_;
    for (size_t pos = from; pos < to;) {
      if (i >= blocks_.size()) {
        std::fill(out + (pos - from), out + (to - from), 0.0f);
        return;
      }
      const auto& b = blocks_[i];
      if (pos >= start + b.size()) {
        start += b.size();
        ++i;
        continue;
      }
      const size_t n = std::min(to, start + b.size()) - pos;
      std::copy_n(b.data() + (pos - start), n, out + (pos - from));
      pos += n;
    }
  }

 private:
  void advance() {
    start_ += blocks_[index_].size();
    if (release_) std::vector<float>().swap(blocks_[index_]);
    ++index_;
  }
  std::vector<std::vector<float>>& blocks_;
  bool release_;
  size_t index_ = 0, start_ = 0;
};

}  // namespace

std::vector<float> resample_recording(std::vector<std::vector<float>>& blocks, int rate, int target_rate,
                                      bool release) {
  size_t total = 0;
  for (const auto& b : blocks) total += b.size();
  const size_t num = resampled_length(total, rate, target_rate);
  BlockReader reader(blocks, release);
  auto whole = [&] {
    std::vector<float> x(total);
    // Block by block, so that with `release` each is freed once copied.
    size_t pos = 0;
    for (auto& b : blocks) {
      std::copy(b.begin(), b.end(), x.begin() + static_cast<long>(pos));
      pos += b.size();
      if (release) std::vector<float>().swap(b);
    }
    return x;
  };
  if (rate == target_rate) return whole();
  // Input step p holds exactly q output samples: windows that start at multiples of p line up
  // with the output grid.
  const size_t g = std::gcd(static_cast<size_t>(rate), static_cast<size_t>(target_rate));
  const size_t p = static_cast<size_t>(rate) / g, q = static_cast<size_t>(target_rate) / g;
  constexpr size_t kWindow = 1u << 16;  // input samples per window, about
  constexpr size_t kMargin = 2048;      // input samples dropped at each inner window edge
  if (static_cast<double>(total) < kBlockwiseSeconds * rate || p > kWindow / 8) {
    return resample_fourier(whole(), num);
  }
  size_t steps = 1;  // window length = p * steps, a power of two times p
  while (p * steps < kWindow) steps <<= 1;
  const size_t margin = p * ((kMargin + p - 1) / p);
  const size_t window = p * steps;
  const size_t core = window - 2 * margin;
  std::vector<float> out(num);
  std::vector<float> buf;
  for (size_t s = 0; s * q / p < num; s += core) {
    const size_t from = s >= margin ? s - margin : 0;
    size_t to = s + core + margin;
    // Past the end the window is zero-filled up to a whole step, so its grid still lines up.
    const size_t end = p * ((total + p - 1) / p);
    to = std::min(to, end);
    buf.resize(to - from);
    reader.copy(from, to, buf.data());
    const std::vector<float> y = resample_fourier(buf, (to - from) / p * q);
    const size_t first = s * q / p, last = std::min(num, (s + core) * q / p);
    const size_t offset = from * q / p;
    for (size_t j = first; j < last; ++j) out[j] = y[j - offset];
  }
  if (release) {
    for (auto& b : blocks) std::vector<float>().swap(b);
  }
  return out;
}

}  // namespace vesk
