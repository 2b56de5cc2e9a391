/*
 * Hosts a local page in a WebView2 view inside a frameless window that has a thread and message
 * loop of its own. create checks for the runtime, loads the loader library, starts that thread and
 * blocks until it reports. The view is then built in callbacks: environment, controller, event
 * handlers, page bridge, first navigation. The public methods, apart from the two plain reads,
 * queue a function with post, which the window's thread runs, so the COM pointers and the load
 * state need no lock. Page calls arrive as web messages and are answered by a script run in the
 * page.
 */
#include "platform/web_window_win32.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/json_parse.h"
#include "core/jsstr.h"
#include "core/logging.h"
#include "core/page_policy.h"
#include "core/paths.h"
#include "core/threads.h"
#include "core/win32_error.h"
#include "platform/page_bridge.h"
#include "platform/webview2_abi.h"
#include "platform/win32_drag.h"
#include "platform/win32_window_class.h"

// Finding and starting the runtime, as Microsoft documents it for WebView2 apps:
// - Whether a runtime is installed: the Evergreen runtime's installer records its version as
//   the value "pv" of the key of its client GUID under EdgeUpdate\Clients, for the machine in
//   HKLM (below WOW6432Node on 64-bit Windows) or for this user in HKCU; a missing, empty or
//   "0.0.0.0" value means none. A fixed-version runtime is a folder the user names, holding
//   msedgewebview2.exe.
// - Starting it: the WebView2 loader library's exported CreateCoreWebView2EnvironmentWithOptions,
//   loaded at run time (LoadLibrary, GetProcAddress) from WebView2Loader.dll in the program's
//   folder, as the loader is shipped beside a program that does not link it statically. It
//   is given the fixed-version folder as the browser executable folder, or nothing for the
//   installed Evergreen runtime.

