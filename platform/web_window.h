#pragma once

// A frameless GTK window that shows one local page in a WebKit web view.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/platform_facades.h"
#include "platform/page_bridge.h"

namespace vesk::platform {

struct WindowOptions {
  std::string title;
  int width = 480;
  int height = 620;
  std::optional<int> x, y;         // top-left corner on the screen; nothing: left to the system
  std::filesystem::path page;      // the HTML file shown
  std::filesystem::path page_dir;  // the view never shows anything outside this folder
  bool transparent = false;        // see-through wherever the page paints nothing
  bool always_on_top = false;
  bool focusable = true;           // false: never takes the keyboard focus
  bool in_taskbar = true;
  bool drag_anywhere = true;       // a press on a non-interactive point of the page moves it
  // An override-redirect popup: no window manager places, decorates or focuses it, and each
  // show raises it above the other windows.
  bool popup = false;
  // The page's `window.api`: each name becomes an async function that carries its
  // arguments to `bridge` and resolves with the JSON result.
  std::vector<std::string> exposed;
  PageCallHandler bridge;
  // Where links to the outside go (http, https, mailto); nothing: they are dropped.
  std::function<void(const std::string& uri)> open_outside;
};

class WebWindow : public PageWindow {
 public:
  // Creates the window hidden and starts loading its page. Main thread only.
  static std::shared_ptr<WebWindow> create(const WindowOptions& options);
  ~WebWindow() override;

  // Any thread. A script pushed before the page has loaded runs once it has loaded, in the
  // order of the calls.
  void evaluate_script(const std::string& script) override;
  // Any thread except the main thread may wait on the result: the JSON text of the script's
  // value ("null" for undefined). A script that throws gives a failed future.
  std::future<std::string> evaluate_for_result(const std::string& script);

  void show() override;
  void hide() override;
  void minimize() override;
  // Any thread: whether the window holds the keyboard focus (as its last focus change said).
  bool has_focus() const override;

  // Any thread: the window's handle for another program's dialog to name it as its parent
  // (the desktop portal's parent_window): "wayland:HANDLE" exported through xdg-foreign, or
  // "x11:XID"; "" when it cannot be had (a hidden window, a compositor without xdg-foreign).
  // `done` runs on the main thread.
  void export_handle(std::function<void(const std::string& handle)> done);

  // Main thread, before the main loop runs: called on the main thread each time the page has
  // finished loading, after the scripts that waited for it.
  void on_page_loaded(std::function<void()> handler);
  // Main thread: called when the window manager closes the window; when it returns true the
  // window is only hidden (show() brings it back), else it goes.
  void on_closed(std::function<bool()> handler);

  // Main thread: after every pushed script, every load and every tenth of a second, the page's
  // whole document is written to `file`, and the boxes of its elements and controls as JSON to
  // `file` + ".boxes" (for tests that read and click the page of a running program).
  void write_page_state_to(const std::filesystem::path& file);

  struct Impl;

 private:
  explicit WebWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::platform
