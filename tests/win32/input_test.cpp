// The global hotkey, the clipboard and the paste keystroke under Wine, driven from the X side:
// the keys are pressed with xdotool (a program of the host, which Wine starts like its own)
// while Wine's notepad has the focus, as a user's window would on Windows. Wine hands X key
// events only to a focused Wine window, so every case focuses one first.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "harness.h"
#include "platform/hotkey_win32.h"
#include "platform/paste_win32.h"

namespace fs = std::filesystem;
using win32_test::wait_until;

namespace {

// The host's path of a Windows path (Wine's own export); empty when there is none.
std::string unix_path_of(const fs::path& path) {
  using Convert = char* (*)(const wchar_t*);
  auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return "";
  char* unix_path = convert(path.c_str());
  if (!unix_path) return "";
  std::string out = unix_path;
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

// Runs a command line of the host's shell (no double quotes in it) and waits for its end,
// which it reports through a file; its exit status, or -1 when it did not end in 20 s.
int host(const std::string& command) {
  static win32_test::TempFolder folder;
  static int count = 0;
  const fs::path status_file = folder / ("status-" + std::to_string(count++));
  const std::string status_path = unix_path_of(folder.path());
  REQUIRE_MSG(!status_path.empty(), "Wine does not tell the host's path of " << folder.path().string());
  const std::string line =
      "/bin/sh -c \"" + command + "; echo $? > '" + status_path + "/" + status_file.filename().string() + "'\"";
  std::wstring wide(line.begin(), line.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  REQUIRE_MSG(CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi),
              "the host's shell could not be started");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::string status;
  // The status line is complete once it ends in a line feed.
  if (!wait_until([&] { return win32_test::read_bytes(status_file, status) && !status.empty() && status.back() == '\n'; },
                  20000)) {
    return -1;
  }
  return std::stoi(status);
}

void xdotool(const std::string& arguments) {
  const int status = host("xdotool " + arguments);
  REQUIRE_MSG(status == 0, "xdotool " << arguments << " ended with " << status
                                      << (status == 127 ? " (xdotool is missing on the host)" : ""));
}

// Gives the keyboard focus to the X window of a Wine window titled `title` and waits until
// Windows sees that window in the foreground.
void focus(const std::string& title, HWND window) {
  xdotool("search --sync --onlyvisible --name '^" + title + "$' windowfocus --sync");
  REQUIRE_MSG(wait_until([&] { return GetForegroundWindow() == window; }, 10000),
              "the window \"" << title << "\" did not come to the foreground");
}

// Wine's notepad, started by the case and ended with it.
class Notepad {
 public:
  Notepad() {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(system) + L"\\notepad.exe\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    REQUIRE_MSG(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_),
                "notepad could not be started");
    REQUIRE_MSG(wait_until([&] { return (window_ = find()) != nullptr; }, 20000), "notepad shows no window");
    edit_ = FindWindowExW(window_, nullptr, L"Edit", nullptr);
    REQUIRE_MSG(edit_, "notepad has no Edit control");
    focus("Untitled - Notepad", window_);
  }
  ~Notepad() {
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  Notepad(const Notepad&) = delete;
  Notepad& operator=(const Notepad&) = delete;
  HWND window() const { return window_; }
  void refocus() { focus("Untitled - Notepad", window_); }
  void clear() { SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"")); }
  std::string text() const {
    wchar_t buffer[4096];
    const LRESULT n = SendMessageW(edit_, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer));
    return vesk::utf8_of(std::wstring(buffer, static_cast<size_t>(n)));
  }

 private:
  HWND find() const {
    struct Search {
      DWORD pid;
      HWND found;
    } search{pi_.dwProcessId, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          wchar_t cls[64];
          if (pid == s->pid && IsWindowVisible(w) && GetClassNameW(w, cls, 64) && wcscmp(cls, L"Notepad") == 0) {
            s->found = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }
  PROCESS_INFORMATION pi_{};
  HWND window_ = nullptr;
  HWND edit_ = nullptr;
};

// What a hotkey reported, in the order it came.
struct Seen {
  std::atomic<int> pressed{0}, released{0}, escape{0};
  vesk::HotkeyEvents events() {
    return {[this] { ++pressed; }, [this] { ++released; }, [this] { ++escape; }};
  }
};

std::unique_ptr<vesk::Win32Hotkey> started_hotkey(const std::string& combo, Seen& seen) {
  auto hotkey = std::make_unique<vesk::Win32Hotkey>(combo, seen.events());
  hotkey->start();
  return hotkey;
}

// Presses a combination as a whole and waits until the hotkey has seen both of its ends: the
// events before it have arrived too, since they come in order.
void tap_and_wait(const std::string& keys, Seen& seen) {
  const int pressed = seen.pressed, released = seen.released;
  xdotool("key " + keys);
  CHECK_MSG(wait_until([&] { return seen.pressed == pressed + 1 && seen.released == released + 1; }, 5000),
            keys << ": pressed " << seen.pressed - pressed << ", released " << seen.released - released);
}

// Whether this thread can register the combination itself: nobody holds it.
bool free_for_others(UINT modifiers, UINT vk) {
  if (!RegisterHotKey(nullptr, 0x7000, modifiers, vk)) return false;
  UnregisterHotKey(nullptr, 0x7000);
  return true;
}

}  // namespace

