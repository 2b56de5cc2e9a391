/*
 * Paints the pill with GDI+ into a memory bitmap and hands it to a layered window that lives on
 * its own thread. Callers do not paint: update stores the text and colour under _state_lock and
 * queues a repaint, while show and hide just queue a command. A timer on the overlay thread drains
 * that queue in order, so calls return at once and take effect at a later tick. The constructor
 * waits until the window has been set up, and the destructor waits for the thread's message loop
 * to end.
 */
#include "overlay/win32_overlay.h"

#include <gdiplus.h>

#include <cstring>

#include "overlay/colors.h"

namespace vesk {

namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

constexpr const wchar_t* kClassName = L"VESKOverlay";
constexpr UINT_PTR kTimerId = 1;
// Nothing wakes the overlay thread when a command is queued, so this period is roughly how long a
// call may wait before it shows.
constexpr UINT kTickMs = 50;
// Every colour of the pill is drawn with this alpha.
constexpr unsigned kAlpha = 240;

// A character that is not a hex digit counts as 0, so a malformed colour still gives a value to
// paint with.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Both digits must lie inside the string, otherwise the byte is 0. For "#1c2a3a" at 3 the digits
// are '2' and 'a', giving 2 * 16 + 10 = 42.
unsigned hex_byte(const std::string& s, size_t at) {
  if (at + 1 >= s.size()) return 0;
  return static_cast<unsigned>(hex_digit(s[at]) * 16 + hex_digit(s[at + 1]));
}

std::wstring widen(const std::string& utf8) {
  // The conversion call rejects a length of zero, so the empty text returns early. The first call
  // below measures and the second fills; the explicit length keeps a terminator out of the count.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Floor division: a screen narrower than the pill gives a negative x.
int floor_div(int a, int b) {
  // For -121 / 2 the division gives -60 with a remainder, and the differing signs take it down to
  // -61.
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct ThreadBody {
  std::function<void()> body;
};

// Owns the ThreadBody that CreateThread passed as its single pointer, and frees it before the body
// starts, since the body runs as long as the window does.
DWORD WINAPI thread_entry(LPVOID param) {
  ThreadBody* start = static_cast<ThreadBody*>(param);
  std::function<void()> body = std::move(start->body);
  delete start;
  body();
  return 0;
}

// Takes the lock exclusively in spite of its name, so readers exclude each other too. SRW locks
// are not recursive: a thread must not take one it already holds.
class SharedLock {
 public:
  explicit SharedLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~SharedLock() { ReleaseSRWLockExclusive(&lock_); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SRWLOCK& lock_;
};

}  // namespace

std::uint32_t argb(const std::string& color, unsigned alpha) {
  // The offsets 1, 3 and 5 skip the '#'. "#0c1117" with alpha 240 becomes 0xF00C1117.
  return (alpha & 0xFFu) << 24 | hex_byte(color, 1) << 16 | hex_byte(color, 3) << 8 | hex_byte(color, 5);
}

_Win32OverlayPill::_Win32OverlayPill(ThreadStarter start_thread) {
  _ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  _done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The body uses this object from the other thread, so the object has to outlive it; the
  // destructor's wait on _done sees to that.
  std::function<void()> body = [this] { _run(); };
  if (start_thread) {
    // The starter must really run the body, because the wait below has no time limit.
    start_thread(std::move(body));
  } else {
    auto* start = new ThreadBody{std::move(body)};
    HANDLE thread = CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
    if (!thread) {
      // No overlay thread: no window either, and commands are queued but never run.
      delete start;
      return;
    }
    // Closing the handle does not stop the thread; its end is reported through _done instead.
    CloseHandle(thread);
  }
  WaitForSingleObject(_ready, INFINITE);
}

_Win32OverlayPill::~_Win32OverlayPill() {
  // WM_CLOSE destroys the window, whose WM_DESTROY ends the message loop and the thread.
  if (_hwnd) {
    SendMessageW(_hwnd, WM_CLOSE, 0, 0);
    WaitForSingleObject(_done, INFINITE);
  }
  CloseHandle(_ready);
  CloseHandle(_done);
}

void _Win32OverlayPill::update(const std::string& text, const std::string& color) {
  {
    // The lock is released before _push takes the other one, so the two are not held together. A
    // later update overwrites the text, and every repaint still queued then paints the newest
    // state.
    SharedLock lock(_state_lock);
    _text = text;
    _color = overlay_color(color);
  }
  _push(Command::repaint);
}

void _Win32OverlayPill::show() { _push(Command::show); }

void _Win32OverlayPill::hide() { _push(Command::hide); }

void _Win32OverlayPill::set_frame_observer(std::function<void(const OverlayFrame&)> observer) {
  SharedLock lock(_state_lock);
  _observer = std::move(observer);
}

void _Win32OverlayPill::_push(Command command) {
  SharedLock lock(_queue_lock);
  _queue.push_back(command);
}

void _Win32OverlayPill::_run() {
  GdiplusStartupInput input;
  input.GdiplusVersion = 1;
  input.DebugEventCallback = nullptr;
  input.SuppressBackgroundThread = FALSE;
  input.SuppressExternalCodecs = FALSE;
  ULONG_PTR token = 0;  // GDI+ stays started for the life of the process
  GdiplusStartup(&token, &input, nullptr);

  const int x = floor_div(GetSystemMetrics(SM_CXSCREEN) - PILL_W, 2);
  const int y = 10;

  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.style = 0;
  wc.lpfnWndProc = wnd_proc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = module;
  wc.hIcon = nullptr;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = nullptr;
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = kClassName;
  RegisterClassW(&wc);  // fails harmlessly when the class already exists

  // The window is created without WS_VISIBLE and stays hidden until a show command.
  // WS_EX_NOACTIVATE keeps a click from taking the focus away from the window the user works in.
  HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                              kClassName, L"", WS_POPUP, x, y, PILL_W, PILL_H, nullptr, nullptr,
                              module, nullptr);
  // The window procedure finds its pill here; set before any timer message can arrive.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  _hwnd = hwnd;
  SetTimer(hwnd, kTimerId, kTickMs, nullptr);
  // Signalled after _hwnd is stored, so the constructor's caller can read the handle as soon as it
  // returns.
  SetEvent(_ready);

  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; either one ends the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  SetEvent(_done);
}

LRESULT CALLBACK _Win32OverlayPill::wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_TIMER: {
      auto* pill = reinterpret_cast<_Win32OverlayPill*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (pill) pill->_drain();
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

// Runs every queued command, also those that other threads append while it runs.
void _Win32OverlayPill::_drain() {
  for (;;) {
    Command command;
    {
      // The lock covers just the removal of one command. Painting and the observer run without it,
      // so callers are not held up and an observer may itself call update, show or hide.
      SharedLock lock(_queue_lock);
      if (_queue.empty()) return;
      command = _queue.front();
      _queue.pop_front();
    }
    switch (command) {
      case Command::repaint:
        _repaint();
        break;
      case Command::show:
        // A layered window has no picture until it is given one, so the current state is painted
        // before the window appears.
        _repaint();
        ShowWindow(_hwnd, SW_SHOWNOACTIVATE);
        break;
      case Command::hide:
        ShowWindow(_hwnd, SW_HIDE);
        break;
    }
  }
}

void _Win32OverlayPill::_repaint() {
  constexpr int W = PILL_W;
  constexpr int H = PILL_H;
  std::string text;
  std::string color;
  std::function<void(const OverlayFrame&)> observer;
  {
    // Copies are taken so that the slow drawing below runs without the lock and uses one
    // consistent text and colour.
    SharedLock lock(_state_lock);
    text = _text;
    color = _color;
    observer = _observer;
  }

  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);

  BITMAPINFOHEADER header{};
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = W;
  header.biHeight = -H;  // rows run from top to bottom
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(mem, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                 nullptr, 0);
  HGDIOBJ previous = SelectObject(mem, dib);
  // Zero is fully transparent, which leaves the corners outside the capsule invisible.
  if (bits) std::memset(bits, 0, static_cast<size_t>(W) * H * 4);

  GpGraphics* graphics = nullptr;
  GdipCreateFromHDC(mem, &graphics);
  GdipSetSmoothingMode(graphics, SmoothingModeAntiAlias);
  GdipSetTextRenderingHint(graphics, TextRenderingHintClearTypeGridFit);

  // The capsule: two half-circles joined by straight edges, one pixel in from every side.
  const REAL d = static_cast<REAL>(H);
  GpPath* path = nullptr;
  GdipCreatePath(FillModeAlternate, &path);
  // With H = 40 the left arc fills x 1 to 39 and runs from the bottom over the left to the top.
  // The right one fills x 181 to 219 and runs from the top to the bottom, so the path joins them
  // with straight edges.
  GdipAddPathArc(path, 1, 1, d - 2, d - 2, 90, 180);
  GdipAddPathArc(path, W - d + 1, 1, d - 2, d - 2, 270, 180);
  GdipClosePathFigure(path);

  GpSolidFill* fill = nullptr;
  GdipCreateSolidFill(argb("#0c1117", kAlpha), &fill);
  GdipFillPath(graphics, fill, path);
  GdipDeleteBrush(fill);

  GpPen* pen = nullptr;
  GdipCreatePen1(argb("#1c2a3a", kAlpha), 1.5f, UnitPixel, &pen);
  GdipDrawPath(graphics, pen, path);
  GdipDeletePen(pen);
  GdipDeletePath(path);

  GpSolidFill* dot = nullptr;
  GdipCreateSolidFill(argb(color, kAlpha), &dot);
  GdipFillEllipse(graphics, dot, 16, 13, 12, 12);
  GdipDeleteBrush(dot);

  GpFontFamily* family = nullptr;
  GdipCreateFontFamilyFromName(L"Segoe UI", nullptr, &family);
  GpFont* font = nullptr;
  GdipCreateFont(family, 11, FontStyleBold, UnitPixel, &font);
  GpSolidFill* ink = nullptr;
  GdipCreateSolidFill(argb("#e0e0e0", kAlpha), &ink);
  // The box starts right of the dot and is 166 pixels wide, ending at 204: 16 pixels remain on the
  // right, as many as lie left of the dot.
  RectF box(38, 0, static_cast<REAL>(W - 54), static_cast<REAL>(H));
  GpStringFormat* format = nullptr;
  GdipCreateStringFormat(0, 0, &format);
  GdipSetStringFormatLineAlign(format, StringAlignmentCenter);
  std::wstring wide = widen(text);
  GdipDrawString(graphics, wide.c_str(), static_cast<INT>(wide.size()), font, &box, format, ink);

  GdipDeleteStringFormat(format);
  GdipDeleteBrush(ink);
  GdipDeleteFont(font);
  GdipDeleteFontFamily(family);
  GdipDeleteGraphics(graphics);

  SIZE size{W, H};
  POINT source{0, 0};
  BLENDFUNCTION blend{};
  blend.BlendOp = AC_SRC_OVER;
  blend.BlendFlags = 0;
  // 255 adds no fading of its own, so the alpha of the pixels alone decides.
  blend.SourceConstantAlpha = 255;
  blend.AlphaFormat = AC_SRC_ALPHA;
  UpdateLayeredWindow(_hwnd, screen, nullptr, &size, mem, &source, 0, &blend, ULW_ALPHA);

  if (observer && bits) {
    // GDI may batch its drawing; it must be finished before the pixels are read directly.
    GdiFlush();
    observer(OverlayFrame{static_cast<const std::uint32_t*>(bits), W, H, text, color});
  }

  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  SelectObject(mem, previous);
  DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

}  // namespace vesk
