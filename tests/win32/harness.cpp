/*
 * Runs the registered cases one after another, reports them, and holds the Win32 helpers they
 * share. The case and child lists are filled by static objects before main starts. With "--child
 * NAME" main runs one child body and no cases; otherwise it empties the shared failure list, calls
 * a case and reads the list again, so a recorded failure, not a return value, decides PASS or
 * FAIL. The helpers report trouble through their results and leave the checking to the cases.
 */
#include "harness.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

namespace win32_test {

namespace {
// Messages of the case now running. No lock guards the list, so checks belong on the thread that
// runs the case.
std::vector<std::string> g_failures;
}

// The list is a local static so that it exists at the first push_back, whatever order the test
// files' registration objects are constructed in.
std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

std::vector<Child>& children() {
  static std::vector<Child> all;
  return all;
}

std::filesystem::path own_executable() {
  wchar_t name[32768];
  const DWORD n = GetModuleFileNameW(nullptr, name, sizeof name / sizeof name[0]);
  return std::wstring(name, n);
}

// The process starts suspended so that the processor limit holds before the child runs its first
// instruction.
int run_child(const std::filesystem::path& exe, const char* name, const std::filesystem::path& cwd,
              DWORD_PTR affinity) {
  // The quotes keep a path with spaces in one argument. CreateProcessW may write into the command
  // line, hence the mutable buffer.
  std::wstring command = L"\"" + exe.native() + L"\" --child ";
  for (const char* c = name; *c; ++c) command += static_cast<wchar_t>(*c);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      cwd.c_str(), &si, &pi)) {
    return -1;
  }
  int code = -1;
  // If the mask is refused, the thread is never resumed: the result stays -1 and TerminateProcess
  // below ends the suspended process.
  if (affinity == 0 || SetProcessAffinityMask(pi.hProcess, affinity)) {
    ResumeThread(pi.hThread);
    DWORD exit_code = 0;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &exit_code)) {
      code = static_cast<int>(exit_code);
    }
  }
  TerminateProcess(pi.hProcess, 1);  // when it still runs (a limit that could not be set, or no end)
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// The process id keeps parent and child processes apart, the counter the folders within one
// process: process 412 makes vesk-test-412-0, then vesk-test-412-1.
TempFolder::TempFolder() {
  static std::atomic<unsigned> count{0};
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  path_ = std::filesystem::path(std::wstring(temp, n)) /
          (L"vesk-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(count++));
  std::filesystem::create_directories(path_);
}

// Errors go into `ec` because this also runs while the Abort of a REQUIRE unwinds, where a second
// exception would end the program.
TempFolder::~TempFolder() {
  std::error_code ec;
  // Read-only files would stay behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  std::filesystem::remove_all(path_, ec);
}

// Shares everything, so the file can be read while others hold it open. If opening fails, `bytes`
// keeps its old content; a successful read of 0 bytes marks the end.
bool read_bytes(const std::filesystem::path& file, std::string& bytes) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buffer, sizeof buffer, &got, nullptr)) && got > 0) bytes.append(buffer, got);
  CloseHandle(h);
  return ok;
}

bool write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  // CloseHandle comes first in the condition so that the handle is closed after a failed write
  // too.
  return CloseHandle(h) && ok;
}

void fail(const char* file, int line, const std::string& message) {
  std::ostringstream os;
  os << file << ":" << line << ": " << message;
  g_failures.push_back(os.str());
}

bool wait_until(const std::function<bool()>& done, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (!done()) {
    // Asks once more after the deadline, so a condition that came true during the last sleep still
    // counts.
    if (GetTickCount64() >= end) return done();
    Sleep(5);
  }
  return true;
}

}  // namespace win32_test

int main(int argc, char** argv) {
  using namespace win32_test;
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
    for (const Child& c : children()) {
      if (std::strcmp(c.name, argv[2]) == 0) return c.body();
    }
    return 125;
  }
  int passed = 0, failed = 0;
  for (const Case& c : cases()) {
    g_failures.clear();
    try {
      // Abort needs no message, since REQUIRE recorded the failure before throwing it. Other
      // standard exceptions become a failure, and the next case still runs.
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
    // Keeps the results printed so far if a later case brings the process down.
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

namespace win32_test {

TestWindow::TestWindow(const wchar_t* title, int x, int y, int w, int h)
    : title_(title), x_(x), y_(y), w_(w), h_(h) {
  // The constructor returns only after the window's thread has stored hwnd_ and set this event.
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, thread_main, this, 0, nullptr);
  WaitForSingleObject(ready_, INFINITE);
}

TestWindow::~TestWindow() {
  // A window can be destroyed only by its own thread, so it is asked to close: WM_CLOSE leads to
  // WM_DESTROY, then WM_QUIT, which ends the message loop.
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
  // Fails for a second window because the class already exists; CreateWindowExW then uses the
  // existing class.
  RegisterClassW(&wc);
  self->hwnd_ = CreateWindowExW(0, kClass, self->title_.c_str(), WS_POPUP | WS_VISIBLE, self->x_,
                                self->y_, self->w_, self->h_, nullptr, nullptr, wc.hInstance, nullptr);
  // Set even when no window could be created, or the constructor would wait forever.
  SetEvent(self->ready_);
  MSG msg;
  // Ends on WM_QUIT (0) and on an error (-1).
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace win32_test
