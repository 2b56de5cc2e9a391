#pragma once
// A small test runner for the Windows pieces, which run under Wine without GoogleTest.
// Each case is a function registered with WIN32_TEST; CHECK records a failure and goes on,
// REQUIRE records it and ends the case.

#include <windows.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace win32_test {

struct Case {
  const char* name;
  void (*body)();
};

std::vector<Case>& cases();
void fail(const char* file, int line, const std::string& message);

struct Register {
  Register(const char* name, void (*body)()) { cases().push_back({name, body}); }
};

struct Abort {};

// Polls `done` every 5 ms until it holds or `timeout_ms` has passed; returns its last value.
bool wait_until(const std::function<bool()>& done, DWORD timeout_ms = 2000);

}  // namespace win32_test

#define WIN32_TEST(name)                                                   \
  static void name();                                                      \
  static ::win32_test::Register register_##name(#name, &name);             \
  static void name()

#define CHECK_MSG(cond, msg)                                                   \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::ostringstream os_;                                                  \
      os_ << #cond << " " << msg;                                              \
      ::win32_test::fail(__FILE__, __LINE__, os_.str());                       \
    }                                                                          \
  } while (0)
#define CHECK(cond) CHECK_MSG(cond, "")
#define REQUIRE_MSG(cond, msg)          \
  do {                                  \
    if (!(cond)) {                      \
      CHECK_MSG(cond, msg);             \
      throw ::win32_test::Abort{};      \
    }                                   \
  } while (0)
#define REQUIRE(cond) REQUIRE_MSG(cond, "")

namespace win32_test {

// A plain top-level window with its own thread and message loop, as another program's
// window would be (messages sent to it are answered while the test thread waits).
class TestWindow {
 public:
  TestWindow(const wchar_t* title, int x, int y, int w, int h);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  HWND hwnd() const { return hwnd_; }
  RECT rect() const;

 private:
  static DWORD WINAPI thread_main(LPVOID self);
  std::wstring title_;
  int x_, y_, w_, h_;
  HWND hwnd_ = nullptr;
  HANDLE ready_ = nullptr;
  HANDLE thread_ = nullptr;
};

}  // namespace win32_test
