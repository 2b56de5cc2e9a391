#pragma once

#include <functional>

namespace vesk::platform {

// Initialises GTK; call once on the main thread before any window is created.
void init();

// Runs the GTK main loop on the calling (main) thread until quit_main_loop.
void run_main_loop();
void quit_main_loop();

// Runs `fn` on the GTK main thread: at once when called there, otherwise soon after, in the
// order of the calls.
void run_on_main(std::function<void()> fn);

// True on the thread that runs (or will run) the main loop.
bool on_main_thread();

}  // namespace vesk::platform