namespace vesk::platform {

namespace fs = std::filesystem;
namespace wv = vesk::webview2;

namespace {

// The message carries no data and only wakes the window's thread; the work itself waits in
// Impl::queue. WM_APP and above is the range Windows leaves to programs, so it cannot clash with a
// system message.
constexpr UINT kRunQueued = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"VeskSettingsWindow";
// Shared by both ends: page_script writes this word into the page and message_received compares
// against it, so the two stay in step through this constant.
constexpr const char* kDragMessage = "vesk-drag";

// The length is passed explicitly, so the result has no terminator counted in it and a zero byte
// inside the text survives. The empty case returns early because MultiByteToWideChar treats a
// length of 0 as an error.
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A length of -1 makes the system count the terminator too: for "ab" n is 3, three bytes are
// written and the last is cut off again. Null, empty and unconvertible input give an empty string.
std::string utf8(const wchar_t* s) {
  if (!s || !*s) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// A string the runtime allocated for the caller, who frees it.
std::string take_string(LPWSTR s) {
  std::string out = utf8(s);
  if (s) CoTaskMemFree(s);
  return out;
}

// Gives the system's words followed by the code, for example "... (0x80070002)". The code takes
// ten characters and a terminator, which fits the buffer of 16.
std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  const std::string words = windows_error_text(static_cast<unsigned long>(hr));
  return words + " (" + code + ")";
}

// file:///C:/folder/page.html, each byte outside the plain characters of a path escaped.
std::string file_uri_of(const fs::path& file) {
  std::string path = path_to_utf8(fs::absolute(file));
  std::string out = "file:///";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    // Turned before the test below, so a backslash ends up as a plain separator and not as %5C.
    if (c == '\\') c = '/';
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: a space is 0x20, so
      // "2" and then "0".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One COM callback object around a function: the handlers the runtime calls back.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  // A new object starts with one reference, which belongs to its creator. The creator hands the
  // object to the runtime, which takes a reference of its own for as long as it needs it, and then
  // calls Release; without that Release the object and what its function captured would never be
  // freed.
  Callback(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // The object answers for two interfaces, IUnknown and the one it was made for. Success has to
    // add a reference, because the caller will release the pointer it gets.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    // The count is the sole owner: the destructor is private, so the object cannot live on the
    // stack or be deleted from outside.
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  ~Callback() = default;
  LONG refs_ = 1;
  IID iid_;
  std::function<HRESULT(Args...)> fn_;
};

using EnvironmentDone =
    Callback<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, wv::ICoreWebView2Environment*>;
using ControllerDone =
    Callback<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, wv::ICoreWebView2Controller*>;
using NavigationStarting = Callback<wv::ICoreWebView2NavigationStartingEventHandler, wv::ICoreWebView2*,
                                    wv::ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompleted = Callback<wv::ICoreWebView2NavigationCompletedEventHandler, wv::ICoreWebView2*,
                                     wv::ICoreWebView2NavigationCompletedEventArgs*>;
using MessageReceived = Callback<wv::ICoreWebView2WebMessageReceivedEventHandler, wv::ICoreWebView2*,
                                 wv::ICoreWebView2WebMessageReceivedEventArgs*>;
using NewWindowRequested = Callback<wv::ICoreWebView2NewWindowRequestedEventHandler, wv::ICoreWebView2*,
                                    wv::ICoreWebView2NewWindowRequestedEventArgs*>;
using ScriptDone = Callback<wv::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using AddScriptDone = Callback<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;

// Defines window.api: one async function per exposed name. A call goes to the host as a web
// message; the host answers by running window.__veskAnswer(id, ok, text) in the page, with
// the JSON text of the result or the failure's message. The key signs each call (see
// new_bridge_key). A left press on a point that is not a control starts a window move.
std::string page_script(const std::vector<std::string>& names, const std::string& key, bool drag_anywhere) {
  // The names go in as a JSON array, which is also a valid JavaScript literal, while the key is
  // placed between single quotes as it is and so must hold no quote or backslash. In the page,
  // each call takes the next id and parks its promise in `waiting`; __veskAnswer finds it by that
  // id, removes it and settles it, so a second answer to the same id does nothing.
  std::string s =
      "(() => {\n"
      "  const port = window.chrome && window.chrome.webview;\n"
      "  if (!port) return;\n"
      "  const names = " + Json(names).dump() + ";\n"
      "  const key = '" + key + "';\n"
      "  const stringify = JSON.stringify;\n"
      "  const waiting = new Map();\n"
      "  let next = 1;\n"
      "  const api = {};\n"
      "  for (const name of names) {\n"
      "    api[name] = (...args) => new Promise((resolve, reject) => {\n"
      "      const id = next++;\n"
      "      waiting.set(id, { resolve, reject });\n"
      "      port.postMessage(stringify({ name, args, key, id }));\n"
      "    });\n"
      "  }\n"
      "  const answer = (id, ok, text) => {\n"
      "    const w = waiting.get(id);\n"
      "    if (!w) return;\n"
      "    waiting.delete(id);\n"
      "    if (ok) w.resolve(JSON.parse(text)); else w.reject(new Error(text));\n"
      "  };\n"
      "  Object.defineProperty(window, '__veskAnswer', { value: answer });\n"
      "  Object.defineProperty(window, 'api', { value: Object.freeze(api) });\n";
  if (drag_anywhere) {
    // Listening in the capture phase (the final true) sees the press before the handlers of the
    // elements below. closest also looks at the ancestors, so a press on an icon inside a button
    // counts as the button, and data-no-drag exempts a whole part of the page.
    s += "  document.addEventListener('mousedown', (e) => {\n"
         "    if (e.button !== 0) return;\n"
         "    if (e.target.closest && e.target.closest("
         "'button, a, input, select, textarea, label, option, [contenteditable], [data-no-drag]')) return;\n"
         "    port.postMessage('" + std::string(kDragMessage) + "');\n"
         "  }, true);\n";
  }
  s += "})();\n";
  return s;
}

void default_tell_user(const std::string& text, const std::string& caption) {
  // On a thread of its own: a modal box on the caller's thread would hold its messages (the
  // hotkey's, the tray's) until the user answers.
  start_thread("message-box", [text, caption] {
    MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
  });
}

// Reads one registry place. The type filter makes RegGetValueW fail on a value that is not a
// string, and one too long for the buffer fails as well; both count as no runtime, like a missing
// key.
std::optional<std::string> recorded_version(HKEY root, const std::wstring& key) {
  wchar_t value[128] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(root, key.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::string version = utf8(value);
  if (version.empty() || version == "0.0.0.0") return std::nullopt;
  return version;
}

}  // namespace

std::optional<WebViewRuntime> find_webview_runtime(const fs::path& fixed_folder) {
  // A fixed folder wins when it holds the browser program. When it does not, the search goes on
  // with the installed runtime, so a wrong setting costs a warning and not the window.
  if (!fixed_folder.empty()) {
    std::error_code ec;
    // The overload with an error code keeps an unreadable folder from throwing; it simply counts
    // as not found.
    if (fs::is_regular_file(fixed_folder / L"msedgewebview2.exe", ec)) return WebViewRuntime{"fixed", fixed_folder};
    log_api().warning("The WebView2 runtime folder %s holds no msedgewebview2.exe", path_to_utf8(fixed_folder));
  }
  const std::wstring key = wv::kEvergreenClientKey;
  const std::pair<HKEY, std::wstring> places[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + key},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + key},
      {HKEY_CURRENT_USER, L"Software\\" + key},
  };
  // The first place with a usable version decides, the machine's before the user's. The folder is
  // left empty here, which create later turns into a null browser folder, meaning the installed
  // runtime.
  for (const auto& [root, path] : places) {
    if (auto version = recorded_version(root, path)) return WebViewRuntime{*version, {}};
  }
  return std::nullopt;
}

std::string no_webview_runtime_text() {
  return "VESK's settings window needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
         "computer.\n\n"
         "Install the WebView2 Runtime from Microsoft (the \"Evergreen\" runtime, free, at "
         "https://developer.microsoft.com/microsoft-edge/webview2/), then open the settings again.\n\n"
         "Until then, dictation with the hotkey and the tray icon keep working.";
}

// The state shared by the public object, the window's thread and the runtime's callbacks.
// Callbacks hold a shared pointer to it, so a late one still finds valid memory after the public
// object has gone; `alive` tells it whether the window is still there.
struct Win32WebWindow::Impl : std::enable_shared_from_this<Win32WebWindow::Impl> {
  std::shared_ptr<Impl> keep_alive;  // held while the window exists
  HWND hwnd = nullptr;               // set before any other thread sees this object
  std::wstring title;
  fs::path page_dir;
  std::string page_uri;
  std::vector<std::string> exposed;
  bool drag_anywhere = true;
  bool focusable = true;
  PageCallHandler bridge;
  std::string key;
  std::function<void(const std::string&)> open_outside;
  std::function<void(const std::string&, const std::string&)> tell_user;
  wv::CreateEnvironmentWithOptions create_environment = nullptr;
  std::wstring browser_folder, user_data_folder;
  // Written by the window's thread on activation and read by has_focus on other threads, hence
  // atomic.
  std::atomic<bool> active{false};

