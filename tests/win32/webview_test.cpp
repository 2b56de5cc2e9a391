// The settings window on Windows against a stand-in WebView2 runtime (WebView2Loader.dll
// built from webview2_test_runtime.cpp beside this program): finding the runtime in the
// registry, the message without one, the frameless window and its page, the page bridge and
// the rule that the view shows only the program's own pages.
#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/page_policy.h"
#include "harness.h"
#include "platform/web_window_win32.h"
#include "webview2_test_runtime.h"

using vesk::platform::Win32WebWindow;

namespace fs = std::filesystem;

namespace {

// How long a case waits for what the window does on its own threads before it fails: long
// enough for a machine busy with other work.
constexpr DWORD kPatienceMs = 10000;

// The GUID is the WebView2 Runtime's client id and is spelled out again in
// machine_has_runtime_record; both must name the same client, or the two lookups would be about
// different records.
const wchar_t* kClientKey = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// This user's record of an installed Evergreen runtime, as its installer writes it, taken
// away again at the end of the case.
class UserRuntimeRecord {
 public:
  // An existing key is opened rather than refused, so a version already there is overwritten. If
  // the key cannot be created, nothing is reported here; the case then fails where it expects a
  // runtime to be found.
  explicit UserRuntimeRecord(const wchar_t* version) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kClientKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (key) {
      // The size is in bytes and includes the terminating null that REG_SZ data should carry:
      // "131.0.2903.86" has 13 characters, so (13 + 1) * 2 = 28 bytes are written. An empty
      // version still writes its 2-byte terminator, so the value exists but holds no text.
      RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                     static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
    }
  }
  ~UserRuntimeRecord() { remove(); }
  // Static, so that a case can clear the record without having written one. It deletes the whole
  // key, whoever wrote it, and does nothing when there is none.
  static void remove() { RegDeleteTreeW(HKEY_CURRENT_USER, kClientKey); }
};

// Tells whether the machine, as opposed to this user, has a record. Only the presence of the key
// counts; its version is not read.
bool machine_has_runtime_record() {
  const std::wstring tail = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  // Both the 32-bit view of the registry and the plain path are tried, since either may hold the
  // record.
  for (const std::wstring& path : {L"SOFTWARE\\WOW6432Node\\" + tail, L"SOFTWARE\\" + tail}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
      return true;
    }
  }
  return false;
}

// Goes through fs::path only to reuse the program's UTF-8 conversion; the text need not be a path,
// and event lists and settings pass through here too.
std::string narrow(const std::wstring& w) { return vesk::path_to_utf8(fs::path(w)); }

// The stand-in runtime that the window loads from this program's folder.
struct TestRuntime {
  // This reference keeps the library loaded as long as the object lives, so its records can still
  // be read after the window has let go of it.
  HMODULE module = nullptr;
  TestRuntimeText text_fn = nullptr;
  TestRuntimeReset reset_fn = nullptr;
  TestRuntimePostMessage post_fn = nullptr;
  TestRuntimePageNavigates navigates_fn = nullptr;
  TestRuntimeHoldNavigation hold_fn = nullptr;

