/*
 * Shows a coloured dot in the Windows notification area and turns clicks and menu choices on it
 * into calls of the functions in TrayActions. start() launches a thread that makes a hidden
 * window, adds the icon and then pumps messages until the window is destroyed. Other threads reach
 * that thread by messages alone: recording_changed() posts one and the destructor sends one, and
 * window_procedure passes both to the Impl stored in the window's user data. The actions therefore
 * run on the tray's thread. An icon the taskbar refused or lost is added again when the taskbar
 * announces itself.
 */
#include "platform/tray_win32.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "core/logging.h"
#include "core/threads.h"
#include "core/win32_error.h"
#include "overlay/colors.h"
#include "platform/win32_window_class.h"

namespace vesk::platform {

namespace {

const Logger& log_tray() {
  static const Logger logger("vesk.tray");
  return logger;
}

constexpr const wchar_t* kWindowClass = L"VeskTrayWindow";
constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;      // the icon's mouse and keyboard events
constexpr UINT kRecordingMessage = WM_APP + 2;  // recording_changed()
constexpr UINT kCloseMessage = WM_APP + 3;

// "#rrggbb" -> its channels.
void channels(const std::string& hex, BYTE& r, BYTE& g, BYTE& b) {
  // Takes "#3fb950" as 0x3fb950: the shifts give 0x3f and 0x3fb9, and the cast to BYTE keeps the
  // low byte, 0xb9. Text without hex digits after its first character makes stoul throw.
  const unsigned long v = std::stoul(hex.substr(1), nullptr, 16);
  r = static_cast<BYTE>(v >> 16);
  g = static_cast<BYTE>(v >> 8);
  b = static_cast<BYTE>(v);
}

// A round dot in the pill's colours, smoothed at its edge: the ready colour when idle, the
// recording colour while a recording runs.
HICON make_icon(bool recording) {
  // GetSystemMetrics returns 0 when it fails, so 16 is also the fallback size.
  const int size = std::max(16, GetSystemMetrics(SM_CXSMICON));
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  BYTE r = 0, g = 0, b = 0;
  channels(overlay_color(recording ? "red" : "green"), r, g, b);
  auto* pixels = static_cast<uint32_t*>(bits);
  // At size 16 the centre is 8 and the radius 7. A pixel at distance 6.5 is fully covered, one at
  // 7 gets alpha 128 and one at 7.5 none, so the soft edge is one pixel wide and ends inside the
  // bitmap.
  const double centre = size / 2.0, radius = size / 2.0 - 1.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      const double cover = std::clamp(radius - d + 0.5, 0.0, 1.0);
      const auto a = static_cast<uint32_t>(std::lround(cover * 255));
      // Premultiplied, as the alpha channel of an icon is.
      pixels[y * size + x] = (a << 24) | ((r * a / 255) << 16) | ((g * a / 255) << 8) | (b * a / 255);
    }
  }
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are freed here whether or not it made an icon.
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace

HMENU build_tray_menu(bool recording) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  AppendMenuW(menu, MF_STRING, kTrayShow, L"Show VESK");
  AppendMenuW(menu, MF_STRING, kTrayToggle, recording ? L"Stop dictation" : L"Start dictation");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kTrayQuit, L"Quit");
  // FALSE means that kTrayShow is a command id and not a position in the menu.
  SetMenuDefaultItem(menu, kTrayShow, FALSE);
  return menu;
}

struct TrayIcon::Impl {
  TrayActions actions;
  HWND window = nullptr;
  UINT taskbar_created = 0;
  HICON idle_icon = nullptr, recording_icon = nullptr;
  // Atomic because icon_shown() may read it on another thread while the tray's thread writes it.
  std::atomic<bool> shown{false};
  bool version4 = false;  // the taskbar reports NIN_SELECT for a click
  // Set once by close(); a TaskbarCreated that arrives later then adds no icon.
  bool closed = false;
  std::thread thread;

  bool recording() const { return actions.recording && actions.recording(); }