  // Guards `queue` and nothing else. It is held only to add to or swap the queue, not while a
  // queued function runs.
  std::mutex queue_lock;
  std::vector<std::function<void()>> queue;

  // The window's thread only.
  bool alive = false;  // the window exists
  // Both pointers own a reference, taken in controller_done and given back in destroyed. They are
  // null before the view is made and after the window has gone, so users test them first.
  wv::ICoreWebView2Controller* controller = nullptr;
  wv::ICoreWebView2* view = nullptr;
  // True from the end of a successful load of an own page until the next top-level navigation to
  // an own page starts.
  bool loaded = false;
  // Scripts that came before the page was loaded, in the order they came; navigation_completed
  // empties it. loaded_handlers below is kept instead and runs again on every such load.
  std::vector<std::function<void()>> waiting;
  std::vector<std::function<void()>> loaded_handlers;
  std::function<bool()> closed_handler;

  // Any thread: runs `fn` on the window's thread.
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(queue_lock);
      queue.push_back(std::move(fn));
    }
    // Before the window exists there is no one to wake, and the function stays in the queue until
    // a later message has it drained.
    if (hwnd) PostMessageW(hwnd, kRunQueued, 0, 0);
  }

  void run_queued() {
    // Takes the whole queue in one swap and runs it without the lock, so a queued function may
    // call post itself. The loop goes round until nothing is left; wake-up messages for functions
    // already run then find an empty queue and return.
    for (;;) {
      std::vector<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> lock(queue_lock);
        now.swap(queue);
      }
      if (now.empty()) return;
      for (auto& fn : now) fn();
    }
  }

  void when_loaded(std::function<void()> fn) {
    if (loaded) {
      fn();
    } else {
      waiting.push_back(std::move(fn));
    }
  }

  // Runs a script in the current document without waiting for a load. A null `result` means nobody
  // wants the value. Otherwise the promise is settled with the value's JSON text or with an
  // exception, so a waiting caller is released in both cases.
  void execute(const std::string& script, std::shared_ptr<std::promise<std::string>> result) {
    if (!view) {
      if (result) result->set_exception(std::make_exception_ptr(std::runtime_error("window closed")));
      return;
    }
    auto* done = new ScriptDone(wv::IID_ExecuteScriptCompletedHandler, [result](HRESULT hr, LPCWSTR json) -> HRESULT {
      if (!result) return S_OK;
      if (FAILED(hr)) {
        result->set_exception(std::make_exception_ptr(std::runtime_error("script failed: " + hresult_text(hr))));
      } else {
        const std::string text = utf8(json);
        // The runtime already delivers the value as JSON. An empty text is not valid JSON, so it
        // is passed on as "null", which the caller can parse.
        result->set_value(text.empty() ? "null" : text);
      }
      return S_OK;
    });
    const HRESULT hr = view->ExecuteScript(wide(script).c_str(), done);
    done->Release();
    // The runtime refused the script at once, so the promise is settled here and not in the
    // handler above.
    if (FAILED(hr)) {
      log_api().error("The settings page did not take a script: %s", hresult_text(hr));
      if (result) result->set_exception(std::make_exception_ptr(std::runtime_error("script failed: " + hresult_text(hr))));
    }
  }

  // Asks the view for its present address and does not rely on the one it was sent to. Without a
  // view, or when the address cannot be read, the answer is no.
  bool showing_own_page() const {
    if (!view) return false;
    LPWSTR source = nullptr;
    if (FAILED(view->get_Source(&source))) return false;
    return is_own_page_uri(take_string(source), page_dir);
  }

  // For failures after create has reported Ready: its caller no longer has a result to look at, so
  // the user is told directly.
  void fail(const std::string& what) {
    log_api().error("The settings window cannot show its page: %s", what);
    if (tell_user) tell_user("VESK cannot show its settings window: " + what, "VESK");
  }

  void start_environment_done(HRESULT hr, wv::ICoreWebView2Environment* environment);
  void controller_done(HRESULT hr, wv::ICoreWebView2Controller* made);
  void navigation_starting(wv::ICoreWebView2NavigationStartingEventArgs* args, bool top_level);
  void navigation_completed(wv::ICoreWebView2NavigationCompletedEventArgs* args);
  void message_received(wv::ICoreWebView2WebMessageReceivedEventArgs* args);
  void answer(unsigned long long id, bool ok, const std::string& text);
  void resize();
  void focus_page();
  void destroyed();
};

