#include "dictation/q8_0.h"

#include <ggml.h>

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Built with -ffp-contract=off (see CMakeLists.txt): a fused multiply-add would round
// differently from ggml's quantiser.

namespace vesk {

namespace {

constexpr int kBlock = static_cast<int>(kQ8BlockValues);
// Scales are converted to float16 in groups, by ggml's own conversion.
constexpr int kGroup = 64;

inline float half_value(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t mag = h & 0x7fffu;
  // Normal: move exponent and mantissa into place and rebias the exponent from 15 to 127.
  const uint32_t normal = (mag << 13) + (112u << 23);
  // Subnormal: the mantissa counts units of 2^-24, exact as a float.
  const uint32_t subnormal = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(mag)) * 0x1p-24f);
  const uint32_t is_subnormal = 0u - static_cast<uint32_t>(mag < 0x400u);  // all ones or zero
  return std::bit_cast<float>(sign | (subnormal & is_subnormal) | (normal & ~is_subnormal));
}

// The halves of a run widened to floats; exact for finite values.
inline void widen_portable(const uint16_t* h, float* x, int64_t n) {
  for (int64_t j = 0; j < n; ++j) x[j] = half_value(h[j]);
}

#if defined(__x86_64__)
// The same with the processor's own conversion instruction, where it has one.
[[gnu::target("avx2,f16c")]] void widen_f16c(const uint16_t* h, float* x, int64_t n) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(x + j, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + j))));
  }
  for (; j < n; ++j) x[j] = half_value(h[j]);
}

const bool kHasF16c = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
#endif

inline void widen(const uint16_t* h, float* x, int64_t n) {
#if defined(__x86_64__)
  if (kHasF16c) {
    widen_f16c(h, x, n);
    return;
  }
#endif
  widen_portable(h, x, n);
}

// Round half away from zero, as roundf does, for |v| well inside the int range.
inline int8_t round_away(float v) {
  int32_t t = static_cast<int32_t>(v);  // toward zero
  const float rest = v - static_cast<float>(t);  // exact
  t += static_cast<int32_t>(rest >= 0.5f) - static_cast<int32_t>(rest <= -0.5f);
  return static_cast<int8_t>(t);
}

// Largest magnitude of a block as float bits; at or above 0x7f800000 the block holds an
// infinity or a NaN. For other floats the order of the bits is the order of the magnitudes.
inline uint32_t max_magnitude_bits(const float* x) {
  int32_t m = 0;
  for (int j = 0; j < kBlock; ++j) {
    const int32_t b = static_cast<int32_t>(std::bit_cast<uint32_t>(x[j]) & 0x7fffffffu);
    m = b > m ? b : m;
  }
  return static_cast<uint32_t>(m);
}

// Quantises up to kGroup blocks of floats; `x` holds nb * 32 values.
[[gnu::always_inline]] inline void quantize_group(const float* x, int nb, char* out) {
  float scale[kGroup];
  ggml_fp16_t scale_half[kGroup];
  bool special[kGroup];
  for (int b = 0; b < nb; ++b) {
    const float* xb = x + b * kBlock;
    const uint32_t bits = max_magnitude_bits(xb);
    special[b] = bits >= 0x7f800000u;
    scale[b] = 0.0f;
    if (special[b]) continue;  // quantised by ggml below
    const float d = std::bit_cast<float>(bits) / 127.0f;
    scale[b] = d;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    int8_t* q = reinterpret_cast<int8_t*>(out + b * kQ8BlockBytes + 2);
    int8_t tmp[kBlock];
    for (int j = 0; j < kBlock; ++j) tmp[j] = round_away(xb[j] * id);
    std::memcpy(q, tmp, kBlock);
  }
  ggml_fp32_to_fp16_row(scale, scale_half, nb);
  for (int b = 0; b < nb; ++b) {
    char* block = out + b * kQ8BlockBytes;
    if (special[b]) {
      ggml_quantize_chunk(GGML_TYPE_Q8_0, x + b * kBlock, block, 0, 1, kBlock, nullptr);
    } else {
      std::memcpy(block, &scale_half[b], 2);
    }
  }
}

}  // namespace

void widen_finite_halves(const uint16_t* halves, int64_t n, float* out) { widen(halves, out, n); }

[[gnu::target_clones("avx2", "default")]] void quantize_q8_0(const float* values, int64_t n, void* out) {
  char* o = static_cast<char*>(out);
  const int64_t blocks = n / kBlock;
  for (int64_t b = 0; b < blocks; b += kGroup) {
    const int nb = static_cast<int>(blocks - b < kGroup ? blocks - b : kGroup);
    quantize_group(values + b * kBlock, nb, o + b * kQ8BlockBytes);
  }
}

[[gnu::target_clones("avx2", "default")]] void quantize_q8_0(const uint16_t* halves, int64_t n, void* out) {
  char* o = static_cast<char*>(out);
  const int64_t blocks = n / kBlock;
  float x[kGroup * kBlock];
  for (int64_t b = 0; b < blocks; b += kGroup) {
    const int nb = static_cast<int>(blocks - b < kGroup ? blocks - b : kGroup);
    const uint16_t* h = halves + b * kBlock;
    widen(h, x, nb * kBlock);
    // Blocks with an infinity or a NaN take ggml's own conversion of the halves.
    for (int k = 0; k < nb; ++k) {
      uint32_t top = 0;
      for (int j = 0; j < kBlock; ++j) top |= (h[k * kBlock + j] & 0x7c00u) == 0x7c00u;
      if (top) ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(h + k * kBlock), x + k * kBlock, kBlock);
    }
    quantize_group(x, nb, o + b * kQ8BlockBytes);
  }
}

}  // namespace vesk
