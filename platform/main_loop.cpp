/*
 * Runs GTK's main loop and carries work onto its thread. init records the calling thread, and
 * run_on_main compares against it to decide whether to run a function directly or queue it for the
 * loop.
 */
#include "platform/main_loop.h"

#include <gtk/gtk.h>

#include <thread>

namespace vesk::platform {

namespace {
std::thread::id g_main_thread;

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Each post runs once; removing the source makes GLib call free_posted, which deletes the
  // function.
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void init() {
  g_main_thread = std::this_thread::get_id();
  gtk_init(nullptr, nullptr);
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
  run_on_main([] { gtk_main_quit(); });
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Idle sources of one priority run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

}  // namespace vesk::platform
