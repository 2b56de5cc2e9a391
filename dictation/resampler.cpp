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

StreamingResampler::StreamingResampler(int rate, int target_rate) : rate_(rate), target_(target_rate) {
  if (!supports(rate, target_rate)) throw std::invalid_argument("no window-by-window resampling between these rates");
  const size_t g = std::gcd(static_cast<size_t>(rate), static_cast<size_t>(target_rate));
  p_ = static_cast<size_t>(rate) / g;
  q_ = static_cast<size_t>(target_rate) / g;
  size_t steps = 1;  // window length = p * steps, a power of two times p
  while (p_ * steps < kWindow) steps <<= 1;
  margin_ = p_ * ((kMargin + p_ - 1) / p_);
  core_ = p_ * steps - 2 * margin_;
}

bool StreamingResampler::supports(int rate, int target_rate) {
  if (rate <= 0 || target_rate <= 0) return false;
  const size_t g = std::gcd(static_cast<size_t>(rate), static_cast<size_t>(target_rate));
  return static_cast<size_t>(rate) / g <= kWindow / 8;
}

void StreamingResampler::push(const float* x, size_t n, std::vector<float>& out) {
  if (rate_ == target_) {
    out.insert(out.end(), x, x + n);
    total_ += n;
    return;
  }
  in_.insert(in_.end(), x, x + n);
  total_ += n;
  // A window that lies wholly inside the samples so far is the same whatever follows.
  while (next_ + core_ + margin_ <= total_) window(false, out);
}

void StreamingResampler::finish(std::vector<float>& out) {
  if (rate_ == target_) return;
  const size_t num = resampled_length(total_, rate_, target_);
  while (next_ * q_ / p_ < num) window(true, out);
  in_.clear();
}

void StreamingResampler::window(bool last, std::vector<float>& out) {
  const size_t s = next_;
  const size_t from = s >= margin_ ? s - margin_ : 0;
  size_t to = s + core_ + margin_;
  size_t first_out = s * q_ / p_, end_out = (s + core_) * q_ / p_;
  if (last) {
    // Past the end the window is zero-filled up to a whole step, so its grid still lines up.
    to = std::min(to, p_ * ((total_ + p_ - 1) / p_));
    end_out = std::min(end_out, resampled_length(total_, rate_, target_));
  }
  buf_.assign(to - from, 0.0f);
  const size_t have = std::min(to, total_);
  if (have > from) std::copy_n(in_.begin() + static_cast<long>(from - in_base_), have - from, buf_.begin());
  const std::vector<float> y = resample_fourier(buf_, (to - from) / p_ * q_);
  const size_t offset = from * q_ / p_;
  for (size_t j = first_out; j < end_out; ++j) out.push_back(y[j - offset]);
  next_ = s + core_;
  // The next window starts a margin before its core.
  const size_t keep_from = next_ >= margin_ ? next_ - margin_ : 0;
  if (keep_from > in_base_) {
    const size_t drop = std::min(keep_from - in_base_, in_.size());
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(drop));
    in_base_ += drop;
  }
}

std::vector<float> resample_recording(std::vector<std::vector<float>>& blocks, int rate, int target_rate,
                                      bool release) {
  size_t total = 0;
  for (const auto& b : blocks) total += b.size();
  if (rate == target_rate || static_cast<double>(total) < kBlockwiseSeconds * rate ||
      !StreamingResampler::supports(rate, target_rate)) {
    std::vector<float> x(total);
    // Block by block, so that with `release` each is freed once copied.
    size_t pos = 0;
    for (auto& b : blocks) {
      std::copy(b.begin(), b.end(), x.begin() + static_cast<long>(pos));
      pos += b.size();
      if (release) std::vector<float>().swap(b);
    }
    if (rate == target_rate) return x;
    return resample_fourier(x, resampled_length(total, rate, target_rate));
  }
  std::vector<float> out;
  out.reserve(resampled_length(total, rate, target_rate));
  StreamingResampler resampler(rate, target_rate);
  for (auto& b : blocks) {
    resampler.push(b.data(), b.size(), out);
    if (release) std::vector<float>().swap(b);
  }
  resampler.finish(out);
  return out;
}

}  // namespace vesk
