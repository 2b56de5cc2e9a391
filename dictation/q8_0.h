#pragma once

// Conversion of 16-bit and 32-bit float weights to ggml's 8-bit block format (Q8_0: per block
// of 32 values one float16 scale and 32 signed bytes). The result is byte for byte what ggml's
// reference quantiser writes, so a converted model equals one quantised by whisper.cpp's own
// tools; the loops are written so that the compiler vectorises them, and blocks holding an
// infinity or a NaN are handed to ggml itself.

#include <cstdint>

namespace vesk {

constexpr int64_t kQ8BlockValues = 32;
constexpr int64_t kQ8BlockBytes = 34;

// Exact values of finite float16s (normal or subnormal); infinities and NaNs are not handled.
void widen_finite_halves(const uint16_t* halves, int64_t n, float* out);

// `n` values (a multiple of 32) to n / 32 blocks at `out`.
void quantize_q8_0(const uint16_t* halves, int64_t n, void* out);
void quantize_q8_0(const float* values, int64_t n, void* out);

}  // namespace vesk
