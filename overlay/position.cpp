#include "overlay/overlay.h"

namespace vesk {

std::pair<int, int> _top_center_pos(int width, std::optional<int> screen_width, int top) {
  const long long w = screen_width.value_or(DEFAULT_SCREEN_WIDTH);
  const long long span = w - width;
  // Floor division: C++ truncates toward zero, so odd negative spans need one less.
  long long x = span / 2;
  if (span % 2 != 0 && span < 0) x -= 1;
  return {static_cast<int>(x), top + 10};
}

}  // namespace vesk
