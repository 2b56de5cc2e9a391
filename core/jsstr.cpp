#include "core/jsstr.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vesk {

std::string js_str(const std::optional<std::string>& text) {
  if (!text) return "null";
  const std::string& s = *text;
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line inside a script literal in older engines.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string js_number(double v) {
  if (!std::isfinite(v)) return "0";
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);  // the shortest form that reads back as v
  return ec == std::errc() ? std::string(text, end) : "0";
}

}  // namespace vesk
