#include <gtest/gtest.h>
#include <ggml.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dictation/q8_0.h"

namespace vesk {
namespace {

uint16_t half_of(float f) { return ggml_fp32_to_fp16(f); }

// ggml's reference: widen the halves with ggml, then ggml's own quantiser.
std::vector<char> reference(const std::vector<float>& x) {
  std::vector<char> out(x.size() / kQ8BlockValues * kQ8BlockBytes);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), out.data(), 0, static_cast<int64_t>(x.size() / kQ8BlockValues),
                      kQ8BlockValues, nullptr);
  return out;
}

std::vector<float> widened(const std::vector<uint16_t>& h) {
  std::vector<float> x(h.size());
  ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(h.data()), x.data(), static_cast<int64_t>(h.size()));
  return x;
}

// The first differing block, or -1.
int64_t first_bad_block(const std::vector<char>& a, const std::vector<char>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return static_cast<int64_t>(i / kQ8BlockBytes);
  }
  return a.size() == b.size() ? -1 : 0;
}

// One block of 32 halves: the given values, the rest filled with `fill`.
std::vector<uint16_t> block(std::vector<uint16_t> v, uint16_t fill = 0) {
  v.resize(kQ8BlockValues, fill);
  return v;
}

TEST(Q8Test, FiniteHalvesWidenExactly) {
  std::vector<uint16_t> finite;
  for (uint32_t h = 0; h < 65536; ++h) {
    if ((h & 0x7c00u) != 0x7c00u) finite.push_back(static_cast<uint16_t>(h));  // no infinities, NaNs
  }
  finite.push_back(0x3c00);  // an odd count: the run also ends off the vector width
  std::vector<float> ours(finite.size());
  widen_finite_halves(finite.data(), static_cast<int64_t>(finite.size()), ours.data());
  for (size_t i = 0; i < finite.size(); ++i) {
    const float theirs = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(finite[i]));
    ASSERT_EQ(std::bit_cast<uint32_t>(ours[i]), std::bit_cast<uint32_t>(theirs)) << "half 0x" << std::hex << finite[i];
  }
}

TEST(Q8Test, BlocksEqualGgmlsReferenceQuantiser) {
  const uint16_t inf = 0x7c00, nan = 0x7e00, snan = 0x7c01;
  std::mt19937 rng(7);
  auto random_halves = [&](size_t n, uint16_t mask) {
    std::vector<uint16_t> v(n);
    for (auto& h : v) {
      do h = static_cast<uint16_t>(rng() & mask);
      while ((h & 0x7c00u) == 0x7c00u);
    }
    return v;
  };
  struct Case {
    std::string name;
    std::vector<uint16_t> halves;
  };
  std::vector<Case> cases = {
      {"zeros and negative zeros", block({0x0000, 0x8000, 0x8000})},
      // Scale 1: these land exactly halfway between two integers and must round away from zero.
      {"halfway values", block({half_of(127), half_of(2.5f), half_of(-2.5f), half_of(0.5f), half_of(-0.5f),
                                half_of(63.5f), half_of(-63.5f), half_of(1.5f), half_of(-126.5f)})},
      {"largest magnitude negative", block({half_of(-3.0f), half_of(1.0f), half_of(-1.5f)}, half_of(0.25f))},
      {"subnormal halves only", block({0x0001, 0x8001, 0x03ff, 0x83ff, 0x0200, 0x0155})},
      {"subnormal beside normal", block({0x0001, 0x0400, 0x83ff, half_of(1e-3f)})},
      {"largest finite half", block({0x7bff, 0xfbff, half_of(1.0f)})},
      {"an infinity", block({inf, half_of(1.0f), half_of(-2.0f)})},
      {"negative infinity", block({static_cast<uint16_t>(inf | 0x8000), half_of(1.0f)})},
      {"a quiet NaN", block({half_of(1.0f), nan})},
      {"a signalling NaN", block({snan, half_of(-1.0f)})},
      // Many blocks: more than one group of scales, and a group that ends early.
      {"random weights", random_halves(kQ8BlockValues * 131, 0xbfff)},
      {"random bit patterns", random_halves(kQ8BlockValues * 67, 0xffff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = widened(c.halves);
    const auto want = reference(x);
    std::vector<char> from_halves(want.size()), from_floats(want.size());
    quantize_q8_0(c.halves.data(), static_cast<int64_t>(c.halves.size()), from_halves.data());
    quantize_q8_0(x.data(), static_cast<int64_t>(x.size()), from_floats.data());
    EXPECT_EQ(first_bad_block(from_halves, want), -1);
    EXPECT_EQ(first_bad_block(from_floats, want), -1);
  }
}

TEST(Q8Test, FloatsThatAreNoHalvesEqualGgmlsReferenceQuantiser) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(kQ8BlockValues * 97);
  for (auto& v : x) v = u(rng);
  // A block with a tiny scale, one with halfway values at scale 1, one with a float infinity.
  for (int j = 0; j < 32; ++j) x[j] *= 1e-30f;
  const float halfway[] = {127.0f, 2.5f, -2.5f, 0.5f, -0.5f, 100.5f, -100.5f};
  std::copy(std::begin(halfway), std::end(halfway), x.begin() + 32);
  x[64 + 5] = INFINITY;
  const auto want = reference(x);
  std::vector<char> got(want.size());
  quantize_q8_0(x.data(), static_cast<int64_t>(x.size()), got.data());
  EXPECT_EQ(first_bad_block(got, want), -1);
}

}  // namespace
}  // namespace vesk
