/*
 * Checks overlay_color against a table of three names, then with near misses such as other case or
 * added spaces.
 */
#include <gtest/gtest.h>

#include "overlay/colors.h"

namespace vesk {
namespace {

TEST(OverlayColor, MapsEachStatusNameToItsDotColour) {
  struct Case {
    const char* name;
    const char* colour;
  };
  const Case cases[] = {
      {"red", "#f97316"},
      {"yellow", "#60a5fa"},
      {"green", "#3b82f6"},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_color(c.name), c.colour) << c.name;
  // An entry added to COLORS without a case above fails here.
  EXPECT_EQ(COLORS.size(), std::size(cases));
}

TEST(OverlayColor, NamesOutsideTheTableFallBackToDarkGrey) {
  for (const char* name : {"", "Red", "blue", " red", "red ", "#f97316"})
    EXPECT_EQ(overlay_color(name), "#444444") << "'" << name << "'";
}

}  // namespace
}  // namespace vesk
