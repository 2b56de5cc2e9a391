#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace vesk {

// Thrown to end the current background thread quietly (not logged).
struct ThreadExit {};

// Starts a detached background thread that nobody joins. A failure escaping `body` is
// logged CRITICAL "Unhandled exception in thread %s" (name and id) and ends only that thread.
void start_thread(std::string name, std::function<void()> body);

// The same, for a thread that its owner joins.
std::thread start_joinable_thread(std::string name, std::function<void()> body);

// The crash hook of background threads, callable directly (for tests and for threads the
// program does not start itself).
void report_thread_failure(const std::string& description, std::exception_ptr failure);

}  // namespace vesk
