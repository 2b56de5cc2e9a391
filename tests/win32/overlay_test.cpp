// The native pill under Wine: window, geometry, painted frames, command queue, GDI hygiene.
#include <intrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "harness.h"
#include "overlay/win32_overlay.h"

using vesk::_Win32OverlayPill;
using vesk::OverlayFrame;

namespace {

constexpr int W = _Win32OverlayPill::PILL_W;
constexpr int H = _Win32OverlayPill::PILL_H;

struct Frame {
  std::vector<std::uint32_t> pixels;
  std::string text;
  std::string color;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * W + x]; }
};

// A pill whose painted frames are copied out as they are made.
class Pill {
 public:
  Pill() : pill_(std::make_unique<_Win32OverlayPill>()) {
    pill_->set_frame_observer([this](const OverlayFrame& f) {
      Frame copy{{f.pixels, f.pixels + static_cast<size_t>(f.width) * f.height}, f.text, f.color};
      AcquireSRWLockExclusive(&lock_);
      frames_.push_back(std::move(copy));
      ReleaseSRWLockExclusive(&lock_);
    });
  }
  _Win32OverlayPill& operator*() { return *pill_; }
  _Win32OverlayPill* operator->() { return pill_.get(); }
  size_t count() {
    AcquireSRWLockShared(&lock_);
    size_t n = frames_.size();
    ReleaseSRWLockShared(&lock_);
    return n;
  }
  Frame frame(size_t i) {
    AcquireSRWLockShared(&lock_);
    Frame f = frames_.at(i);
    ReleaseSRWLockShared(&lock_);
    return f;
  }
  bool wait_frames(size_t n, DWORD timeout_ms = 3000) {
    return win32_test::wait_until([&] { return count() >= n; }, timeout_ms);
  }
  // Returns right after a timer drain, so that the next calls fall within one tick.
  void sync_to_tick() {
    size_t n = count();
    pill_->update("sync", "");
    wait_frames(n + 1);
  }

 private:
  std::unique_ptr<_Win32OverlayPill> pill_;
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<Frame> frames_;
};

struct Rgba {
  double r, g, b, a;  // premultiplied, 0..255
};

// "#rrggbb" at an alpha, premultiplied (read here independently of the code under test).
Rgba premultiplied(const std::string& hex, double alpha) {
  unsigned r = 0, g = 0, b = 0;
  std::sscanf(hex.c_str(), "#%2x%2x%2x", &r, &g, &b);
  return {r * alpha / 255, g * alpha / 255, b * alpha / 255, alpha};
}

// Porter-Duff "source over" on premultiplied colours.
Rgba over(Rgba src, Rgba dst) {
  double k = 1 - src.a / 255;
  return {src.r + dst.r * k, src.g + dst.g * k, src.b + dst.b * k, src.a + dst.a * k};
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

bool close_to(std::uint32_t pixel, Rgba want, double tolerance = 3) {
  return std::fabs(((pixel >> 24) & 0xFF) - want.a) <= tolerance &&
         std::fabs(((pixel >> 16) & 0xFF) - want.r) <= tolerance &&
         std::fabs(((pixel >> 8) & 0xFF) - want.g) <= tolerance &&
         std::fabs((pixel & 0xFF) - want.b) <= tolerance;
}

std::string describe(Rgba c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "a%.0f r%.0f g%.0f b%.0f", c.a, c.r, c.g, c.b);
  return buf;
}

const Rgba kFill = premultiplied("#0c1117", 240);

// A pixel of the screen as 0xFFRRGGBB. The virtual display's root window is black, so a
// layered window's pixel appears there as its premultiplied colour composited over black.
std::uint32_t screen_pixel(int x, int y) {
  HDC screen = GetDC(nullptr);
  COLORREF c = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return 0xFF000000u | GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c);
}

Rgba over_black(Rgba c) { return {c.r, c.g, c.b, 255}; }

// The dot is painted over the capsule's fill, both at alpha 240.
Rgba dot_over_fill(const std::string& dot) { return over(premultiplied(dot, 240), kFill); }

void check_dot(const Frame& f, const std::string& dot) {
  Rgba want = dot_over_fill(dot);
  CHECK_MSG(close_to(f.at(22, 19), want), "dot centre " << hex32(f.at(22, 19)) << " want " << describe(want));
}

