#pragma once

// Parsing of JSON that comes from outside the program (files, page calls, server answers).
// nlohmann/json builds, copies, compares and writes values recursively, so a text nested
// deeply enough would exhaust the stack long after parsing. Such texts are refused before a
// value is built.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace vesk {

// Far above anything the program reads (its own files nest three levels deep).
inline constexpr size_t kMaxJsonDepth = 64;

class JsonInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws JsonInputError when arrays and objects in `text` nest deeper than `max_depth`.
// Brackets inside strings do not count. Only the nesting is checked here.
void check_json_depth(std::string_view text, size_t max_depth = kMaxJsonDepth);

// Parses `text` (strict JSON, UTF-8); throws JsonInputError with the reason on malformed or
// too deeply nested input.
Json parse_json_bounded(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace vesk
