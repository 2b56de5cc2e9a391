#pragma once

#include <optional>
#include <string>

namespace vesk {

// The single-quoted script literal of a text; nothing gives null. Backslashes are doubled,
// then single quotes, line feeds, carriage returns and the two Unicode line separators are
// escaped, so the literal always decodes to exactly the text.
std::string js_str(const std::optional<std::string>& text);

// The script literal of a number, with a decimal point whatever the program's locale
// (std::to_string writes "0,5" under a locale with a decimal comma); 0 for NaN and infinities.
std::string js_number(double v);

}  // namespace vesk
