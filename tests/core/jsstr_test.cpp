#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/jsstr.h"

namespace vesk {
namespace {

struct JsCase {
  const char* name;
  std::optional<std::string> text;
  std::string literal;
};

class JsStr : public ::testing::TestWithParam<JsCase> {};

TEST_P(JsStr, QuotesForAScript) { EXPECT_EQ(js_str(GetParam().text), GetParam().literal); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsStr,
    ::testing::Values(
        JsCase{"nothing_is_null", std::nullopt, "null"},
        JsCase{"empty", std::string(), "''"},
        JsCase{"apostrophe", std::string("it's"), "'it\\'s'"},
        // Backslashes are doubled before quotes get theirs, which are not doubled again.
        JsCase{"backslash_then_quote", std::string("a\\'b"), "'a\\\\\\'b'"},
        JsCase{"line_feed", std::string("a\nb"), "'a\\nb'"},
        JsCase{"carriage_return", std::string("a\rb"), "'a\\rb'"},
        JsCase{"line_separators", std::string("a\xE2\x80\xA8" "b\xE2\x80\xA9"), "'a\\u2028b\\u2029'"},
        JsCase{"passes_others", std::string("\"\t\xC3\xBC\xE2\x80\xA6"), "'\"\t\xC3\xBC\xE2\x80\xA6'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Decodes a single-quoted script literal the way a script engine does for the escapes that
// can occur; anything else after a backslash stands for itself.
std::string decode_literal(const std::string& lit) {
  EXPECT_GE(lit.size(), 2u);
  EXPECT_EQ(lit.front(), '\'');
  EXPECT_EQ(lit.back(), '\'');
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    EXPECT_NE(c, '\'') << "unescaped quote ends the literal early";
    EXPECT_NE(c, '\n');
    EXPECT_NE(c, '\r');
    if (c != '\\') { out += c; continue; }
    char e = lit[++i];
    if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 'u') {
      const std::string hex = lit.substr(i + 1, 4);
      i += 4;
      out += hex == "2028" ? "\xE2\x80\xA8" : "\xE2\x80\xA9";
    } else out += e;
  }
  return out;
}

TEST(JsStrProperty, EveryTextDecodesBackToItself) {
  std::mt19937 rng(7);
  const std::vector<std::string> atoms = {"a", "'", "\\", "\n", "\r", "\"", "\t", "\xC3\xBC",
                                          "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80", "\\n", " "};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) s += atoms[rng() % atoms.size()];
    ASSERT_EQ(decode_literal(js_str(s)), s);
  }
}

// Numbers for a script: what a script reads back, never a comma, never NaN.
TEST(JsNumber, WritesWhatAScriptReadsBack) {
  const struct {
    double v;
    const char* literal;
  } cases[] = {{0.5, "0.5"},  {65, "65"},   {-1.25, "-1.25"}, {7.9, "7.9"},
               {1e300, "1e+300"}, {std::nan(""), "0"}, {INFINITY, "0"}, {-INFINITY, "0"}};
  for (const auto& c : cases) EXPECT_EQ(js_number(c.v), c.literal) << c.v;
}

}  // namespace
}  // namespace vesk
