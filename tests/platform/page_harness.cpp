/*
 * Gives a test program one X display, one GTK main loop on a thread of its own and one log file,
 * and lets the test's thread work on page windows from outside the GTK thread. Window creation
 * goes through on_gtk, which blocks until the GTK thread has run the function. Scripts go through
 * eval, which waits on a future and parses the answer as JSON text; probe and settle are built on
 * it. eval, settle and eventually take a time limit, on_gtk does not.
 */
#include "tests/platform/page_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/exposed.h"
#include "core/logging.h"
#include "tests/support/xvfb.h"

namespace vesk::test {

namespace {

// One X server, one GTK thread and one log file for the whole program.
class GtkEnvironment : public ::testing::Environment {
 public:
  // GTK opens the display that DISPLAY names, so the X server and the environment variables come
  // before the thread that initialises the platform.
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>();
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    dir_ = std::make_unique<TempDir>();
    log_ = std::make_unique<RotatingLogFile>(dir_->path() / "vesk.log");
    if (!log_->open()) throw std::runtime_error("cannot open the test log");
    // The logger gets a plain pointer; log_ keeps the ownership and must outlive the writers.
    set_log_file(log_.get());
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([&ready] {
      platform::init();
      ready.set_value();
      platform::run_main_loop();
    });
    // Tests hand work to the GTK thread as soon as SetUp returns, so it waits until
    // platform::init() is through.
    started.wait();
  }

  void TearDown() override {
    platform::quit_main_loop();
    // The X server goes last, because the GTK thread may use its display until it is joined.
    thread_.join();
    display_.reset();
    // The log file stays open: page-call threads of the last test may still write to it.
  }

  fs::path log_file() const { return log_->path(); }

 private:
  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<RotatingLogFile> log_;
  std::thread thread_;
};

// GoogleTest owns the environment; the pointer is kept for harness_log_file(). Being a static
// initialiser, this registers it before the tests run.
GtkEnvironment* const g_env =
    static_cast<GtkEnvironment*>(::testing::AddGlobalTestEnvironment(new GtkEnvironment));

std::atomic<int> g_settle_counter{0};

}  // namespace

void on_gtk(const std::function<void()>& fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing by reference works because finished.get() below holds this frame until fn has ended.
  // An exception from fn is rethrown there, in the caller's thread.
  platform::run_on_main([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

fs::path harness_log_file() { return g_env->log_file(); }

platform::WindowOptions settings_page_options(platform::PageCallHandler bridge) {
  platform::WindowOptions o;
  o.title = "VESK";
  o.page = fs::path(VESK_BINARY_DIR) / "ui" / "index.html";
  o.page_dir = fs::path(VESK_BINARY_DIR) / "ui";
  for (const auto& op : exposed_operations()) o.exposed.emplace_back(op.name.c_str());
  o.bridge = std::move(bridge);
  return o;
}

std::shared_ptr<platform::WebWindow> open_window(const platform::WindowOptions& options) {
  std::shared_ptr<platform::WebWindow> w;
  on_gtk([&] {
    w = platform::WebWindow::create(options);
    w->show();
  });
  return w;
}

Json eval(platform::WebWindow& window, const std::string& script,
          std::chrono::milliseconds timeout) {
  auto result = window.evaluate_for_result(script);
  if (result.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("the page did not answer: " + script);
  }
  return Json::parse(result.get());
}

Json probe(platform::WebWindow& window, const std::string& expression) {
  return eval(window,
              "(() => { const $ = (id) => document.getElementById(id);"
              " const text = (id) => $(id).textContent; return (" + expression + "); })()");
}

Json settle(platform::WebWindow& window, const std::string& expression,
            std::chrono::milliseconds timeout) {
  const std::string slot = "__settled" + std::to_string(g_settle_counter++);
  // The then() wrapper turns an exception thrown at once into a rejection too. The result is
  // wrapped in an object so that null in the slot means "not settled yet", even for an expression
  // whose own value is null.
  eval(window, "window." + slot + " = null; Promise.resolve().then(() => (" + expression +
                   ")).then((v) => { window." + slot + " = { ok: true, value: v === undefined ? null : v }; },"
                   " (e) => { window." + slot + " = { ok: false, error: String(e && e.message || e) }; });"
                   " null");
  Json outcome;
  const bool settled = eventually(
      [&] {
        outcome = eval(window, "window." + slot);
        return !outcome.is_null();
      },
      timeout);
  if (!settled) throw std::runtime_error("never settled: " + expression);
  return outcome;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look counts a condition that came true during the final sleep; with a zero timeout it
  // is the one check made.
  return condition();
}

}  // namespace vesk::test
