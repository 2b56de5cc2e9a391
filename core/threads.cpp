#include "core/threads.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <sstream>
#include <thread>

#include "core/logging.h"

namespace vesk {

namespace {

// The name that debuggers and system tools show for the calling thread.
void name_this_thread(const std::string& name) {
#ifdef _WIN32
  // SetThreadDescription came with Windows 10 1607; older systems keep threads unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  set_description(GetCurrentThread(), wide.c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace

void report_thread_failure(const std::string& description, std::exception_ptr failure) {
  log_vesk().critical(failure, "Unhandled exception in thread %s", description);
}

void keep_heaps_few() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
  // Big buffers (a part's resampling, recognition's work areas) come from the system and go
  // back to it when freed. Left to itself, glibc raises this threshold to the size of the
  // biggest block freed so far, and such blocks then stay in the heap, growing it for the
  // rest of the day.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
#endif
}

void start_thread(std::string name, std::function<void()> body) {
  start_joinable_thread(std::move(name), std::move(body)).detach();
}

std::thread start_joinable_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() {
    name_this_thread(name);
    try {
      body();
    } catch (const ThreadExit&) {
      // A request to end the thread: not a failure.
    } catch (...) {
      std::ostringstream id;
      id << std::this_thread::get_id();
      report_thread_failure(name + " (" + id.str() + ")", std::current_exception());
    }
  });
}

}  // namespace vesk
