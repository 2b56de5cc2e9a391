#pragma once

#include <string>

namespace vesk {

// White space at both ends removed (space, tab, line feed, carriage return, vertical tab,
// form feed, and the separators 0x1c to 0x1f).
std::string trim_space(const std::string& s);

// True when the text is empty or white space only.
bool is_blank(const std::string& s);

// Number of characters of a UTF-8 text (every byte that does not continue a sequence).
size_t count_chars(const std::string& s);

// A number of seconds with one decimal, as the log writes them ("2.5").
std::string seconds_tenths(double seconds);

}  // namespace vesk