namespace {

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<Win32WebWindow::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // CreateWindowExW passes the Impl pointer in lpCreateParams; it is stored here so that later
  // messages can find it. The default procedure must still see this message, because a zero result
  // would abort the creation.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  // Windows sends some messages before WM_NCCREATE, when no Impl is stored yet.
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case kRunQueued:
      self->run_queued();
      return 0;
    case WM_SIZE:
      self->resize();
      return 0;
    case WM_ACTIVATE:
      // The flag is set before the focus moves, so has_focus already gives the new state while the
      // page reacts. Gaining activation passes the keyboard on to the page; losing it needs
      // nothing more.
      self->active = LOWORD(wp) != WA_INACTIVE;
      if (self->active) self->focus_page();
      return 0;
    case WM_CLOSE:
      // A handler that returns true keeps the window and its loaded page, only hidden. No handler,
      // or false, destroys the window, which leads to WM_DESTROY below and ends the thread's loop.
      if (self->closed_handler && self->closed_handler()) {
        ShowWindow(hwnd, SW_HIDE);
      } else {
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_DESTROY:
      // The view is let go while the window handle still exists. The quit message then makes
      // GetMessageW return 0 in the loop that create started.
      self->destroyed();
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

bool register_class() {
  // A class name can be registered once per process, so the static keeps the first result for
  // later windows, a failure included.
  static const bool registered = platform::register_window_class(
      kWindowClass, window_proc, LoadCursor(nullptr, IDC_ARROW), reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  return registered;
}

}  // namespace

void Win32WebWindow::Impl::resize() {
  // Sizes that arrive before the view exists are skipped; controller_done calls this once to catch
  // up.
  if (!controller) return;
  RECT r{};
  GetClientRect(hwnd, &r);
  controller->put_Bounds(r);
}

// The keyboard goes to the page, not to the empty host window around it.
void Win32WebWindow::Impl::focus_page() {
  constexpr int kProgrammatic = 0;  // COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
  if (controller) controller->MoveFocus(kProgrammatic);
}

void Win32WebWindow::Impl::destroyed() {
  // The view is released before the controller that made it is closed, and both pointers are
  // nulled so that later scripts and resizes see that nothing is left.
  if (view) {
    view->Release();
    view = nullptr;
  }
  if (controller) {
    controller->Close();
    controller->Release();
    controller = nullptr;
  }
  // Promises held by these scripts go with them, so a thread waiting on evaluate_for_result gets a
  // broken-promise error and does not wait for ever.
  waiting.clear();  // scripts for a page that never loaded are dropped
  alive = false;
}

void Win32WebWindow::Impl::start_environment_done(HRESULT hr, wv::ICoreWebView2Environment* environment) {
  // The runtime answers some time after it was asked, and the window may have been closed by then;
  // there is nothing left to attach a view to and nothing to tell the user.
  if (!alive) return;
  if (FAILED(hr) || !environment) return fail("the WebView2 runtime did not start: " + hresult_text(hr));
  auto self = shared_from_this();
  auto* done = new ControllerDone(wv::IID_ControllerCompletedHandler,
                                  [self](HRESULT result, wv::ICoreWebView2Controller* made) -> HRESULT {
                                    self->controller_done(result, made);
                                    return S_OK;
                                  });
  const HRESULT made = environment->CreateCoreWebView2Controller(hwnd, done);
  done->Release();
  if (FAILED(made)) fail("the WebView2 runtime made no view: " + hresult_text(made));
}

void Win32WebWindow::Impl::controller_done(HRESULT hr, wv::ICoreWebView2Controller* made) {
  if (FAILED(hr) || !made) return fail("the WebView2 runtime made no view: " + hresult_text(hr));
  // The test stands before the controller is stored: destroyed has already run, so nobody would
  // close a controller kept from here on.
  if (!alive) {  // the window went while the view was made
    made->Close();
    return;
  }
  controller = made;
  // The runtime lends the pointer for the length of the callback, so keeping it takes a reference
  // of our own. The page pointer from get_CoreWebView2 already comes with one.
  controller->AddRef();
  if (FAILED(controller->get_CoreWebView2(&view)) || !view) return fail("the WebView2 view has no page");
  resize();
  // This makes the view visible inside its host; the host window itself stays hidden until show.
  controller->put_IsVisible(TRUE);

  wv::ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    // The bridge depends on this one: with web messages off, neither calls nor drags from the page
    // would reach message_received.
    settings->put_IsWebMessageEnabled(TRUE);
    settings->Release();
  }

  auto self = shared_from_this();
  // One token serves for every registration, since it is needed only to remove a handler and these
  // stay for the life of the view.
  wv::EventRegistrationToken token{};
  auto* starting = new NavigationStarting(wv::IID_NavigationStartingEventHandler,
                                          [self](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* a) {
                                            self->navigation_starting(a, true);
                                            return S_OK;
                                          });
  view->add_NavigationStarting(starting, &token);
  starting->Release();
  // Frames inside the page obey the same address rule, but pass false so that loading a frame does
  // not mark the whole page as unloaded.
  auto* frame_starting =
      new NavigationStarting(wv::IID_NavigationStartingEventHandler,
                             [self](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* a) {
                               self->navigation_starting(a, false);
                               return S_OK;
                             });
  view->add_FrameNavigationStarting(frame_starting, &token);
  frame_starting->Release();
  auto* completed = new NavigationCompleted(wv::IID_NavigationCompletedEventHandler,
                                            [self](wv::ICoreWebView2*, wv::ICoreWebView2NavigationCompletedEventArgs* a) {
                                              self->navigation_completed(a);
                                              return S_OK;
                                            });
  view->add_NavigationCompleted(completed, &token);
  completed->Release();
  auto* received = new MessageReceived(wv::IID_WebMessageReceivedEventHandler,
                                       [self](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* a) {
                                         self->message_received(a);
                                         return S_OK;
                                       });
  view->add_WebMessageReceived(received, &token);
  received->Release();
  // No second window: a link that would open one goes to the browser, or nowhere.
  auto* new_window = new NewWindowRequested(
      wv::IID_NewWindowRequestedEventHandler,
      [self](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* a) {
        LPWSTR raw = nullptr;
        const std::string uri = SUCCEEDED(a->get_Uri(&raw)) ? take_string(raw) : std::string();
        // Marked as handled without supplying a window, which tells the runtime to open none,
        // whatever becomes of the link below.
        a->put_Handled(TRUE);
        if (is_outside_link(uri) && self->open_outside) {
          self->open_outside(uri);
        } else {
          log_api().warning("Blocked a new window for %s", uri);
        }
        return S_OK;
      });
  view->add_NewWindowRequested(new_window, &token);
  new_window->Release();

  // The page is opened once the bridge is in place for its first document.
  auto* added = new AddScriptDone(wv::IID_AddScriptCompletedHandler, [self](HRESULT result, LPCWSTR) -> HRESULT {
    if (FAILED(result)) {
      self->fail("the page bridge was not accepted: " + hresult_text(result));
      return S_OK;
    }
    // The answer comes later, and the window may have been closed in between, leaving no view.
    if (self->view) self->view->Navigate(wide(self->page_uri).c_str());
    return S_OK;
  });
  const HRESULT hr_add =
      view->AddScriptToExecuteOnDocumentCreated(wide(page_script(exposed, key, drag_anywhere)).c_str(), added);
  added->Release();
  if (FAILED(hr_add)) fail("the page bridge was not accepted: " + hresult_text(hr_add));
}

void Win32WebWindow::Impl::navigation_starting(wv::ICoreWebView2NavigationStartingEventArgs* args, bool top_level) {
  LPWSTR raw = nullptr;
  const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_string(raw) : std::string();
  // An own page goes ahead, and from here scripts wait for the new document. Any other address is
  // cancelled without touching `loaded`, because the present page stays and can still take
  // scripts.
  if (is_own_page_uri(uri, page_dir)) {
    if (top_level) loaded = false;
    return;
  }
  args->put_Cancel(TRUE);
  if (is_outside_link(uri) && open_outside) {
    open_outside(uri);
  } else {
    log_api().warning("Blocked navigation to %s", uri);
  }
}

void Win32WebWindow::Impl::navigation_completed(wv::ICoreWebView2NavigationCompletedEventArgs* args) {
  BOOL success = FALSE;
  // The end of a navigation may also mean failure or an error page, so the result and the address
  // are both checked before scripts are let in.
  if (FAILED(args->get_IsSuccess(&success)) || !success || !showing_own_page()) return;
  // Set before the waiting scripts run, and the list is moved out first: a when_loaded call made
  // by one of them then runs at once and does not change the list being walked.
  loaded = true;
  auto now = std::move(waiting);
  waiting.clear();
  for (auto& fn : now) fn();
  // These come after the waiting scripts, so a handler finds the page with those already handed
  // over.
  for (auto& fn : loaded_handlers) fn();
}

void Win32WebWindow::Impl::answer(unsigned long long id, bool ok, const std::string& text) {
  // The result travels as a string because the page parses it itself. For id 7 with the result
  // {"a":1} the page gets 7, true and that JSON text, and resolves the call with the object. The
  // leading test makes this a no-op in a document without the bridge.
  execute("window.__veskAnswer && window.__veskAnswer(" + std::to_string(id) + ", " + (ok ? "true" : "false") +
              ", " + js_str(text) + ");",
          nullptr);
}

void Win32WebWindow::Impl::message_received(wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  const std::string source = SUCCEEDED(args->get_Source(&raw)) ? take_string(raw) : std::string();
  // The sender's address is checked before the message is read at all, so a document from outside
  // page_dir can neither call the bridge nor move the window.
  if (!is_own_page_uri(source, page_dir)) {
    log_api().warning("Refused a page call from %s, which is not a page of the program",
                      source.empty() ? "no page" : source);
    return;
  }
  raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw))) {
    if (raw) CoTaskMemFree(raw);
    log_api().warning("Refused a page call that is not a text");
    return;
  }
  const std::string text = take_string(raw);
  // The drag word is not JSON and has to be matched before the text is read as a call.
  if (text == kDragMessage) {
    if (drag_anywhere) start_window_drag(hwnd);
    return;
  }
  PageCallReading reading = read_page_call(text, key);
  if (!reading.call) {
    // The promise of a refused call is rejected where the call says which one it is.
    try {
      const Json msg = parse_json_bounded(text);
      // An answer needs an unsigned id. Text that cannot be parsed, or that carries no such id, is
      // dropped, since no promise in the page can be matched to it.
      if (msg.is_object() && msg.contains("id") && msg["id"].is_number_unsigned()) {
        answer(msg["id"].get<unsigned long long>(), false, reading.refusal);
      }
    } catch (const JsonInputError&) {
    }
    return;
  }
  if (!reading.call->id) {
    log_api().warning("Refused page call %s without an id to answer", reading.call->name);
    return;
  }
  // Copied out first, because the call is moved into run_page_call on the next lines.
  const unsigned long long id = *reading.call->id;
  // A weak pointer, so that a slow call does not keep the state of a closed window; its outcome is
  // then dropped.
  std::weak_ptr<Impl> weak = shared_from_this();
  run_page_call(bridge, std::move(*reading.call), [weak, id](const PageCallOutcome& outcome) {
    auto self = weak.lock();
    if (!self) return;
    // The outcome is copied and posted, because the view may be used only on the window's thread,
    // whichever thread the call finishes on. A failure without words becomes "call failed", so the
    // page's Error has a message.
    self->post([self, id, outcome] {
      self->answer(id, outcome.ok, outcome.ok ? outcome.result : (outcome.error.empty() ? "call failed" : outcome.error));
    });
  });
}

