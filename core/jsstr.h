#pragma once

#include <optional>
#include <string>

namespace vesk {

// The single-quoted script literal of a text; nothing gives null. Backslashes are doubled,
// then single quotes, line feeds, carriage returns and the two Unicode line separators are
// escaped, so the literal always decodes to exactly the text.
std::string js_str(const std::optional<std::string>& text);

}  // namespace vesk
