/*
 * Runs the registered cases in turn, prints a verdict for each and returns 1 if any failed.
 * Failures collect in one shared list, which main() clears before a case and reads after it. Test
 * windows live on threads of their own, which handle their messages while the case sleeps or
 * polls.
 */
#include "harness.h"

#include <cstdio>
#include <exception>

namespace win32_test {

namespace {
std::vector<std::string> g_failures;
}

std::vector<Case>& cases() {
  // Built on the first call, so code that runs during static initialisation already finds a usable
  // list.
  static std::vector<Case> all;
  return all;
}

void fail(const char* file, int line, const std::string& message) {
  std::ostringstream os;
  os << file << ":" << line << ": " << message;
  g_failures.push_back(os.str());
}

bool wait_until(const std::function<bool()>& done, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (!done()) {
    if (GetTickCount64() >= end) return done();
    Sleep(5);
  }
  return true;
}

}  // namespace win32_test

int main() {
  using namespace win32_test;
  int passed = 0, failed = 0;
  for (const Case& c : cases()) {
    g_failures.clear();
    try {
      // Abort only ends the case; the verdict depends on what was recorded before it. Other
      // standard exceptions are recorded as failures themselves.
      c.body();
    } catch (const Abort&) {
    } catch (const std::exception& e) {
      fail("?", 0, std::string("exception: ") + e.what());
    }
    if (g_failures.empty()) {
      ++passed;
      std::printf("PASS %s\n", c.name);
    } else {
      ++failed;
      std::printf("FAIL %s\n", c.name);
      for (const std::string& f : g_failures) std::printf("    %s\n", f.c_str());
    }
    // Keeps the results so far visible if a later case crashes the process.
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

namespace win32_test {

TestWindow::TestWindow(const wchar_t* title, int x, int y, int w, int h)
    : title_(title), x_(x), y_(y), w_(w), h_(h) {
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, thread_main, this, 0, nullptr);
  // The thread sets `hwnd_` before it signals, so rect() can be used as soon as the constructor
  // returns.
  WaitForSingleObject(ready_, INFINITE);
}

TestWindow::~TestWindow() {
  // Only the thread that created a window may destroy it, so the close is posted there.
  // DefWindowProcW answers with WM_DESTROY, which posts the quit message that ends the loop.
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  WaitForSingleObject(thread_, 5000);
  CloseHandle(thread_);
  CloseHandle(ready_);
}

RECT TestWindow::rect() const {
  RECT r{};
  GetWindowRect(hwnd_, &r);
  return r;
}

DWORD WINAPI TestWindow::thread_main(LPVOID param) {
  auto* self = static_cast<TestWindow*>(param);
  static const wchar_t* kClass = L"Win32TestWindow";
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(h, m, w, l);
  };
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = kClass;
  // For a second window this fails because the class exists, and creation uses the first
  // registration.
  RegisterClassW(&wc);
  // A popup without a frame covers exactly the given rectangle: 200, 150, 480, 300 has its right
  // edge at 680 and its bottom at 450.
  self->hwnd_ = CreateWindowExW(0, kClass, self->title_.c_str(), WS_POPUP | WS_VISIBLE, self->x_,
                                self->y_, self->w_, self->h_, nullptr, nullptr, wc.hInstance, nullptr);
  SetEvent(self->ready_);
  MSG msg;
  // GetMessageW returns 0 for the quit message and -1 on an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace win32_test