  TestRuntime() {
    // LOAD_WITH_ALTERED_SEARCH_PATH needs an absolute path. Windows loads one file only once per
    // process, so the window and the test share the same instance, and with it the recorded state.
    const fs::path dll = win32_test::own_executable().parent_path() / L"WebView2Loader.dll";
    module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    REQUIRE_MSG(module, "the stand-in runtime " << vesk::path_to_utf8(dll) << " is missing");
    text_fn = reinterpret_cast<TestRuntimeText>(reinterpret_cast<void*>(GetProcAddress(module, "test_runtime_text")));
    reset_fn = reinterpret_cast<TestRuntimeReset>(reinterpret_cast<void*>(GetProcAddress(module, "test_runtime_reset")));
    post_fn = reinterpret_cast<TestRuntimePostMessage>(
        reinterpret_cast<void*>(GetProcAddress(module, "test_runtime_post_message")));
    navigates_fn = reinterpret_cast<TestRuntimePageNavigates>(
        reinterpret_cast<void*>(GetProcAddress(module, "test_runtime_page_navigates")));
    hold_fn = reinterpret_cast<TestRuntimeHoldNavigation>(
        reinterpret_cast<void*>(GetProcAddress(module, "test_runtime_hold_navigation")));
    // All the entry points are checked once here, so the methods below call them without testing
    // for null.
    REQUIRE(text_fn && reset_fn && post_fn && navigates_fn && hold_fn);
    // Starts each case with empty records and an environment that succeeds. The object must
    // therefore be made before the window, or the reset would wipe out what the window has already
    // caused.
    reset_fn(S_OK);
  }
  ~TestRuntime() {
    if (module) FreeLibrary(module);
  }
  // Asks for the length first, then fetches the text into a buffer one character larger, because
  // the runtime copies only when the capacity exceeds the length. The extra place for the
  // terminator is cut off again before the conversion.
  std::string text(const char* what) const {
    const int n = text_fn(what, nullptr, 0);
    // A negative length means the runtime does not know the name. The marker text makes a misspelt
    // name visible in the message of the check that fails.
    if (n < 0) return "<unknown " + std::string(what) + ">";
    std::wstring out(static_cast<size_t>(n) + 1, L'\0');
    text_fn(what, out.data(), n + 1);
    out.resize(static_cast<size_t>(n));
    return narrow(out);
  }
  void post(const std::string& source, const std::string& message) const {
    // The converted strings are temporaries that live until the end of this statement, so the
    // pointers are valid only during the call.
    post_fn(fs::path(vesk::path_from_utf8(source)).c_str(), vesk::path_from_utf8(message).c_str());
  }
  void page_navigates(const std::string& uri) const { navigates_fn(vesk::path_from_utf8(uri).c_str()); }
  // The newline anchors the end of the line but nothing anchors its start: has_event("script")
  // would also be true for a "document-script" line. Callers therefore pass the line from its
  // first word.
  bool has_event(const std::string& line) const { return text("events").find(line + "\n") != std::string::npos; }
};

// A page folder with the settings page and one more page.
struct PageFolder {
  // Must stay the first member: ui is built from temp and page from ui, and members are
  // initialised in the order they are declared.
  win32_test::TempFolder temp;
  fs::path ui = temp / "ui";
  fs::path page = ui / "index.html";
  PageFolder() {
    fs::create_directories(ui);
    win32_test::write_bytes(page, "<!doctype html><title>VESK</title>");
    win32_test::write_bytes(ui / "other.html", "<!doctype html>");
    // Lies beside the ui folder, not in it. The file really exists, so when a navigation to it is
    // refused, a missing file cannot be the cause.
    win32_test::write_bytes(temp / "secret.html", "<!doctype html>");
  }
};

// The calls that reached the dispatch.
struct Dispatch {
  // Calls are dispatched on threads of their own while the test reads the list, so both sides take
  // this lock.
  std::mutex lock;
  std::vector<std::string> calls;  // "name args"
  void add(const std::string& c) {
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(c);
  }
  // Returns a copy, so the caller can walk it without the lock while further calls arrive.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(lock);
    return calls;
  }
};

// Collects what the user would have been told, in place of a message box. The function from fn()
// keeps a pointer to this object, so the object must outlive the window that was given the
// function.
struct Told {
  std::mutex lock;
  std::vector<std::string> texts;
  std::function<void(const std::string&, const std::string&)> fn() {
    return [this](const std::string& text, const std::string& caption) {
      std::lock_guard<std::mutex> l(lock);
      // Caption and text are joined into one string, so a search in an entry covers both.
      texts.push_back(caption + ": " + text);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> l(lock);
    return texts.size();
  }
};

// Builds the options the cases share. Both pointers are kept by the callbacks without ownership,
// so what they point to must outlive the window. A null dispatch means calls are answered but not
// recorded; a null opened_outside leaves open_outside unset.
vesk::platform::WindowOptions options_for(const PageFolder& folder, Dispatch* dispatch,
                                          std::vector<std::string>* opened_outside = nullptr) {
  vesk::platform::WindowOptions o;
  o.title = "VESK";
  o.page = folder.page;
  o.page_dir = folder.ui;
  // These names are also expected, as the list ["echo","fail"], in the script given to each
  // document.
  o.exposed = {"echo", "fail"};
  o.bridge = [dispatch](const std::string& name, const vesk::Json& args) -> vesk::Json {
    // Recorded before the throw below, so a call that fails still counts as dispatched, as "fail
    // []". The arguments appear as compact JSON, for example "echo [1,"two"]".
    if (dispatch) dispatch->add(name + " " + args.dump());
    // The apostrophe is deliberate: the answer is a script with a single-quoted string, so it has
    // to arrive there as it\'s broken.
    if (name == "fail") throw std::runtime_error("it's broken");
    return vesk::Json{{"echo", args}};
  };
  if (opened_outside) {
    o.open_outside = [opened_outside](const std::string& uri) { opened_outside->push_back(uri); };
  }
  return o;
}

// The bridge key in the script that the window gave the runtime for each document.
std::string key_in(const std::string& document_script) {
  const std::string mark = "const key = '";
  const size_t at = document_script.find(mark);
  // No key gives an empty string, which the callers reject by requiring a non-empty key or one of
  // 32 characters.
  if (at == std::string::npos) return "";
  const size_t end = document_script.find('\'', at + mark.size());
  // The mark is 13 characters long. In "const key = 'ab12'" it is found at 0 and the closing quote
  // at 17, so 17 - 0 - 13 = 4 characters are taken from position 13: ab12.
  return document_script.substr(at + mark.size(), end - at - mark.size());
}

}  // namespace

