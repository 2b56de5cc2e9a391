/*
 * Looks up the dot colour for a status name and gives one fixed grey for names the table lacks.
 */
#include "overlay/colors.h"

namespace vesk {

const std::map<std::string, std::string> COLORS = {
    {"red", "#f97316"},
    {"yellow", "#60a5fa"},
    {"green", "#3b82f6"},
};

std::string overlay_color(const std::string& name) {
  auto it = COLORS.find(name);
  return it == COLORS.end() ? std::string(OVERLAY_FALLBACK_COLOR) : it->second;
}

}  // namespace vesk