WIN32_TEST(key_names_of_the_settings_file_have_their_windows_keys) {
  struct Row {
    const char* name;
    int vk;  // -1: none
  } rows[] = {{"space", VK_SPACE}, {"a", 'A'},      {"Z", 'Z'},          {"7", '7'},
              {"F1", VK_F1},       {"F12", VK_F12}, {"F24", VK_F24},     {"F25", -1},
              {"KP_0", VK_NUMPAD0}, {"KP_9", VK_NUMPAD9}, {"Prior", VK_PRIOR}, {"Next", VK_NEXT},
              {"Insert", VK_INSERT}, {"Return", VK_RETURN}, {"grave", VK_OEM_3}, {"minus", VK_OEM_MINUS},
              {"F0", -1},          {"nosuchkey", -1}, {"", -1},          {"%", -1}};
  for (const Row& r : rows) {
    const auto vk = vesk::windows_virtual_key(r.name);
    const int got = vk ? static_cast<int>(*vk) : -1;
    CHECK_MSG(got == r.vk, r.name << ": " << got << ", want " << r.vk);
  }
}

WIN32_TEST(combinations_windows_cannot_register_are_refused_with_a_reason) {
  struct Row {
    const char* combo;
    const char* says;
  } rows[] = {{"ctrl+F30", "Windows has no key named \"F30\""},
              {"space", "without a modifier"},
              {"ctrl+nosuchkey", "no key named \"nosuchkey\""}};
  for (const Row& r : rows) {
    Seen seen;
    std::string error;
    try {
      vesk::Win32Hotkey hotkey(r.combo, seen.events());
    } catch (const std::exception& e) {
      error = e.what();
    }
    CHECK_MSG(error.find(r.says) != std::string::npos, r.combo << ": \"" << error << "\"");
  }
}

WIN32_TEST(hotkey_press_and_release_arrive_while_another_program_has_the_focus) {
  Notepad notepad;
  Seen seen;
  auto hotkey = started_hotkey("ctrl+space", seen);
  tap_and_wait("ctrl+space", seen);
  tap_and_wait("ctrl+space", seen);
  CHECK(seen.pressed == 2 && seen.released == 2);
  CHECK(seen.escape == 0);
}

WIN32_TEST(a_held_hotkey_is_one_press_until_its_key_comes_up) {
  Notepad notepad;
  Seen seen;
  auto hotkey = started_hotkey("ctrl+shift+F9", seen);
  xdotool("keydown ctrl+shift+F9");
  CHECK_MSG(wait_until([&] { return seen.pressed == 1; }, 5000), "no press");
  // Held past the keyboard's repeat delay: repeats are no new press, and no release.
  host("sleep 1.2");
  CHECK_MSG(seen.pressed == 1 && seen.released == 0, "pressed " << seen.pressed << ", released " << seen.released);
  xdotool("keyup F9");
  CHECK_MSG(wait_until([&] { return seen.released == 1; }, 5000), "no release");
  xdotool("keyup shift ctrl");
  CHECK(seen.pressed == 1 && seen.released == 1);
}

