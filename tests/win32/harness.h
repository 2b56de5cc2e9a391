#pragma once
// A small test runner for the Windows pieces, which run under Wine without GoogleTest.
// Each case is a function registered with WIN32_TEST; CHECK records a failure and goes on,
// REQUIRE records it and ends the case.

#include <windows.h>

#include <filesystem>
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

// A program that a case starts as a process of its own: this executable, started as
// "win32_tests.exe --child NAME", runs the child's body instead of the cases and exits
// with its return value.
struct Child {
  const char* name;
  int (*body)();
};
std::vector<Child>& children();
struct RegisterChild {
  RegisterChild(const char* name, int (*body)()) { children().push_back({name, body}); }
};

// This test executable.
std::filesystem::path own_executable();

// Starts `exe` (a copy of this executable) as child `name` in the folder `cwd`, limited to
// the processors of `affinity` when it is not 0; returns its exit code, or -1 when it could
// not start or did not end within a minute.
int run_child(const std::filesystem::path& exe, const char* name, const std::filesystem::path& cwd,
              DWORD_PTR affinity = 0);

struct Abort {};

// Polls `done` every 5 ms until it holds or `timeout_ms` has passed; returns its last value.
bool wait_until(const std::function<bool()>& done, DWORD timeout_ms = 2000);

}  // namespace win32_test

#define WIN32_TEST(name)                                                   \
  static void name();                                                      \
  static ::win32_test::Register register_##name(#name, &name);             \
  static void name()

#define WIN32_CHILD(name)                                                  \
  static int name();                                                       \
  static ::win32_test::RegisterChild register_child_##name(#name, &name);  \
  static int name()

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

// A folder of its own below the user's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file's bytes as they are on the disk; nothing when it cannot be read.
bool read_bytes(const std::filesystem::path& file, std::string& bytes);
// A file's bytes, or "<none>" when it cannot be read.
inline std::string bytes_of(const std::filesystem::path& file) {
  std::string b;
  return read_bytes(file, b) ? b : "<none>";
}
// Writes `bytes` as the whole file; false when it cannot.
bool write_bytes(const std::filesystem::path& file, const std::string& bytes);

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
