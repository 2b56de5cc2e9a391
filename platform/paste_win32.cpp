#include "platform/paste_win32.h"

#include <algorithm>
#include <cwctype>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/threads.h"
#include "core/win32_error.h"
#include "platform/hotkey_win32.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// The clipboard is one object for the whole session: another program may hold it open for a
// moment (a clipboard manager reading what was just set).
constexpr int kOpenTries = 40;
constexpr auto kOpenRetry = std::chrono::milliseconds(25);

// The window that owns the text this program puts on the clipboard. Opened without a window,
// the clipboard is emptied with no owner, after which Windows may refuse the new text; and the
// owner gets messages from other programs, so it lives on a thread of its own that answers
// them, for as long as the program runs.
HWND clipboard_owner() {
  static const HWND owner = [] {
    auto made = std::make_shared<std::promise<HWND>>();
    std::future<HWND> window = made->get_future();
    start_thread("clipboard", [made] {
      HWND w = CreateWindowExW(0, L"STATIC", L"VESK clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
      made->set_value(w);
      if (!w) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    return window.get();
  }();
  return owner;
}

class OpenedClipboard {
 public:
  OpenedClipboard() {
    HWND owner = clipboard_owner();
    for (int i = 0; i < kOpenTries; ++i) {
      if (OpenClipboard(owner)) {
        open_ = true;
        return;
      }
      error_ = GetLastError();
      std::this_thread::sleep_for(kOpenRetry);
    }
  }
  ~OpenedClipboard() {
    if (open_) CloseClipboard();
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  bool open() const { return open_; }
  DWORD error() const { return error_; }

 private:
  bool open_ = false;
  DWORD error_ = 0;
};

// The integrity level of a process's token (a SECURITY_MANDATORY_*_RID); nothing when it
// cannot be read.
std::optional<DWORD> integrity_level(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  std::optional<DWORD> level;
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size && GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
    if (sid && IsValidSid(sid) && *GetSidSubAuthorityCount(sid) > 0) {
      level = *GetSidSubAuthority(sid, static_cast<DWORD>(*GetSidSubAuthorityCount(sid) - 1));
    }
  }
  CloseHandle(token);
  return level;
}

DWORD process_of(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

bool is_ours(HWND window) { return window && process_of(window) == GetCurrentProcessId(); }

// "ctrl", "cmd" or parts joined with "+": the modifier keys, pressed in that order.
std::vector<WORD> modifier_keys(const std::string& modifier) {
  std::vector<WORD> out;
  size_t from = 0;
  while (from <= modifier.size()) {
    const size_t end = std::min(modifier.find('+', from), modifier.size());
    const std::string part = modifier.substr(from, end - from);
    if (part == "ctrl") {
      out.push_back(VK_LCONTROL);
    } else if (part == "shift") {
      out.push_back(VK_LSHIFT);
    } else if (part == "alt") {
      out.push_back(VK_LMENU);
    } else if (part == "cmd" || part == "super") {
      out.push_back(VK_LWIN);
    } else {
      throw std::runtime_error("unknown modifier \"" + part + "\" for the paste keystroke");
    }
    from = end + 1;
  }
  return out;
}

// A virtual-key code that Windows assigns to no key.
constexpr WORD kMaskKey = 0xE8;

constexpr WORD kModifierKeys[] = {VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL,
                                  VK_LMENU,  VK_RMENU,  VK_LWIN,     VK_RWIN};

std::vector<WORD> held_modifier_keys() {
  std::vector<WORD> held;
  for (WORD vk : kModifierKeys) {
    if (GetAsyncKeyState(vk) & 0x8000) held.push_back(vk);
  }
  return held;
}

bool is_extended(WORD vk) {
  switch (vk) {
    case VK_INSERT: case VK_DELETE: case VK_HOME: case VK_END: case VK_PRIOR: case VK_NEXT:
    case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: case VK_RCONTROL: case VK_RMENU:
    case VK_LWIN: case VK_RWIN: case VK_APPS: case VK_DIVIDE:
      return true;
    default:
      return false;
  }
}

INPUT key_event(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (is_extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
  return in;
}

}  // namespace

std::wstring utf16_of(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8_of(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

IntegrityRelation integrity_relative_to_us(HWND window) {
  const DWORD pid = process_of(window);
  if (pid == GetCurrentProcessId()) return IntegrityRelation::Same;
  const std::optional<DWORD> ours = integrity_level(GetCurrentProcess());
  HANDLE process = pid ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
  // A process closed to us is what an elevated one looks like from below.
  if (!process) return IntegrityRelation::Higher;
  const std::optional<DWORD> theirs = integrity_level(process);
  CloseHandle(process);
  if (!ours || !theirs) return IntegrityRelation::Higher;
  if (*theirs > *ours) return IntegrityRelation::Higher;
  return *theirs == *ours ? IntegrityRelation::Same : IntegrityRelation::Lower;
}

const char* integrity_relation_name(IntegrityRelation relation) {
  switch (relation) {
    case IntegrityRelation::Lower: return "lower";
    case IntegrityRelation::Same: return "same";
    case IntegrityRelation::Higher: return "higher";
  }
  return "?";
}

void Win32Clipboard::set_text(const std::string& text) {
  // Windows' text formats end their lines in CR LF; an edit control shows a lone LF as
  // nothing at all.
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
    lines += text[i];
  }
  const std::wstring wide = utf16_of(lines);
  const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) throw std::runtime_error("no memory for the clipboard's text: " + windows_error_text(GetLastError()));
  void* at = GlobalLock(memory);
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, static_cast<wchar_t*>(at));
  GlobalUnlock(memory);
  OpenedClipboard clipboard;
  if (!clipboard.open()) {
    GlobalFree(memory);
    throw std::runtime_error("another program holds the clipboard: " + windows_error_text(clipboard.error()));
  }
  if (!EmptyClipboard()) {
    const DWORD error = GetLastError();
    GlobalFree(memory);
    throw std::runtime_error("the clipboard could not be emptied: " + windows_error_text(error));
  }
  // From here on the system owns the memory.
  if (!SetClipboardData(CF_UNICODETEXT, memory)) {
    const DWORD error = GetLastError();
    GlobalFree(memory);
    throw std::runtime_error("the text could not be put on the clipboard: " + windows_error_text(error));
  }
}

std::optional<std::string> Win32Clipboard::get_text() {
  OpenedClipboard clipboard;
  if (!clipboard.open()) return std::nullopt;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (!data) return std::nullopt;
  const auto* chars = static_cast<const wchar_t*>(GlobalLock(data));
  if (!chars) return std::nullopt;
  // The text ends at its terminating zero, and never past the memory that holds it.
  const size_t room = GlobalSize(data) / sizeof(wchar_t);
  const size_t length = std::find(chars, chars + room, L'\0') - chars;
  std::string out = utf8_of(std::wstring(chars, length));
  GlobalUnlock(data);
  return out;
}

void Win32Keyboard::paste_chord(const std::string& modifier, const std::string& key) {
  const std::vector<WORD> mods = modifier_keys(modifier);
  const std::optional<unsigned> vk = windows_virtual_key(key);
  if (!vk) throw std::runtime_error("there is no key \"" + key + "\" for the paste keystroke");
  // The user's own modifiers would change the chord (Control+Alt+V pastes nothing): wait for
  // them to come up, as they do at the end of a hold-to-talk, and release those still held.
  const auto until = Clock::now() + kHeldModifierWait;
  std::vector<WORD> held = held_modifier_keys();
  while (!held.empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = held_modifier_keys();
  }
  std::vector<INPUT> events;
  // A release of Alt or of the Windows key right after its press is a tap of it, which opens
  // the window's menu or the Start menu: an unassigned key in between makes it none.
  if (std::any_of(held.begin(), held.end(), [](WORD vk) { return vk == VK_LMENU || vk == VK_RMENU || vk == VK_LWIN || vk == VK_RWIN; })) {
    events.push_back(key_event(kMaskKey, true));
    events.push_back(key_event(kMaskKey, false));
  }
  for (WORD m : held) events.push_back(key_event(m, false));
  for (WORD m : mods) events.push_back(key_event(m, true));
  events.push_back(key_event(static_cast<WORD>(*vk), true));
  events.push_back(key_event(static_cast<WORD>(*vk), false));
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) events.push_back(key_event(*it, false));
  // The focus may have come to one of our windows since can_type() looked.
  if (is_ours(GetForegroundWindow())) {
    throw std::runtime_error("a window of VESK has the keyboard focus, so no keystroke was sent");
  }
  const UINT sent = SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT));
  if (sent != events.size()) {
    throw std::runtime_error("Windows took " + std::to_string(sent) + " of the " + std::to_string(events.size()) +
                             " key events of the paste keystroke: " + windows_error_text(GetLastError()));
  }
}