// Each way of lacking a runtime must end the same: NoRuntime, no window, exactly one message to
// the user, and the runtime library never asked to start anything.
WIN32_TEST(settings_window_without_a_runtime_says_what_to_install_and_the_caller_goes_on) {
  REQUIRE_MSG(!machine_has_runtime_record(),
              "this Wine prefix records a WebView2 runtime for the machine, so no case can lack one");
  // Made although no window should get as far as using it: its empty event list is the proof that
  // creation stopped before the runtime was started.
  TestRuntime runtime;
  PageFolder folder;
  win32_test::TempFolder empty_fixed;
  struct Case {
    const char* name;
    // Null and empty differ: null writes no record at all, while an empty string writes a record
    // whose version is empty.
    const wchar_t* user_version;  // nothing: no record for this user
    bool fixed_folder;            // a fixed-version folder named, without msedgewebview2.exe
  };
  const Case cases[] = {
      {"no record", nullptr, false},
      {"an empty version", L"", false},
      {"the uninstalled version 0.0.0.0", L"0.0.0.0", false},
      {"a fixed-version folder without the runtime", nullptr, true},
  };
  for (const Case& c : cases) {
    // Clears anything left from before the case, so that the cases without a version really run
    // without a record.
    UserRuntimeRecord::remove();
    std::unique_ptr<UserRuntimeRecord> record;
    if (c.user_version) record = std::make_unique<UserRuntimeRecord>(c.user_version);
    CHECK_MSG(!vesk::platform::find_webview_runtime(c.fixed_folder ? empty_fixed.path() : fs::path()),
              c.name << ": a runtime was found");
    // Made anew for each case, so that the count of messages starts from zero.
    Told told;
    vesk::platform::WebViewOptions w;
    w.tell_user = told.fn();
    if (c.fixed_folder) w.fixed_runtime_folder = empty_fixed.path();
    Dispatch dispatch;
    const auto started = Win32WebWindow::create(options_for(folder, &dispatch), w);
    CHECK_MSG(started.start == Win32WebWindow::Start::NoRuntime, c.name << ": " << started.message);
    CHECK_MSG(!started.window, c.name);
    REQUIRE_MSG(told.count() == 1, c.name << ": told " << told.count() << " times");
    const std::string& text = told.texts[0];
    CHECK_MSG(text.find("WebView2 Runtime") != std::string::npos && text.find("Microsoft") != std::string::npos &&
                  text.find("Install") != std::string::npos,
              c.name << ": " << text);
    CHECK_MSG(text.find("hotkey") != std::string::npos, c.name << ": " << text);
    CHECK_MSG(runtime.text("events").empty(), c.name << ": the runtime was started: " << runtime.text("events"));
  }
  UserRuntimeRecord::remove();
}

WIN32_TEST(settings_window_finds_the_runtime_this_user_or_a_fixed_folder_has) {
  // Removes any earlier record, so that the version found below can only be the one written here.
  UserRuntimeRecord::remove();
  {
    UserRuntimeRecord record(L"131.0.2903.86");
    const auto found = vesk::platform::find_webview_runtime();
    REQUIRE(found);
    CHECK_MSG(found->version == "131.0.2903.86", found->version);
    // An empty fixed folder marks a runtime found through the registry rather than in a named
    // folder.
    CHECK(found->fixed_folder.empty());
  }
  win32_test::TempFolder fixed;
  // Two bytes are no runnable program; the file only has to be there under this name. The user's
  // record has ended with the block above, so the folder is the only source left.
  win32_test::write_bytes(fixed / "msedgewebview2.exe", "MZ");
  const auto found = vesk::platform::find_webview_runtime(fixed.path());
  REQUIRE_MSG(found, "the fixed-version folder was not taken");
  CHECK(found->fixed_folder == fixed.path());

  // The fixed folder is what the runtime is started from.
  TestRuntime runtime;
  PageFolder folder;
  vesk::platform::WebViewOptions w;
  w.fixed_runtime_folder = fixed.path();
  Told told;
  w.tell_user = told.fn();
  auto started = Win32WebWindow::create(options_for(folder, nullptr), w);
  REQUIRE_MSG(started.start == Win32WebWindow::Start::Ready, started.message);
  // Compared as paths, not as text, so that the direction of the slashes makes no difference.
  CHECK_MSG(fs::path(vesk::path_from_utf8(runtime.text("browser_folder"))) == fixed.path(),
            runtime.text("browser_folder"));
  CHECK(told.count() == 0);
}

