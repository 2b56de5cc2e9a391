#pragma once

#include <map>
#include <string>

namespace vesk {

// Status colour name -> the "#rrggbb" colour in which a natively painted pill draws its dot.
// The names are the dictation states' names, not descriptions of the colours.
extern const std::map<std::string, std::string> COLORS;

// The dot colour for a name outside COLORS, the empty name included.
inline constexpr const char* OVERLAY_FALLBACK_COLOR = "#444444";

// COLORS[name], or OVERLAY_FALLBACK_COLOR when the name is not in the table.
std::string overlay_color(const std::string& name);

}  // namespace vesk
