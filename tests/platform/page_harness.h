#pragma once

// Runs the GTK main loop on a thread of its own, on a private X server, and drives real
// settings-page windows from the test's thread.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "platform/main_loop.h"
#include "platform/web_window.h"
#include "tests/support/test_support.h"

namespace vesk::test {

// Runs `fn` on the GTK thread and waits for it.
void on_gtk(const std::function<void()>& fn);

// The log file that every test of this program writes to (the host's records land there).
fs::path harness_log_file();

// Options for the settings page from the build, every public operation exposed.
platform::WindowOptions settings_page_options(platform::PageCallHandler bridge);

// Creates and shows a window (on the GTK thread).
std::shared_ptr<platform::WebWindow> open_window(const platform::WindowOptions& options);

// Evaluates `script` in the page (after it has loaded) and returns its value.
Json eval(platform::WebWindow& window, const std::string& script,
          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Evaluates `expression` with the page's helpers $(id) and text(id) in scope.
Json probe(platform::WebWindow& window, const std::string& expression);

// Runs `expression` (a value or a promise) in the page and waits until it settles:
// {"ok": true, "value": ...} or {"ok": false, "error": message}.
Json settle(platform::WebWindow& window, const std::string& expression,
            std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Polls `condition` every 50 ms until it holds; false after `timeout`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vesk::test