WIN32_TEST(settings_window_whose_runtime_does_not_start_says_why) {
  // With a record in place the lookup succeeds, so creation goes on to the runtime's environment,
  // and the failure under test comes from there.
  UserRuntimeRecord record(L"131.0.2903.86");
  PageFolder folder;
  struct Case {
    const char* name;
    HRESULT failure;
    Win32WebWindow::Start start;
    const char* told;  // a part of what the user is told
  };
  // A missing file is treated as a missing runtime, which the user can cure by installing it;
  // another error gives Failed with a different text.
  const Case cases[] = {
      // What the loader answers when the recorded runtime's files are gone.
      {"runtime files missing", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), Win32WebWindow::Start::NoRuntime,
       "Install the WebView2 Runtime"},
      {"access denied", E_ACCESSDENIED, Win32WebWindow::Start::Failed, "cannot show its settings window"},
  };
  for (const Case& c : cases) {
    TestRuntime runtime;
    // Must follow the constructor, whose own reset sets the environment to succeed.
    runtime.reset_fn(c.failure);
    Told told;
    vesk::platform::WebViewOptions w;
    w.tell_user = told.fn();
    const auto started = Win32WebWindow::create(options_for(folder, nullptr), w);
    // Put back before the checks, because a REQUIRE that fails leaves the case at once. This also
    // clears the records, so nothing can be asked of the runtime after it.
    runtime.reset_fn(S_OK);
    CHECK_MSG(started.start == c.start, c.name << ": " << started.message);
    CHECK_MSG(!started.window, c.name);
    REQUIRE_MSG(told.count() == 1, c.name << ": told " << told.count() << " times");
    CHECK_MSG(told.texts[0].find(c.told) != std::string::npos, c.name << ": " << told.texts[0]);
  }
}

WIN32_TEST(settings_window_without_its_loader_library_fails_clearly) {
  UserRuntimeRecord record(L"131.0.2903.86");
  PageFolder folder;
  // An empty folder given as the loader's place: the recorded runtime is found, and only the
  // library that would start it is absent. The result is then Failed, not NoRuntime.
  win32_test::TempFolder no_loader;
  vesk::platform::WebViewOptions w;
  w.loader_folder = no_loader.path();
  Told told;
  w.tell_user = told.fn();
  const auto started = Win32WebWindow::create(options_for(folder, nullptr), w);
  CHECK(started.start == Win32WebWindow::Start::Failed);
  CHECK(!started.window);
  CHECK_MSG(started.message.find("WebView2Loader.dll") != std::string::npos, started.message);
  REQUIRE(told.count() == 1);
  CHECK_MSG(told.texts[0].find("WebView2Loader.dll") != std::string::npos, told.texts[0]);
}