// Live GDI objects of this process. GetGuiResources answers on Windows; Wine answers 0, and
// there the process's GDI handle table (the PEB's GdiSharedHandleTable) is counted instead.
struct HandleEntry {
  std::uint64_t object;
  std::uint32_t owner;
  std::uint16_t unique;
  std::uint8_t type;
  std::uint8_t flags;
  std::uint64_t user;
};
static_assert(sizeof(HandleEntry) == 24, "x64 GDI handle table entry");

long gdi_objects() {
  DWORD n = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  if (n != 0) return static_cast<long>(n);
  auto* peb = reinterpret_cast<const std::uint8_t*>(__readgsqword(0x60));
  auto* table = *reinterpret_cast<const HandleEntry* const*>(peb + 0xF8);
  if (!table) return -1;
  long live = 0;
  for (int i = 0; i < 0x10000; ++i)
    if (table[i].type != 0 && table[i].object != 0) ++live;
  return live;
}

}  // namespace

WIN32_TEST(pill_window_is_a_hidden_layered_topmost_tool_window_at_top_centre) {
  Pill pill;
  HWND hwnd = pill->hwnd();
  REQUIRE(hwnd != nullptr);
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  CHECK(std::wstring(cls) == L"VESKOverlay");
  const LONG_PTR want_ex = WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
  LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  CHECK_MSG((ex & want_ex) == want_ex, "extended style " << hex32(static_cast<std::uint32_t>(ex)));
  CHECK((GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_POPUP) != 0);
  CHECK(!IsWindowVisible(hwnd));

  const int screen = GetSystemMetrics(SM_CXSCREEN);
  const int want_x = static_cast<int>(std::floor((screen - W) / 2.0));
  RECT r{};
  GetWindowRect(hwnd, &r);
  CHECK_MSG(r.left == want_x && r.top == 10 && r.right - r.left == W && r.bottom - r.top == H,
            "screen " << screen << ": rect " << r.left << "," << r.top << " " << r.right - r.left << "x"
                      << r.bottom - r.top << ", want x " << want_x);
  // Not painted until a command asks for it.
  Sleep(150);
  CHECK(pill.count() == 0);
}

WIN32_TEST(the_platform_factory_gives_the_native_pill) {
  std::shared_ptr<vesk::OverlayPill> pill = vesk::create_overlay();
  auto* native = dynamic_cast<vesk::_Win32OverlayPill*>(pill.get());
  REQUIRE(native != nullptr);
  REQUIRE(native->hwnd() != nullptr);
  wchar_t cls[64] = {};
  GetClassNameW(native->hwnd(), cls, 64);
  CHECK(std::wstring(cls) == L"VESKOverlay");
}

WIN32_TEST(show_before_any_update_paints_the_initial_text_and_grey_dot_without_taking_focus) {
  win32_test::TestWindow app(L"focused app", 100, 200, 300, 200);
  SetForegroundWindow(app.hwnd());
  win32_test::wait_until([&] { return GetForegroundWindow() == app.hwnd(); });
  REQUIRE(GetForegroundWindow() == app.hwnd());

  Pill pill;
  pill->show();
  REQUIRE(pill.wait_frames(1));
  REQUIRE(win32_test::wait_until([&] { return IsWindowVisible(pill->hwnd()) != 0; }));
  Frame f = pill.frame(0);
  CHECK(f.text == "Recording...");
  CHECK(f.color == "#444444");
  check_dot(f, "#444444");
  Sleep(100);
  CHECK_MSG(GetForegroundWindow() == app.hwnd(), "the pill took the foreground");
  CHECK(GetForegroundWindow() != pill->hwnd());
}