WIN32_TEST(a_chord_of_modifiers_alone_is_pressed_and_released_and_its_keys_reach_the_program) {
  Notepad notepad;
  notepad.clear();
  Seen seen;
  auto hotkey = started_hotkey("ctrl+space", seen);
  hotkey->rebind("ctrl+alt");
  CHECK_MSG(free_for_others(MOD_CONTROL, VK_SPACE), "Control+Space is still held after the rebind");
  // One of them alone is no press; the second completes the chord, in either order.
  xdotool("keydown ctrl");
  xdotool("keyup ctrl");
  xdotool("keydown alt ctrl");
  CHECK_MSG(wait_until([&] { return seen.pressed == 1; }, 5000), "no press for Control+Alt");
  CHECK(seen.released == 0);
  xdotool("keyup alt");
  CHECK_MSG(wait_until([&] { return seen.released == 1; }, 5000), "no release for Control+Alt");
  xdotool("keyup ctrl");
  // Held past the repeat delay, it stays one press.
  xdotool("keydown ctrl alt");
  host("sleep 1.2");
  xdotool("keyup ctrl alt");
  CHECK_MSG(wait_until([&] { return seen.released == 2; }, 5000), "no second release");
  CHECK_MSG(seen.pressed == 2, "presses: " << seen.pressed);
  // The keys are not taken from the program: typing goes on as before.
  xdotool("type abc");
  CHECK_MSG(wait_until([&] { return notepad.text() == "abc"; }, 5000), "notepad holds \"" << notepad.text() << "\"");
  // And back to a combination with a key: the chord no longer fires.
  hotkey->rebind("ctrl+space");
  xdotool("key ctrl+alt");
  tap_and_wait("ctrl+space", seen);
  CHECK_MSG(seen.pressed == 3, "presses: " << seen.pressed);
}

WIN32_TEST(escape_is_taken_only_while_grabbed) {
  Notepad notepad;
  Seen seen;
  auto hotkey = started_hotkey("ctrl+space", seen);
  CHECK(free_for_others(0, VK_ESCAPE));
  // Not grabbed: Escape goes to notepad; the hotkey after it shows that nothing came before.
  xdotool("key Escape");
  tap_and_wait("ctrl+space", seen);
  CHECK_MSG(seen.escape == 0, "escape seen before it was grabbed");

  // (Escape is looked at from here only once it has been seen: a look registers it for a
  // moment, which would take it from the hotkey.)
  hotkey->grab_escape(true);
  xdotool("key Escape");
  CHECK_MSG(wait_until([&] { return seen.escape == 1; }, 5000), "escape not seen while grabbed");
  CHECK_MSG(!free_for_others(0, VK_ESCAPE), "Escape is not taken from others while grabbed");

  hotkey->grab_escape(false);
  CHECK_MSG(wait_until([] { return free_for_others(0, VK_ESCAPE); }), "Escape is still taken after the grab");
  xdotool("key Escape");
  tap_and_wait("ctrl+space", seen);
  CHECK_MSG(seen.escape == 1, "escape seen after the grab ended: " << seen.escape);

  // A hotkey that ends while it holds Escape lets go of both.
  hotkey->grab_escape(true);
  xdotool("key Escape");
  CHECK_MSG(wait_until([&] { return seen.escape == 2; }, 5000), "escape not seen when grabbed again");
  hotkey.reset();
  CHECK(free_for_others(0, VK_ESCAPE));
  CHECK(free_for_others(MOD_CONTROL, VK_SPACE));
}

WIN32_TEST(a_rebound_hotkey_fires_on_the_new_combination_only) {
  Notepad notepad;
  Seen seen;
  auto hotkey = started_hotkey("ctrl+space", seen);
  tap_and_wait("ctrl+space", seen);
  hotkey->rebind("ctrl+shift+k");
  CHECK_MSG(free_for_others(MOD_CONTROL, VK_SPACE), "Control+Space is still held after the rebind");
  CHECK_MSG(!free_for_others(MOD_CONTROL | MOD_SHIFT, 'K'), "Control+Shift+K is not held after the rebind");
  // The old combination first, then the new one: one press arrives, from the new one.
  xdotool("key ctrl+space");
  tap_and_wait("ctrl+shift+k", seen);
  CHECK_MSG(seen.pressed == 2, "presses: " << seen.pressed);
  // Rebinding to the combination held already keeps it.
  hotkey->rebind("ctrl+shift+k");
  tap_and_wait("ctrl+shift+k", seen);
}