WIN32_TEST(settings_window_is_frameless_480_by_620_and_opens_its_page_with_the_bridge) {
  UserRuntimeRecord record(L"131.0.2903.86");
  TestRuntime runtime;
  PageFolder folder;
  win32_test::TempFolder profile;
  vesk::platform::WebViewOptions w;
  w.user_data_folder = profile.path();
  Told told;
  w.tell_user = told.fn();
  auto started = Win32WebWindow::create(options_for(folder, nullptr), w);
  REQUIRE_MSG(started.start == Win32WebWindow::Start::Ready, started.message);
  REQUIRE(started.window);
  // Kept as a plain handle, because it is tested with IsWindow after the window object has been
  // destroyed.
  HWND hwnd = started.window->hwnd();
  REQUIRE(IsWindow(hwnd));

  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  // WS_CAPTION consists of two bits, and comparing with zero requires that neither is set.
  CHECK_MSG((style & WS_CAPTION) == 0, "style " << std::hex << style);
  CHECK_MSG((style & WS_THICKFRAME) == 0, "style " << std::hex << style);
  RECT client{}, outer{};
  GetClientRect(hwnd, &client);
  GetWindowRect(hwnd, &outer);
  // A client rectangle starts at 0,0, so its right and bottom are the size. The outer rectangle is
  // in screen coordinates and needs the subtraction; equal sizes mean that no frame is added.
  CHECK_MSG(client.right == 480 && client.bottom == 620, client.right << "x" << client.bottom);
  CHECK_MSG(outer.right - outer.left == 480 && outer.bottom - outer.top == 620, "no frame around the page");
  CHECK(!IsWindowVisible(hwnd));  // made hidden
  wchar_t title[32] = {};
  GetWindowTextW(hwnd, title, 32);
  CHECK(std::wstring(title) == L"VESK");

  // The page is opened after create returns, so the test polls. The check for a non-empty source
  // keeps the wait from ending before there is an address to compare.
  REQUIRE_MSG(win32_test::wait_until([&] { return runtime.has_event("complete " + runtime.text("source")) &&
                                                   !runtime.text("source").empty(); }, kPatienceMs),
              "the page was not opened: " << runtime.text("events"));
  const std::string source = runtime.text("source");
  CHECK_MSG(vesk::is_own_page_uri(source, folder.ui), source);
  CHECK_MSG(vesk::path_from_utf8(source).filename() == "index.html", source);
  CHECK_MSG(runtime.text("bounds") == "0,0,480,620", runtime.text("bounds"));
  CHECK(runtime.text("visible") == "1");
  CHECK(runtime.text("parent") == std::to_string(reinterpret_cast<ULONG_PTR>(hwnd)));
  CHECK_MSG(fs::path(vesk::path_from_utf8(runtime.text("user_data_folder"))) == profile.path(),
            runtime.text("user_data_folder"));
  const std::string settings = runtime.text("settings");
  CHECK_MSG(settings.find("devtools=0") != std::string::npos, settings);
  CHECK_MSG(settings.find("menus=0") != std::string::npos, settings);
  CHECK_MSG(settings.find("hostobjects=0") != std::string::npos, settings);
  // The bridge is given for each document before the page is opened.
  const std::string events = runtime.text("events");
  // If the script was never given, find returns npos, the largest value, and the comparison fails
  // as it should.
  CHECK_MSG(events.find("document-script") < events.find("navigate "), events);
  const std::string script = runtime.text("document_script");
  CHECK_MSG(script.find("window.chrome") != std::string::npos, script);
  CHECK_MSG(script.find("[\"echo\",\"fail\"]") != std::string::npos, script);
  CHECK_MSG(key_in(script).size() == 32, script);

  // Show and hide act on the window; shown, it hands the keyboard to the page.
  CHECK(!runtime.has_event("move-focus 0"));
  started.window->show();
  CHECK(win32_test::wait_until([&] { return IsWindowVisible(hwnd) != FALSE; }, kPatienceMs));
  CHECK_MSG(win32_test::wait_until([&] { return runtime.has_event("move-focus 0"); }, kPatienceMs), runtime.text("events"));
  started.window->hide();
  CHECK(win32_test::wait_until([&] { return IsWindowVisible(hwnd) == FALSE; }, kPatienceMs));

  // Closing the window only hides it when its owner says so.
  std::atomic<int> asked{0};
  // Returning true tells the window that its owner wants it hidden, not destroyed.
  started.window->on_closed([&asked] {
    ++asked;
    return true;
  });
  started.window->show();
  REQUIRE(win32_test::wait_until([&] { return IsWindowVisible(hwnd) != FALSE; }, kPatienceMs));
  // Posted, not sent, so the test does not wait inside the window's handler and can poll for the
  // result.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  CHECK(win32_test::wait_until([&] { return asked == 1 && IsWindowVisible(hwnd) == FALSE; }, kPatienceMs));
  CHECK(IsWindow(hwnd));

  // The window goes with its owner, and closes the view.
  started.window.reset();
  // Wine takes about two seconds to let go of a window that has been shown.
  CHECK(win32_test::wait_until([&] { return !IsWindow(hwnd); }, kPatienceMs));
  // Can be read although the window is gone, because the TestRuntime object still holds the
  // library.
  CHECK(win32_test::wait_until([&] { return runtime.text("closed") == "1"; }, kPatienceMs));
  CHECK(told.count() == 0);
}