Win32WebWindow::Started Win32WebWindow::create(const WindowOptions& o, const WebViewOptions& w) {
  // The caller's own way of telling the user takes the place of the message box when one is given.
  auto tell = w.tell_user ? w.tell_user : default_tell_user;
  Started out;
  // Checked before anything is loaded or started, so a computer without the runtime gets the
  // installation text and no thread or window.
  const auto runtime = find_webview_runtime(w.fixed_runtime_folder);
  if (!runtime) {
    log_api().warning("No WebView2 runtime is installed: the settings window cannot open");
    tell(no_webview_runtime_text(), "VESK");
    out.start = Start::NoRuntime;
    out.message = "no WebView2 runtime is installed";
    return out;
  }

  const fs::path loader_dir = w.loader_folder.empty() ? executable_dir() : w.loader_folder;
  const fs::path loader = loader_dir / L"WebView2Loader.dll";
  // A full path: the library is never looked for in the current folder or on PATH.
  HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // The search flag also makes the loader's own dependencies resolve from its folder. The library
  // stays loaded on success, because the function found in it is called later on the window's
  // thread.
  if (!module) {
    out.message = "cannot load " + path_to_utf8(loader) + ": " + windows_error_text(GetLastError());
    log_api().error("The settings window cannot open: %s", out.message);
    tell("VESK cannot show its settings window: its file WebView2Loader.dll is missing or damaged. "
         "Installing VESK again puts it back.",
         "VESK");
    return out;
  }
  auto create_environment = reinterpret_cast<wv::CreateEnvironmentWithOptions>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create_environment) {
    out.message = path_to_utf8(loader) + " offers no CreateCoreWebView2EnvironmentWithOptions";
    log_api().error("The settings window cannot open: %s", out.message);
    tell("VESK cannot show its settings window: its file WebView2Loader.dll is damaged. "
         "Installing VESK again puts it back.",
         "VESK");
    return out;
  }

  auto impl = std::make_shared<Impl>();
  impl->title = wide(o.title);
  impl->page_dir = o.page_dir;
  impl->page_uri = file_uri_of(o.page);
  impl->exposed = o.exposed;
  impl->drag_anywhere = o.drag_anywhere;
  impl->focusable = o.focusable;
  impl->bridge = o.bridge;
  impl->open_outside = o.open_outside;
  impl->tell_user = tell;
  impl->create_environment = create_environment;
  impl->browser_folder = runtime->fixed_folder.wstring();
  impl->user_data_folder = w.user_data_folder.wstring();
  try {
    // The same key is written into the page script and checked on incoming calls, so it must exist
    // before the window's thread starts. If none can be made, no window is opened.
    impl->key = new_bridge_key();
  } catch (const std::exception& e) {
    out.message = e.what();
    return out;
  }

  // The window's thread reports how its start went, then runs the window's message loop.
  struct Outcome {
    Start start = Start::Failed;
    std::string message;
  };
  // Shared by this call, which waits for the report, and the window's thread, which sets it once
  // on the path it takes.
  auto reported = std::make_shared<std::promise<Outcome>>();
  auto outcome = reported->get_future();
  // Copied, because the thread runs on after create has returned and `o` may be gone by then.
  const int width = o.width, height = o.height;
  const std::optional<int> x = o.x, y = o.y;
  const bool in_taskbar = o.in_taskbar, always_on_top = o.always_on_top;
  start_thread("settings-window", [impl, reported, width, height, x, y, in_taskbar, always_on_top] {
    // WebView2 needs a single-threaded apartment with a message loop; its callbacks arrive through
    // the loop further down.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (!register_class()) {
      reported->set_value({Start::Failed, "cannot register the window class: " + windows_error_text(GetLastError())});
      return;
    }
    // The page's size in points: on a screen of 144 dpi the window is half as large again in
    // pixels, and the view scales its page alike. A program the system does not know to be
    // aware of the screen's scale is told 96 and scaled by the system instead.
    const UINT dpi = GetDpiForSystem();
    // The default 480 by 620 at 144 dpi becomes 720 by 930 pixels; at 96 dpi it is unchanged.
    const int scaled_width = MulDiv(width, static_cast<int>(dpi), 96);
    const int scaled_height = MulDiv(height, static_cast<int>(dpi), 96);
    // These numbers stand in when the system does not give the work area, which is the screen
    // without the taskbar.
    RECT area{0, 0, 1024, 768};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    // A given corner is used as it is, in pixels and without scaling. Otherwise the window is
    // centred: in a work area of 1920 by 1040, a window of 720 by 930 starts at left 600 and top
    // 55.
    const int left = x ? *x : area.left + (area.right - area.left - scaled_width) / 2;
    const int top = y ? *y : area.top + (area.bottom - area.top - scaled_height) / 2;
    // The first style puts a window without an owner on the taskbar, the second keeps it off.
    DWORD ex = in_taskbar ? WS_EX_APPWINDOW : WS_EX_TOOLWINDOW;
    if (always_on_top) ex |= WS_EX_TOPMOST;
    // Frameless: no caption and no sizing border, only the page; the system menu and the
    // minimize box keep the taskbar's Close and Minimize.
    impl->hwnd = CreateWindowExW(ex, kWindowClass, impl->title.c_str(), WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX,
                                 left, top, scaled_width, scaled_height, nullptr, nullptr, GetModuleHandleW(nullptr),
                                 impl.get());
    if (!impl->hwnd) {
      reported->set_value({Start::Failed, "cannot make the window: " + windows_error_text(GetLastError())});
      if (SUCCEEDED(com)) CoUninitialize();
      return;
    }
    impl->alive = true;
    // The window holds a bare pointer to this object, so the object holds itself until the loop
    // has ended. This makes it outlive the public WebWindow object, whose destructor only asks for
    // the closing.
    impl->keep_alive = impl;

    auto* done = new EnvironmentDone(wv::IID_EnvironmentCompletedHandler,
                                     [impl](HRESULT hr, wv::ICoreWebView2Environment* environment) -> HRESULT {
                                       impl->start_environment_done(hr, environment);
                                       return S_OK;
                                     });
    // Starts the runtime and returns at once; the outcome comes to start_environment_done through
    // the loop below. Empty folders are passed as null, which selects the installed runtime and
    // the default data folder.
    const HRESULT hr = impl->create_environment(impl->browser_folder.empty() ? nullptr : impl->browser_folder.c_str(),
                                                impl->user_data_folder.empty() ? nullptr : impl->user_data_folder.c_str(),
                                                nullptr, done);
    done->Release();
    if (FAILED(hr)) {
      // The registry can name a runtime whose files are gone. A file or path not found therefore
      // counts as no runtime, and the user gets the installation text and not a bare error code.
      const bool missing = hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
      reported->set_value({missing ? Start::NoRuntime : Start::Failed,
                           "the WebView2 runtime did not start: " + hresult_text(hr)});
      // Destroying the window posts the quit message, so the loop below ends and the clean-up
      // after it is shared with a normal close.
      DestroyWindow(impl->hwnd);
    } else {
      // Ready means that the runtime accepted the start, not that the page is showing. It has to
      // be reported before the loop, because create is blocked until then and the loop runs as
      // long as the window.
      reported->set_value({Start::Ready, ""});
    }

    MSG msg;
    // The result is 0 for the quit message and -1 for an error, so the comparison with 0 ends the
    // loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // No further message can reach the window procedure, so the object may let go of itself;
    // without this the self-reference would keep it for ever.
    impl->keep_alive.reset();
    if (SUCCEEDED(com)) CoUninitialize();
  });

  Outcome got;
  try {
    got = outcome.get();
  } catch (const std::exception& e) {  // the window's thread ended before it could say
    got = {Start::Failed, std::string("the window's thread ended: ") + e.what()};
  }
  out.start = got.start;
  out.message = got.message;
  if (got.start == Start::Ready) {
    out.window = std::shared_ptr<Win32WebWindow>(new Win32WebWindow(impl));
  } else {
    log_api().error("The settings window cannot open: %s", got.message);
    // A missing runtime gets the text that says how to install it; other failures give their own
    // reason.
    tell(got.start == Start::NoRuntime ? no_webview_runtime_text()
                                       : "VESK cannot show its settings window: " + got.message,
         "VESK");
  }
  return out;
}

