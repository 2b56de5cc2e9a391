/*
 * Refuses JSON text that nests too deeply with a flat scan that needs no recursion, and only then
 * hands it to the parser. Parser errors are rethrown as JsonInputError, so callers have one type
 * to catch for both refusals.
 */
#include "core/json_parse.h"

namespace vesk {

void check_json_depth(std::string_view text, size_t max_depth) {
  // Counts the brackets open at this point: with max_depth 1, "[[1]]" is refused at byte 1, where
  // the count reaches 2.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          throw JsonInputError("JSON nested deeper than " + std::to_string(max_depth) + " levels (at byte " +
                               std::to_string(i) + ")");
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;  // unbalanced input is the parser's to reject
        break;
      default:
        break;
    }
  }
}

Json parse_json_bounded(std::string_view text, size_t max_depth) {
  check_json_depth(text, max_depth);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw JsonInputError(std::string("malformed JSON: ") + e.what());
  }
}

}  // namespace vesk