WIN32_TEST(settings_page_calls_reach_the_dispatch_and_their_answers_come_back_as_scripts) {
  UserRuntimeRecord record(L"131.0.2903.86");
  TestRuntime runtime;
  PageFolder folder;
  Dispatch dispatch;
  auto started = Win32WebWindow::create(options_for(folder, &dispatch));
  REQUIRE_MSG(started.start == Win32WebWindow::Start::Ready, started.message);
  REQUIRE(win32_test::wait_until([&] { return !runtime.text("source").empty(); }, kPatienceMs));
  const std::string own = runtime.text("source");
  const std::string key = key_in(runtime.text("document_script"));
  REQUIRE(!key.empty());
  std::string wrong_key = key;
  // Changes the first character only, and always to a different one: 'a' becomes 'b', anything
  // else becomes 'a'. The wrong key thus has the right length and differs in a single place.
  wrong_key[0] = wrong_key[0] == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    std::string source;
    std::string message;
    std::string dispatched;  // the call the dispatch sees; empty: none
    std::string answer;      // the script that answers; empty: none
  };
  // The raw strings are cut open around the key, giving for instance
  // {"name":"echo","args":[1,"two"],"key":"...","id":1}. Bad calls from the own page are refused
  // with an answer; messages from other addresses, and text that is not JSON, get none.
  const Case cases[] = {
      {"a call", own, R"({"name":"echo","args":[1,"two"],"key":")" + key + R"(","id":1})", R"(echo [1,"two"])",
       R"(window.__veskAnswer(1, true, '{"echo":[1,"two"]}'))"},
      {"a call that fails", own, R"({"name":"fail","args":[],"key":")" + key + R"(","id":2})", "fail []",
       R"(window.__veskAnswer(2, false, 'it\'s broken'))"},
      {"a wrong key", own, R"({"name":"echo","args":[3],"key":")" + wrong_key + R"(","id":3})", "",
       R"(window.__veskAnswer(3, false, 'not allowed'))"},
      {"no key", own, R"({"name":"echo","args":[4],"id":4})", "", R"(window.__veskAnswer(4, false, 'not allowed'))"},
      {"args not a list", own, R"({"name":"echo","args":5,"key":")" + key + R"(","id":5})", "",
       R"(window.__veskAnswer(5, false, 'malformed call'))"},
      {"a page of another site", "https://example.com/", R"({"name":"echo","args":[6],"key":")" + key + R"(","id":6})",
       "", ""},
      {"a file outside the page folder", "file:///C:/windows/win.ini",
       R"({"name":"echo","args":[7],"key":")" + key + R"(","id":7})", "", ""},
      {"not JSON", own, "{echo", "", ""},
  };
  for (const Case& c : cases) runtime.post(c.source, c.message);
  // Messages are handled in turn: once this last call is answered, every earlier message has
  // been handled.
  runtime.post(own, R"({"name":"echo","args":["last"],"key":")" + key + R"(","id":99})");
  REQUIRE_MSG(win32_test::wait_until([&] { return runtime.text("events").find("__veskAnswer(99, true") != std::string::npos; }, kPatienceMs),
              runtime.text("events"));
  // The answers of calls that ran go back once their dispatch has ended, each on its own thread.
  win32_test::wait_until([&] {
    const std::string now = runtime.text("events");
    // Cases that expect no answer count as done. The result of the wait is not checked, because
    // the loop below names each answer that is missing.
    return std::all_of(std::begin(cases), std::end(cases),
                       [&](const Case& c) { return c.answer.empty() || now.find(c.answer) != std::string::npos; });
  }, kPatienceMs);
  const std::string events = runtime.text("events");
  // The bridge records a call before it returns, so once the answers are there the list is
  // complete. It holds three entries: the echo with id 1, the failing call with id 2 and the last
  // echo with id 99.
  const std::vector<std::string> seen = dispatch.seen();
  for (const Case& c : cases) {
    const bool dispatched = std::find(seen.begin(), seen.end(), c.dispatched) != seen.end();
    if (!c.dispatched.empty()) CHECK_MSG(dispatched, c.name << ": not dispatched");
    if (!c.answer.empty()) {
      CHECK_MSG(events.find(c.answer) != std::string::npos, c.name << ": no " << c.answer << " in\n" << events);
    }
  }
  // Only the calls with the key from the own page reached the dispatch.
  CHECK_MSG(seen.size() == 3, seen.size() << " calls dispatched");
  // The comma after the id keeps the search exact: "__veskAnswer(6," does not match an answer to
  // call 60.
  for (int id : {6, 7}) {
    CHECK_MSG(events.find("__veskAnswer(" + std::to_string(id) + ",") == std::string::npos, "answered " << id);
  }
}