bool Win32Keyboard::can_type() {
  const auto until = Clock::now() + kOwnFocusWait;
  // No foreground window: the activation is passing between two windows, or another desktop
  // (a UAC prompt, the lock screen) has the input, where no keystroke of ours arrives.
  HWND window = GetForegroundWindow();
  while (!window || is_ours(window)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    window = GetForegroundWindow();
  }
  return integrity_relative_to_us(window) != IntegrityRelation::Higher;
}

std::optional<std::string> Win32Keyboard::focused_window_class() {
  HWND window = GetForegroundWindow();
  if (!window) return std::nullopt;
  wchar_t name[256];
  const int n = GetClassNameW(window, name, 256);
  if (n <= 0) return std::nullopt;
  std::wstring program;
  if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_of(window))) {
    wchar_t image[MAX_PATH * 4];
    DWORD size = sizeof image / sizeof image[0];
    if (QueryFullProcessImageNameW(process, 0, image, &size)) {
      program.assign(image, size);
      const size_t slash = program.find_last_of(L"\\/");
      if (slash != std::wstring::npos) program.erase(0, slash + 1);
      if (program.size() > 4 && _wcsicmp(program.c_str() + program.size() - 4, L".exe") == 0) {
        program.resize(program.size() - 4);
      }
      for (auto& c : program) c = static_cast<wchar_t>(std::towlower(c));
    }
    CloseHandle(process);
  }
  return utf8_of(std::wstring(name, static_cast<size_t>(n))) + "\n" + utf8_of(program);
}

}  // namespace vesk
