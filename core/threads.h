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

// Keeps the process to two heaps of the C library. Each dictation runs on fresh threads,
// and glibc gives threads heaps of their own (up to eight a core) that keep what was freed in
// them: the resident memory of 50 dictations then rose and fell by 40 MB, with two heaps it
// stays flat. Blocks of half a megabyte and more are mapped from the system and unmapped when
// freed (not kept in the heap). Call first, before any thread starts. Nothing where the C
// library differs.
void keep_heaps_few();

// The crash hook of background threads, callable directly (for tests and for threads the
// program does not start itself).
void report_thread_failure(const std::string& description, std::exception_ptr failure);

}  // namespace vesk
