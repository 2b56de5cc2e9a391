#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vesk {

using Json = nlohmann::ordered_json;

// Writers for the file and message formats whose bytes matter.

// Indented form: `indent` spaces per level, one member or element per line, ", " never
// used between lines, ": " after keys, empty containers as {} and [], `line_end` between
// lines and none at the end. With ascii_only, every character outside printable ASCII is a
// lower-case \u escape (surrogate pairs beyond the BMP); otherwise UTF-8 passes through.
std::string write_json_indented(const Json& value, int indent, bool ascii_only,
                                const char* line_end = "\n");

// One-line form with the given separators, e.g. (", ", ": ").
std::string write_json_line(const Json& value, bool ascii_only, const char* item_sep = ", ",
                            const char* key_sep = ": ");

// Appends `s` as a quoted JSON string literal.
void append_json_string(std::string& out, const std::string& s, bool ascii_only);

// Decodes UTF-8; invalid sequences become U+FFFD. Returns false if any was invalid.
bool decode_utf8(const std::string& s, std::u32string& out);
std::string encode_utf8(const std::u32string& s);
bool is_valid_utf8(const std::string& s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(const std::string& s);

// Whether a stored or page-given value counts as set: null, false, 0, "" and empty
// containers do not.
bool is_truthy(const Json& v);

}  // namespace vesk