WIN32_TEST(painted_frame_has_transparent_corner_capsule_fill_and_dot) {
  Pill pill;
  pill->update("Recording...", "red");
  pill->show();
  REQUIRE(pill.wait_frames(2));
  for (size_t i = 0; i < 2; ++i) {
    Frame f = pill.frame(i);
    CHECK_MSG(f.at(0, 0) == 0, "corner " << hex32(f.at(0, 0)));
    CHECK_MSG(f.at(W - 1, H - 1) == 0, "corner " << hex32(f.at(W - 1, H - 1)));
    // Inside the two half-circles, clear of the dot, the border and the text box.
    for (POINT p : {POINT{8, 20}, POINT{210, 20}})
      CHECK_MSG(close_to(f.at(p.x, p.y), kFill),
                "fill at " << p.x << "," << p.y << " " << hex32(f.at(p.x, p.y)) << " want " << describe(kFill));
    check_dot(f, "#f97316");
  }
  // The same picture reached the screen through UpdateLayeredWindow, at the pill's place.
  REQUIRE(win32_test::wait_until([&] { return IsWindowVisible(pill->hwnd()) != 0; }));
  Sleep(100);
  RECT r{};
  GetWindowRect(pill->hwnd(), &r);
  struct Probe {
    int x, y;
    Rgba want;
  };
  const Probe probes[] = {{0, 0, {0, 0, 0, 255}},
                          {8, 20, over_black(kFill)},
                          {22, 19, over_black(dot_over_fill("#f97316"))}};
  for (const Probe& p : probes) {
    std::uint32_t got = screen_pixel(r.left + p.x, r.top + p.y);
    CHECK_MSG(close_to(got, p.want), "screen at " << p.x << "," << p.y << " " << hex32(got) << " want " << describe(p.want));
  }
}

WIN32_TEST(dot_colour_follows_the_colour_table) {
  struct Case {
    const char* name;
    const char* colour;
  };
  const Case cases[] = {{"green", "#3b82f6"}, {"yellow", "#60a5fa"}, {"", "#444444"}, {"purple", "#444444"}};
  Pill pill;
  for (const Case& c : cases) {
    size_t n = pill.count();
    pill->update("Transcribing...", c.name);
    REQUIRE(pill.wait_frames(n + 1));
    Frame f = pill.frame(n);
    CHECK_MSG(f.color == c.colour, "'" << c.name << "' gave " << f.color);
    check_dot(f, c.colour);
  }
}

WIN32_TEST(show_then_hide_within_one_tick_both_run_and_leave_the_pill_hidden) {
  Pill pill;
  pill.sync_to_tick();
  size_t n = pill.count();
  pill->show();
  pill->hide();
  REQUIRE(pill.wait_frames(n + 1));  // the show's repaint ran
  Sleep(120);
  CHECK(!IsWindowVisible(pill->hwnd()));
  CHECK(pill.count() == n + 1);
  RECT r{};
  GetWindowRect(pill->hwnd(), &r);
  CHECK_MSG(screen_pixel(r.left + 22, r.top + 19) == 0xFF000000u, "a hidden pill's dot is on the screen");

  // And the other way round: the pill ends visible.
  pill.sync_to_tick();
  pill->hide();
  pill->show();
  CHECK(win32_test::wait_until([&] { return IsWindowVisible(pill->hwnd()) != 0; }));
}

WIN32_TEST(two_updates_within_one_tick_both_paint_the_second) {
  Pill pill;
  pill.sync_to_tick();
  size_t n = pill.count();
  pill->update("Recording...", "red");
  pill->update("Processing...", "green");
  REQUIRE(pill.wait_frames(n + 2));
  Sleep(120);
  CHECK(pill.count() == n + 2);
  for (size_t i = n; i < n + 2; ++i) {
    Frame f = pill.frame(i);
    CHECK_MSG(f.text == "Processing...", "frame " << i << " text " << f.text);
    check_dot(f, "#3b82f6");
  }
}

WIN32_TEST(repaints_release_every_gdi_object) {
  // The counter must see a single object come and go, or the comparison below means nothing.
  long base = gdi_objects();
  HBRUSH probe = CreateSolidBrush(RGB(1, 2, 3));
  long with_probe = gdi_objects();
  DeleteObject(probe);
  REQUIRE_MSG(with_probe == base + 1 && gdi_objects() == base,
              "counter " << base << " -> " << with_probe << " -> " << gdi_objects());

  Pill pill;
  pill->update("warm-up", "red");  // first use loads fonts and stock objects once
  REQUIRE(pill.wait_frames(1));
  Sleep(100);
  const long before = gdi_objects();
  for (int i = 0; i < 200; ++i) pill->update(i % 2 ? "Recording..." : "Transcribing...", i % 3 ? "red" : "green");
  REQUIRE(pill.wait_frames(201, 10000));
  Sleep(100);
  const long after = gdi_objects();
  CHECK_MSG(after == before, "GDI objects " << before << " before 200 repaints, " << after << " after");
}
