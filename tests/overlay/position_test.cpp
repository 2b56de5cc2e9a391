// Where the pill sits for a given screen width.
#include <gtest/gtest.h>

#include <optional>

#include "overlay/overlay.h"

namespace vesk {
namespace {

struct PositionCase {
  std::optional<int> screen_width;
  int width;
  int x;
};

TEST(TopCenterPos, CentresWithFloorDivisionTenPixelsBelowTheTop) {
  const PositionCase cases[] = {
      {1024, 260, 382},
      {std::nullopt, 260, 590},  // unreadable width: 1440 is assumed
      {259, 260, -1},            // narrower than the pill: floor, not truncation toward zero
      {257, 260, -2},
      {260, 260, 0},
      {1280, 260, 510},
      {1281, 260, 510},
      {1920, 220, 850},
      {0, 260, -130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "screen " << c.screen_width.value_or(-1) << ", width " << c.width);
    const auto [x, y] = _top_center_pos(c.width, c.screen_width);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, 10);
  }
}

}  // namespace
}  // namespace vesk
