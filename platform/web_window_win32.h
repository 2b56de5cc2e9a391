#pragma once
// The settings window on Windows: a frameless top-level window that shows one local page in
// a Microsoft Edge WebView2 view, with the same page bridge as the GTK window
// (page_bridge.h). Built only for Windows.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/platform_facades.h"
#include "platform/web_window.h"

namespace vesk::platform {

// The installed WebView2 runtime that a window would use.
struct WebViewRuntime {
  std::string version;                 // as the runtime's installer recorded it
  std::filesystem::path fixed_folder;  // a fixed-version runtime's folder; empty: the Evergreen one
};

// The runtime in `fixed_folder` when it is given and holds msedgewebview2.exe; else the
// Evergreen runtime that Microsoft's installer recorded for the machine or for this user;
// nothing when there is none.
std::optional<WebViewRuntime> find_webview_runtime(const std::filesystem::path& fixed_folder = {});

// What the Windows window needs beyond WindowOptions.
struct WebViewOptions {
  // The folder of WebView2Loader.dll; empty: the program's own folder.
  std::filesystem::path loader_folder;
  // A fixed-version runtime to use instead of the installed Evergreen one.
  std::filesystem::path fixed_runtime_folder;
  // Where the runtime keeps the view's profile (cache, local storage); empty: the runtime's
  // default beside the program, which an installed program may not write.
  std::filesystem::path user_data_folder;
  // Tells the user why there is no settings window (text, then caption). Must not block the
  // caller; nothing: a message box on a thread of its own.
  std::function<void(const std::string& text, const std::string& caption)> tell_user;
};

// The text shown when no WebView2 runtime is installed.
std::string no_webview_runtime_text();

class Win32WebWindow : public PageWindow {
 public:
  enum class Start {
    Ready,      // the window exists (hidden) and its view is being made
    NoRuntime,  // no WebView2 runtime is installed: the user has been told what to install
    Failed,     // the runtime is there but the window could not be made: see `message`
  };
  struct Started {
    Start start = Start::Failed;
    std::shared_ptr<Win32WebWindow> window;  // only when Ready
    std::string message;                     // what went wrong, for the log
  };

  // Makes the window hidden, on a thread of its own with its own message loop, and starts
  // loading its page. Any thread; returns once the window exists or has failed. Without a
  // runtime it tells the user (see WebViewOptions::tell_user) and returns NoRuntime, and the
  // caller goes on without a settings window.
  static Started create(const WindowOptions& options, const WebViewOptions& webview = {});
  ~Win32WebWindow() override;

  // Any thread. A script pushed before the page has loaded runs once it has loaded, in the
  // order of the calls.
  void evaluate_script(const std::string& script) override;
  // Any thread but the window's own: the JSON text of the script's value. A script the
  // runtime did not run gives a failed future; one that throws gives "null", as the runtime
  // reports it.
  std::future<std::string> evaluate_for_result(const std::string& script);

  void show() override;
  void hide() override;
  void minimize() override;
  bool has_focus() const override;

  // Called on the window's thread when the user closes the window: true keeps it, hidden.
  void on_closed(std::function<bool()> handler);
  // Called on the window's thread each time the page has finished loading.
  void on_page_loaded(std::function<void()> handler);

  // The top-level window (for tests and for dialogs that name their parent).
  HWND hwnd() const;

  struct Impl;

 private:
  explicit Win32WebWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::platform