  // Serves both adding and modifying: hWnd and uID together identify the icon. NIF_SHOWTIP is
  // needed because version 4 otherwise suppresses the standard tooltip.
  NOTIFYICONDATAW data(bool recording_now) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = kIconId;
    d.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = kIconMessage;
    d.hIcon = recording_now ? recording_icon : idle_icon;
    wcsncpy(d.szTip, recording_now ? L"VESK \x2014 Recording" : L"VESK", sizeof d.szTip / sizeof d.szTip[0] - 1);
    return d;
  }

  void add() {
    NOTIFYICONDATAW d = data(recording());
    if (!Shell_NotifyIconW(NIM_ADD, &d)) {
      shown = false;
      log_tray().info("The taskbar did not take the tray icon yet; it is added when the taskbar appears");
      return;
    }
    // The version belongs to the icon just added, so it is set after each successful NIM_ADD, also
    // when Explorer has restarted.
    d.uVersion = NOTIFYICON_VERSION_4;
    version4 = Shell_NotifyIconW(NIM_SETVERSION, &d) != FALSE;
    shown = true;
    log_tray().info("Tray icon shown");
  }

  // Asks for the recording state afresh, so a message handled late still shows the current state.
  // Without an icon there is nothing to do: add() reads the state itself.
  void update() {
    if (!shown) return;
    NOTIFYICONDATAW d = data(recording());
    Shell_NotifyIconW(NIM_MODIFY, &d);
  }

  void show_menu(POINT at) {
    HMENU menu = build_tray_menu(recording());
    if (!menu) return;
    // The menu closes when the user clicks elsewhere only if its window is in the foreground.
    SetForegroundWindow(window);
    // Blocks in a message loop of its own until the menu closes; the choice then reaches
    // window_procedure as WM_COMMAND. The WM_NULL posted afterwards is the customary nudge that
    // lets the menu close properly the next time.
    TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void command(UINT id) {
    // A failure must not unwind through the system's message dispatch: it is logged here.
    const auto run = [](const std::function<void()>& fn) {
      if (!fn) return;
      try {
        fn();
      } catch (const std::exception& e) {
        log_tray().error("The tray menu's action failed: %s", e.what());
      } catch (...) {
        log_tray().error("The tray menu's action failed");
      }
    };
    switch (id) {
      case kTrayShow:
        log_tray().info("Tray menu: show the window");
        run(actions.show);
        break;
      case kTrayToggle:
        log_tray().info("Tray menu: start or stop a dictation");
        run(actions.toggle);
        break;
      case kTrayQuit:
        log_tray().info("Tray menu: quit");
        run(actions.quit);
        break;
      default:
        break;
    }
  }

  void icon_event(WPARAM wp, LPARAM lp) {
    // With version 4 the low word of lp is the event and wp holds the screen position. Before it,
    // lp is the event alone, so the position comes from the cursor.
    const UINT event = version4 ? LOWORD(lp) : static_cast<UINT>(lp);
    POINT at{};
    if (version4) {
      at = {x_of(wp), y_of(wp)};
    } else {
      GetCursorPos(&at);
    }
    switch (event) {
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
        if (event == WM_RBUTTONUP && version4) break;  // WM_CONTEXTMENU follows
        show_menu(at);
        break;
      case NIN_SELECT:
      case NIN_KEYSELECT:
        command(kTrayShow);
        break;
      case WM_LBUTTONUP:
        // Version 4 reports NIN_SELECT for the same click, which would run the action twice.
        if (!version4) command(kTrayShow);
        break;
      case WM_MBUTTONUP:
        command(kTrayToggle);
        break;
      default:
        break;
    }
  }

  // Coordinates are signed: on a monitor left of the primary one, x = -200 arrives as 0xFF38,
  // which would read as 65336 without the cast to short.
  static int x_of(WPARAM wp) { return static_cast<short>(LOWORD(wp)); }
  static int y_of(WPARAM wp) { return static_cast<short>(HIWORD(wp)); }

  // Must run on the tray's thread, since DestroyWindow works only on the thread that made the
  // window. It sends WM_DESTROY, whose handler posts the quit message that ends run().
  void close() {
    if (closed) return;
    closed = true;
    if (shown) {
      NOTIFYICONDATAW d{};
      d.cbSize = sizeof d;
      d.hWnd = window;
      d.uID = kIconId;
      Shell_NotifyIconW(NIM_DELETE, &d);
      shown = false;
    }
    DestroyWindow(window);
  }

  void run() {
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
};

namespace {

LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<TrayIcon::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages sent while CreateWindowExW still runs arrive before start() has stored the pointer.
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  // The number is known only at run time, so it cannot be a case label. It stays 0 if registering
  // failed, and must then not match WM_NULL, which is 0 too.
  if (msg == self->taskbar_created && msg != 0) {
    // Explorer started (again): the icon it had is gone.
    self->shown = false;
    if (!self->closed) self->add();
    return 0;
  }
  switch (msg) {
    case kIconMessage:
      self->icon_event(wp, lp);
      return 0;
    case WM_COMMAND:
      // A high word of 0 marks a menu choice.
      if (HIWORD(wp) == 0) self->command(LOWORD(wp));
      return 0;
    case kRecordingMessage:
      self->update();
      return 0;
    case kCloseMessage:
      self->close();
      return 0;
    case WM_CLOSE:
      return 0;  // the tray's window ends with the tray, not on request
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

bool window_class() {
  static const bool registered = platform::register_window_class(kWindowClass, window_procedure);
  return registered;
}

}  // namespace

TrayIcon::TrayIcon(TrayActions actions) : impl_(std::make_shared<Impl>()) { impl_->actions = std::move(actions); }

TrayIcon::~TrayIcon() {
  if (!impl_->window) return;
  // Returns only after the tray's thread has handled close(), so the icon has left the taskbar
  // before its images are destroyed below.
  SendMessageW(impl_->window, kCloseMessage, 0, 0);
  if (impl_->thread.joinable()) {
    // A thread cannot join itself, which would be the case if a menu action destroyed the
    // TrayIcon.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
  if (impl_->idle_icon) DestroyIcon(impl_->idle_icon);
  if (impl_->recording_icon) DestroyIcon(impl_->recording_icon);
}

bool TrayIcon::start(std::string* error) {
  if (impl_->window) return true;
  if (!window_class()) {
    if (error) *error = "the tray's window class could not be registered: " + windows_error_text(GetLastError());
    return false;
  }
  impl_->idle_icon = make_icon(false);
  impl_->recording_icon = make_icon(true);
  auto ready = std::make_shared<std::promise<std::string>>();
  std::future<std::string> outcome = ready->get_future();
  Impl* impl = impl_.get();
  // A hidden top-level window: a message-only one would miss the taskbar's TaskbarCreated.
  impl_->thread = start_joinable_thread("tray", [impl, ready] {
    impl->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    // Made on this thread because Windows delivers a window's messages to the thread that created
    // it.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"VESK tray", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window) {
      ready->set_value("the tray's window could not be made: " + windows_error_text(GetLastError()));
      return;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
    impl->window = window;
    // Comes before the promise is fulfilled, so icon_shown() already has its first answer when
    // start() returns.
    impl->add();
    ready->set_value("");
    impl->run();
  });
  const std::string problem = outcome.get();
  if (!problem.empty()) {
    // The thread has nothing left to do but return. It is joined here because the destructor
    // leaves early without a window, and destroying a joinable std::thread ends the program.
    impl_->thread.join();
    if (error) *error = problem;
    return false;
  }
  return true;
}

void TrayIcon::recording_changed() {
  // Posted, not sent, so the caller never waits for the tray's thread.
  if (impl_->window) PostMessageW(impl_->window, kRecordingMessage, 0, 0);
}

bool TrayIcon::icon_shown() const { return impl_->shown; }

HWND TrayIcon::window() const { return impl_->window; }

}  // namespace vesk::platform