WIN32_TEST(a_combination_another_program_holds_is_refused_and_the_current_one_stays) {
  Notepad notepad;
  REQUIRE(RegisterHotKey(nullptr, 0x7001, MOD_CONTROL | MOD_SHIFT, VK_F7));
  Seen seen;
  std::string error;
  try {
    vesk::Win32Hotkey taken("ctrl+shift+F7", seen.events());
  } catch (const std::exception& e) {
    error = e.what();
  }
  CHECK_MSG(error == "Control+Shift+F7 is already used by another program", "\"" << error << "\"");

  auto hotkey = started_hotkey("ctrl+space", seen);
  error.clear();
  try {
    hotkey->rebind("ctrl+shift+F7");
  } catch (const std::exception& e) {
    error = e.what();
  }
  CHECK_MSG(error == "Control+Shift+F7 is already used by another program", "\"" << error << "\"");
  tap_and_wait("ctrl+space", seen);
  UnregisterHotKey(nullptr, 0x7001);
}

WIN32_TEST(the_hotkey_is_free_for_others_once_it_ends) {
  Seen seen;
  {
    vesk::Win32Hotkey hotkey("ctrl+shift+F6", seen.events());
    CHECK(!free_for_others(MOD_CONTROL | MOD_SHIFT, VK_F6));
  }
  CHECK(free_for_others(MOD_CONTROL | MOD_SHIFT, VK_F6));
}

WIN32_TEST(clipboard_text_goes_through_utf16_and_back) {
  vesk::Win32Clipboard clipboard;
  const std::string texts[] = {"plain", "na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC",
                               "\xF0\x9F\x8E\x99 a sign outside the basic plane", "", "tab\there"};
  for (const std::string& t : texts) {
    clipboard.set_text(t);
    CHECK_MSG(clipboard.get_text() == t, "\"" << t << "\" came back as \"" << clipboard.get_text().value_or("<none>")
                                              << "\"");
  }
  // What another program put there is read as well.
  REQUIRE(OpenClipboard(nullptr));
  EmptyClipboard();
  const wchar_t other[] = L"from another program \x00e9";
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, sizeof other);
  memcpy(GlobalLock(memory), other, sizeof other);
  GlobalUnlock(memory);
  SetClipboardData(CF_UNICODETEXT, memory);
  CloseClipboard();
  CHECK(clipboard.get_text() == "from another program \xC3\xA9");
  // The text set here has an owner window of this program that answers: Windows sends the
  // owner messages when other programs empty the clipboard.
  clipboard.set_text("owned");
  HWND owner = GetClipboardOwner();
  DWORD owner_pid = 0;
  GetWindowThreadProcessId(owner, &owner_pid);
  CHECK_MSG(owner && owner_pid == GetCurrentProcessId(), "the clipboard's owner is " << owner);
  DWORD_PTR answer = 0;
  CHECK(owner && SendMessageTimeoutW(owner, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer));
  // No text: nothing, not an empty one.
  REQUIRE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  CHECK(!clipboard.get_text());
}

WIN32_TEST(a_clipboard_another_program_holds_open_is_waited_for_then_refused) {
  vesk::Win32Clipboard clipboard;
  clipboard.set_text("before");
  // Another program (a thread of its own here: the clipboard is open to one thread at a time)
  // holds the clipboard open for a moment, then for longer than the wait.
  struct Row {
    DWORD hold_ms;
    bool taken;
  } rows[] = {{150, true}, {4000, false}};
  for (const Row& r : rows) {
    HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Holder {
      DWORD ms;
      HANDLE opened;
    } holder{r.hold_ms, opened};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* h = static_cast<Holder*>(p);
          HWND own = CreateWindowExW(0, L"STATIC", L"clipboard holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     nullptr, nullptr);
          if (!own || !OpenClipboard(own)) return 1;
          SetEvent(h->opened);
          Sleep(h->ms);
          CloseClipboard();
          DestroyWindow(own);
          return 0;
        },
        &holder, 0, nullptr);
    REQUIRE(WaitForSingleObject(opened, 5000) == WAIT_OBJECT_0);
    std::string error;
    try {
      clipboard.set_text("after");
    } catch (const std::exception& e) {
      error = e.what();
    }
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(opened);
    if (r.taken) {
      CHECK_MSG(error.empty() && clipboard.get_text() == "after", "held " << r.hold_ms << " ms: \"" << error << "\"");
    } else {
      CHECK_MSG(error.find("another program holds the clipboard") != std::string::npos, "\"" << error << "\"");
      CHECK(clipboard.get_text() == "before");
    }
    clipboard.set_text("before");
  }
}

