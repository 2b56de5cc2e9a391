#include "core/text.h"

#include <cstdio>

namespace vesk {

namespace {
// ASCII white space as text processing counts it, with the separators 0x1c to 0x1f.
constexpr const char* kSpace = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
}

std::string trim_space(const std::string& s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool is_blank(const std::string& s) { return s.find_first_not_of(kSpace) == std::string::npos; }

size_t count_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string seconds_tenths(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace vesk
