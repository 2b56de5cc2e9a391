/*
 * Exercises the depth-limited JSON reader by giving it text that sits just under, on or far past
 * the nesting limit, plus text that is simply malformed. A table drives the first test: accepted
 * rows must parse without throwing, refused rows must throw JsonInputError with the listed words
 * in its message. The second test checks what a successful parse returns and calls the depth check
 * by itself with a smaller limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json_parse.h"

namespace vesk {
namespace {

TEST(JsonParseBounded, RefusesDeepNestingAndReadsEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    const char* error;  // part of the message when refused
  };
  // With a limit of 64 this is 64 opening and 64 closing brackets, the deepest text still
  // accepted. One more pair around it makes 65 levels, so the two strings pin the limit from both
  // sides.
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string over_limit = "[" + at_limit + "]";
  const Case cases[] = {
      {"arrays_at_the_limit", at_limit, true, ""},
      {"arrays_one_over", over_limit, false, "nested deeper than 64 levels"},
      {"objects_one_over", [] {
         std::string s;
         // The <= makes one object more than the limit, 65 for a limit of 64. The innermost value
         // and the matching braces keep the text well formed, so depth is the one reason to refuse
         // it.
         for (size_t i = 0; i <= kMaxJsonDepth; ++i) s += "{\"a\":";
         s += "1";
         for (size_t i = 0; i <= kMaxJsonDepth; ++i) s += "}";
         return s;
       }(), false, "nested deeper than"},
      {"100000_open_brackets", std::string(100000, '['), false, "nested deeper than"},
      {"100000_open_braces", std::string(100000, '{'), false, "nested deeper than"},
      {"brackets_inside_strings_do_not_count", "[\"" + std::string(1000, '[') + "\"]", true, ""},
      {"escaped_quote_keeps_the_string_open", "[\"\\\"" + std::string(1000, '{') + "\"]", true, ""},
      {"escaped_backslash_ends_before_the_quote", "[\"\\\\\", " + over_limit + "]", false, "nested deeper"},
      {"many_shallow_values", [] {
         std::string s = "[";
         for (int i = 0; i < 10000; ++i) s += (i ? ",[1]" : "[1]");
         return s + "]";
       }(), true, ""},
      {"cut_in_half", "{\"a\": [1, 2", false, "malformed JSON"},
      {"invalid_utf8", "[\"\xff\"]", false, "malformed JSON"},
      {"empty", "", false, "malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW((void)parse_json_bounded(c.text));
      continue;
    }
    // Only JsonInputError is caught. An exception of another type leaves the test body and fails
    // the test, so a refusal has to arrive as this type.
    try {
      (void)parse_json_bounded(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonInputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(JsonParseBounded, KeepsValuesAndKeyOrder) {
  // The keys are deliberately not in alphabetical order: a map that sorted them would print a
  // before z.
  const Json v = parse_json_bounded("{\"z\": [1, {\"b\": null}], \"a\": \"\\u00fc\"}");
  EXPECT_EQ(v.dump(), "{\"z\":[1,{\"b\":null}],\"a\":\"\xC3\xBC\"}");
  // Ten unclosed brackets pass, so this check measures depth and leaves malformed text to the
  // parser.
  EXPECT_NO_THROW(check_json_depth(std::string(10, '['), 10));
  EXPECT_THROW(check_json_depth(std::string(11, '['), 10), JsonInputError);
}

}  // namespace
}  // namespace vesk