WIN32_TEST(settings_view_cancels_navigations_away_from_its_page_folder) {
  UserRuntimeRecord record(L"131.0.2903.86");
  TestRuntime runtime;
  PageFolder folder;
  // Declared before the window, which keeps a pointer to it, so that it is destroyed after the
  // window.
  std::vector<std::string> opened;
  auto started = Win32WebWindow::create(options_for(folder, nullptr, &opened));
  REQUIRE_MSG(started.start == Win32WebWindow::Start::Ready, started.message);
  REQUIRE(win32_test::wait_until([&] { return !runtime.text("source").empty(); }, kPatienceMs));
  const std::string own = runtime.text("source");
  // Cuts off the last slash and the file name, so an address ending in /ui/index.html leaves one
  // ending in /ui.
  const std::string base = own.substr(0, own.rfind('/'));

  struct Case {
    std::string uri;
    bool allowed;
    bool to_browser;
  };
  // Web and mail addresses are refused in the view but handed to the browser; foreign files and
  // data addresses are refused outright. The secret.html address begins with the page folder's own
  // address, so a mere comparison of prefixes would let it through.
  const Case cases[] = {
      {"https://example.com/", false, true},
      {"http://127.0.0.1:8080/x", false, true},
      {"mailto:someone@example.com", false, true},
      {"file:///C:/windows/win.ini", false, false},
      {base + "/../secret.html", false, false},
      {"data:text/html,<p>hi</p>", false, false},
      {base + "/other.html", true, false},
      {base + "/index.html#tab", true, false},
  };
  for (const Case& c : cases) runtime.page_navigates(c.uri);
  // Waits for the outcome of the last entry, since the navigations are started in the order of the
  // list. The index must change with the list if entries are added after it.
  REQUIRE(win32_test::wait_until([&] { return runtime.text("outcomes").find(cases[7].uri) != std::string::npos; }, kPatienceMs));
  const std::string outcomes = runtime.text("outcomes");
  for (const Case& c : cases) {
    // The newline makes the whole rest of the line match, so a longer address that merely begins
    // with this one does not count.
    const std::string line = (c.allowed ? "allowed " : "cancelled ") + c.uri + "\n";
    CHECK_MSG(outcomes.find(line) != std::string::npos, c.uri << ": want " << line << "got\n" << outcomes);
    const bool went_out = std::find(opened.begin(), opened.end(), c.uri) != opened.end();
    CHECK_MSG(went_out == c.to_browser, c.uri << (went_out ? " went" : " did not go") << " to the browser");
  }
}

WIN32_TEST(settings_window_runs_scripts_pushed_before_its_page_loaded_once_it_has_in_order) {
  UserRuntimeRecord record(L"131.0.2903.86");
  TestRuntime runtime;
  // Comes after the constructor, whose reset forgets everything, and before the window is made, so
  // that the first navigation is already held when it starts.
  runtime.hold_fn(1);
  PageFolder folder;
  Dispatch dispatch;
  auto started = Win32WebWindow::create(options_for(folder, &dispatch));
  REQUIRE_MSG(started.start == Win32WebWindow::Start::Ready, started.message);
  REQUIRE(win32_test::wait_until([&] { return runtime.has_event("document-script"); }, kPatienceMs));
  REQUIRE(win32_test::wait_until([&] { return runtime.text("events").find("navigate ") != std::string::npos; }, kPatienceMs));
  started.window->evaluate_script("first()");
  started.window->evaluate_script("second()");
  // A call from the page is answered at once; the window handles its messages in turn, so
  // once the answer is there the two scripts have been handled too: they must wait.
  const std::string key = key_in(runtime.text("document_script"));
  // The 9 is the length of "navigate " with its space; the next line cuts the address off at the
  // end of the line. It is taken from this event because the page has not completed yet.
  const std::string uri = runtime.text("events").substr(runtime.text("events").find("navigate ") + 9);
  const std::string own = uri.substr(0, uri.find('\n'));
  runtime.post(own, R"({"name":"echo","args":[],"key":")" + key + R"(","id":1})");
  // The page is not loaded yet, but its call comes from its address.
  REQUIRE_MSG(win32_test::wait_until([&] { return runtime.text("events").find("__veskAnswer(1,") != std::string::npos; }, kPatienceMs),
              runtime.text("events"));
  CHECK_MSG(runtime.text("events").find("first()") == std::string::npos, runtime.text("events"));

  runtime.hold_fn(0);
  // Waiting for the second script is enough: if the first was lost or ran later, its position is
  // npos or larger, and the comparison below fails.
  REQUIRE(win32_test::wait_until([&] { return runtime.has_event("script second()"); }, kPatienceMs));
  const std::string events = runtime.text("events");
  const size_t complete = events.find("complete ");
  const size_t first = events.find("script first()");
  const size_t second = events.find("script second()");
  CHECK_MSG(complete < first && first < second, events);
}

