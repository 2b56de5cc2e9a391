// Dragging the window titled "VESK" with the mouse under Wine. The cursor is moved with
// SetCursorPos and the left button pressed and released with SendInput, so the drag loop
// reads the real button state and cursor position.
#include "platform/win32_drag.h"
#include "harness.h"

namespace {

// The cursor moves through the X server; wait until Windows' view of it has caught up.
void move_cursor(int x, int y) {
  SetCursorPos(x, y);
  bool there = win32_test::wait_until([&] {
    POINT p{};
    GetCursorPos(&p);
    return p.x == x && p.y == y;
  });
  CHECK_MSG(there, "the cursor did not reach " << x << "," << y);
}

// Presses or releases the left button where the cursor is. Wine may take the position of
// injected input from the X pointer, so the cursor is placed again afterwards.
void left_button(bool down) {
  POINT at{};
  GetCursorPos(&at);
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  SendInput(1, &in, sizeof in);
  move_cursor(at.x, at.y);
}

bool button_is_down() { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }

// Waits until the window's top-left corner is at (x, y).
bool window_reaches(const win32_test::TestWindow& w, int x, int y) {
  return win32_test::wait_until([&] {
    RECT r = w.rect();
    return r.left == x && r.top == y;
  });
}

std::string where(const win32_test::TestWindow& w) {
  RECT r = w.rect();
  return std::to_string(r.left) + "," + std::to_string(r.top);
}

}  // namespace

WIN32_TEST(drag_keeps_the_grabbed_point_under_the_cursor_until_release) {
  win32_test::TestWindow settings(L"VESK", 200, 150, 480, 300);
  move_cursor(260, 170);  // a point of the title bar, 60 by 20 from the corner
  left_button(true);
  REQUIRE(win32_test::wait_until(button_is_down));

  vesk::start_window_drag(L"VESK");
  struct Step {
    int cx, cy;  // cursor
    int wx, wy;  // where the window's corner must be
  };
  // Positions follow from the start of the drag, also past the screen's top-left edge.
  const Step steps[] = {{300, 200, 240, 180}, {500, 420, 440, 400}, {100, 60, 40, 40}, {30, 5, -30, -15}};
  for (const Step& s : steps) {
    move_cursor(s.cx, s.cy);
    CHECK_MSG(window_reaches(settings, s.wx, s.wy),
              "cursor " << s.cx << "," << s.cy << ": window at " << where(settings) << ", want " << s.wx
                        << "," << s.wy);
  }
  // The window keeps its size while it moves.
  RECT r = settings.rect();
  CHECK(r.right - r.left == 480 && r.bottom - r.top == 300);

  left_button(false);
  REQUIRE(win32_test::wait_until([] { return !button_is_down(); }));
  Sleep(50);  // the loop sees the release at its next poll
  RECT at_release = settings.rect();
  move_cursor(400, 400);
  Sleep(150);
  RECT later = settings.rect();
  CHECK_MSG(later.left == at_release.left && later.top == at_release.top,
            "moved after release to " << where(settings));
}

WIN32_TEST(press_and_release_without_moving_leaves_the_window_in_place) {
  win32_test::TestWindow settings(L"VESK", 120, 90, 300, 200);
  move_cursor(150, 100);
  left_button(true);
  REQUIRE(win32_test::wait_until(button_is_down));
  vesk::start_window_drag(L"VESK");
  Sleep(60);
  left_button(false);
  Sleep(60);
  move_cursor(350, 300);
  Sleep(100);
  CHECK_MSG(window_reaches(settings, 120, 90), "window at " << where(settings));
}
