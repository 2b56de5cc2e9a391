/*
 * Starts named background threads and catches what escapes their bodies, since an uncaught
 * exception would end the whole process. start_thread detaches what start_joinable_thread builds,
 * so both share one wrapper.
 */
#include "core/threads.h"

#include <pthread.h>

#include <sstream>
#include <thread>

#include "core/logging.h"

namespace vesk {

void report_thread_failure(const std::string& description, std::exception_ptr failure) {
  log_vesk().critical(failure, "Unhandled exception in thread %s", description);
}

void start_thread(std::string name, std::function<void()> body) {
  start_joinable_thread(std::move(name), std::move(body)).detach();
}

std::thread start_joinable_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() {
    // Linux takes at most 15 bytes and a terminator; a longer name would be refused.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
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