namespace {

// The cursor moves through the X server; wait until Windows' view of it has caught up.
bool cursor_to(int x, int y) {
  // False means the pointer never arrived, for example because the position lies off the screen
  // and was clamped to its edge.
  SetCursorPos(x, y);
  return win32_test::wait_until([&] {
    POINT p{};
    GetCursorPos(&p);
    return p.x == x && p.y == y;
  }, kPatienceMs);
}

// Presses or releases the button where the pointer already is, and returns when Windows reports
// the new state or the wait has run out.
void left_button(bool down) {
  POINT at{};
  GetCursorPos(&at);
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  SendInput(1, &in, sizeof in);
  cursor_to(at.x, at.y);  // Wine may take the position of injected input from the X pointer
  // The high bit of the result says that the button is down now; the other bits are masked out.
  win32_test::wait_until([down] { return ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0) == down; }, kPatienceMs);
}

}  // namespace

WIN32_TEST(settings_page_moves_its_window_with_the_mouse_and_no_other_page_can) {
  UserRuntimeRecord record(L"131.0.2903.86");
  TestRuntime runtime;
  PageFolder folder;
  auto o = options_for(folder, nullptr);
  o.x = 100;
  o.y = 80;
  auto started = Win32WebWindow::create(o);
  REQUIRE_MSG(started.start == Win32WebWindow::Start::Ready, started.message);
  REQUIRE(win32_test::wait_until([&] { return !runtime.text("source").empty(); }, kPatienceMs));
  const std::string own = runtime.text("source");
  const std::string key = key_in(runtime.text("document_script"));
  HWND hwnd = started.window->hwnd();
  started.window->show();
  REQUIRE(win32_test::wait_until([&] { return IsWindowVisible(hwnd) != FALSE; }, kPatienceMs));
  // Gives the position as text such as "100,80", so that one value serves both the comparison and
  // the message.
  auto corner = [hwnd] {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return std::to_string(r.left) + "," + std::to_string(r.top);
  };
  REQUIRE_MSG(corner() == "100,80", corner());

  // A press on the page of another site: its message moves nothing. Once a later call has
  // been answered, the window has handled the message.
  REQUIRE(cursor_to(150, 100));
  left_button(true);
  runtime.post("https://example.com/", "vesk-drag");
  runtime.post(own, R"({"name":"echo","args":[],"key":")" + key + R"(","id":1})");
  REQUIRE(win32_test::wait_until([&] { return runtime.text("events").find("__veskAnswer(1,") != std::string::npos; }, kPatienceMs));
  // The pointer moves by 30 and 40, so a window that followed it would stand at 130,120.
  REQUIRE(cursor_to(180, 140));
  Sleep(100);  // the drag loop would have moved it within a few of its 8 ms polls
  CHECK_MSG(corner() == "100,80", "moved by another site's page to " << corner());
  left_button(false);

  // A press on the own page moves the window with the mouse, until the button is released;
  // the window, not another of the same title above it.
  win32_test::TestWindow namesake(L"VESK", 600, 400, 200, 100);
  // The point is 50,20 inside the window at 100,80. The namesake covers 600 to 800 across, beyond
  // the window's right edge at 580, so the press does not fall on it.
  REQUIRE(cursor_to(150, 100));
  left_button(true);
  runtime.post(own, "vesk-drag");
  // Messages are handled in turn, so the answer to this call shows that the drag message was
  // handled before the pointer moves on.
  runtime.post(own, R"({"name":"echo","args":[],"key":")" + key + R"(","id":2})");
  REQUIRE(win32_test::wait_until([&] { return runtime.text("events").find("__veskAnswer(2,") != std::string::npos; }, kPatienceMs));
  REQUIRE(cursor_to(190, 160));
  // The pointer went from 150,100 to 190,160, which is 40 right and 60 down. The window moves by
  // the same amount: 100 + 40 = 140 and 80 + 60 = 140.
  CHECK_MSG(win32_test::wait_until([&] { return corner() == "140,140"; }, kPatienceMs), "window at " << corner());
  left_button(false);
  // Its title is the same, so it would have moved if the window to drag were looked up by title.
  CHECK_MSG(namesake.rect().left == 600 && namesake.rect().top == 400, "the other window moved");
}