WIN32_TEST(a_paste_puts_the_text_into_the_focused_program_and_the_earlier_clipboard_comes_back) {
  Notepad notepad;
  notepad.clear();
  vesk::Win32Clipboard clipboard;
  vesk::Win32Keyboard keyboard;
  const std::string earlier = "the user's own clipboard";
  clipboard.set_text(earlier);

  // As a delivery does it: the earlier text kept, the dictated text set, the chord sent.
  const std::optional<std::string> kept = clipboard.get_text();
  CHECK(kept == earlier);
  CHECK(vesk::integrity_relative_to_us(notepad.window()) == vesk::IntegrityRelation::Same);
  REQUIRE(keyboard.can_type());
  const auto window_class = keyboard.focused_window_class();
  CHECK_MSG(window_class == "Notepad\nnotepad", window_class.value_or("<none>"));
  const std::string dictated = "na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x94 \xE6\x9D\xB1\xE4\xBA\xAC";
  clipboard.set_text(dictated);
  keyboard.paste_chord("ctrl", "v");
  CHECK_MSG(wait_until([&] { return notepad.text() == dictated; }, 5000), "notepad holds \"" << notepad.text() << "\"");
  clipboard.set_text(*kept);
  CHECK(clipboard.get_text() == earlier);
  // The chord's keys are all up again: the next typing is plain.
  CHECK(!(GetAsyncKeyState(VK_CONTROL) & 0x8000) && !(GetAsyncKeyState('V') & 0x8000));
}

WIN32_TEST(modifiers_the_user_still_holds_do_not_change_the_paste_keystroke) {
  Notepad notepad;
  vesk::Win32Clipboard clipboard;
  vesk::Win32Keyboard keyboard;
  // A modifier of the hotkey still down when the text is ready (Control+Alt+V would paste
  // nothing): the paste waits for it to come up, and releases it itself once it has waited its
  // while. (The user's own lone tap of Alt opens the window's menu, on Windows too: it is not
  // among the rows.)
  struct Row {
    const char* held;
    bool let_go_during_the_wait;
  } rows[] = {{"alt", false}, {"shift", true}, {"shift", false}};
  for (const Row& r : rows) {
    notepad.clear();
    const std::string text = std::string("pasted with ") + r.held + " held";
    clipboard.set_text(text);
    xdotool(std::string("keydown ") + r.held);
    REQUIRE(wait_until([] { return (GetAsyncKeyState(VK_MENU) | GetAsyncKeyState(VK_SHIFT)) & 0x8000; }, 5000));
    if (r.let_go_during_the_wait) host(std::string("(sleep 0.3; xdotool keyup ") + r.held + ") >/dev/null 2>&1 &");
    keyboard.paste_chord("ctrl", "v");
    CHECK_MSG(wait_until([&] { return notepad.text() == text; }, 5000),
              r.held << (r.let_go_during_the_wait ? " let go" : " held") << ": notepad holds \"" << notepad.text() << "\"");
    xdotool(std::string("keyup ") + r.held);
  }
}

WIN32_TEST(line_breaks_reach_a_windows_program_as_line_breaks) {
  Notepad notepad;
  notepad.clear();
  vesk::Win32Clipboard clipboard;
  vesk::Win32Keyboard keyboard;
  clipboard.set_text("first line\nsecond line\r\nthird line\n");
  keyboard.paste_chord("ctrl", "v");
  const std::string want = "first line\r\nsecond line\r\nthird line\r\n";
  CHECK_MSG(wait_until([&] { return notepad.text() == want; }, 5000), "notepad holds \"" << notepad.text() << "\"");
}

WIN32_TEST(no_keystroke_while_a_window_of_this_program_has_the_focus) {
  Notepad notepad;
  vesk::Win32Keyboard keyboard;
  CHECK(keyboard.can_type());
  {
    win32_test::TestWindow own(L"VESK settings stand-in", 100, 100, 300, 200);
    focus("VESK settings stand-in", own.hwnd());
    CHECK_MSG(!keyboard.can_type(), "can type while our own window has the focus");
    std::string error;
    try {
      keyboard.paste_chord("ctrl", "v");
    } catch (const std::exception& e) {
      error = e.what();
    }
    CHECK_MSG(error.find("a window of VESK has the keyboard focus") != std::string::npos, "\"" << error << "\"");
    CHECK_MSG(vesk::integrity_relative_to_us(own.hwnd()) == vesk::IntegrityRelation::Same,
              vesk::integrity_relation_name(vesk::integrity_relative_to_us(own.hwnd())));
  }
  notepad.refocus();
  CHECK(keyboard.can_type());
}