// Only asks for the closing and does not wait. DestroyWindow works solely on the thread that made
// the window, hence the post, and the captured pointer keeps the state until then. The closed
// handler is not asked, since this does not go through WM_CLOSE.
Win32WebWindow::~Win32WebWindow() {
  auto impl = impl_;
  impl->post([impl] {
    if (impl->alive) DestroyWindow(impl->hwnd);
  });
}

void Win32WebWindow::evaluate_script(const std::string& script) {
  auto impl = impl_;
  // Two waits in a row: first for the window's thread, where `loaded` may be read, then for the
  // page. Both keep the order of the calls.
  impl->post([impl, script] { impl->when_loaded([impl, script] { impl->execute(script, nullptr); }); });
}

// The wait must not be made on the window's thread, which also delivers the script's result and
// would be blocked. Once the window has closed, a script that reaches execute fails with "window
// closed".
std::future<std::string> Win32WebWindow::evaluate_for_result(const std::string& script) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  auto impl = impl_;
  impl->post([impl, script, result] { impl->when_loaded([impl, script, result] { impl->execute(script, result); }); });
  return future;
}

void Win32WebWindow::show() {
  auto impl = impl_;
  impl->post([impl] {
    if (!impl->alive) return;
    if (impl->focusable) {
      // SW_SHOW would leave a minimized window minimized, so that case is restored.
      ShowWindow(impl->hwnd, IsIconic(impl->hwnd) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(impl->hwnd);
      impl->focus_page();
    } else {
      // Shows the window without activating it, so the keyboard stays where it was.
      ShowWindow(impl->hwnd, SW_SHOWNOACTIVATE);
    }
  });
}

void Win32WebWindow::hide() {
  auto impl = impl_;
  impl->post([impl] {
    if (impl->alive) ShowWindow(impl->hwnd, SW_HIDE);
  });
}

void Win32WebWindow::minimize() {
  auto impl = impl_;
  impl->post([impl] {
    if (impl->alive) ShowWindow(impl->hwnd, SW_MINIMIZE);
  });
}

// Tells the state as of the last WM_ACTIVATE, so it can lag behind for a moment.
bool Win32WebWindow::has_focus() const { return impl_->active.load(); }

void Win32WebWindow::on_closed(std::function<bool()> handler) {
  auto impl = impl_;
  // Replaces an earlier handler. It is called on the window's thread while the window waits for
  // its answer, so a slow handler holds up the page's messages too.
  impl->post([impl, handler = std::move(handler)] { impl->closed_handler = handler; });
}

void Win32WebWindow::on_page_loaded(std::function<void()> handler) {
  auto impl = impl_;
  // Handlers add up and run in the order given. One added after a load has finished is not called
  // for that load but for the next.
  impl->post([impl, handler = std::move(handler)] { impl->loaded_handlers.push_back(handler); });
}

// Needs no lock: the handle is set before create gives out the object and is not changed
// afterwards.
HWND Win32WebWindow::hwnd() const { return impl_->hwnd; }

}  // namespace vesk::platform
