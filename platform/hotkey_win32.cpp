#include "platform/hotkey_win32.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hotkey_combo.h"
#include "core/logging.h"
#include "core/threads.h"
#include "core/win32_error.h"
#include "platform/win32_window_class.h"

namespace vesk {

namespace {

struct NamedKey {
  std::string_view name;
  unsigned vk;
};

// X keysym names of the keys that are neither letters, digits nor function keys.
constexpr NamedKey kNamedKeys[] = {
    {"space", VK_SPACE},        {"Return", VK_RETURN},       {"KP_Enter", VK_RETURN},
    {"Tab", VK_TAB},            {"Escape", VK_ESCAPE},       {"BackSpace", VK_BACK},
    {"Delete", VK_DELETE},      {"Insert", VK_INSERT},       {"Home", VK_HOME},
    {"End", VK_END},            {"Prior", VK_PRIOR},         {"Page_Up", VK_PRIOR},
    {"Next", VK_NEXT},          {"Page_Down", VK_NEXT},      {"Left", VK_LEFT},
    {"Right", VK_RIGHT},        {"Up", VK_UP},               {"Down", VK_DOWN},
    {"Pause", VK_PAUSE},        {"Break", VK_CANCEL},        {"Print", VK_SNAPSHOT},
    {"Scroll_Lock", VK_SCROLL}, {"Menu", VK_APPS},           {"minus", VK_OEM_MINUS},
    {"equal", VK_OEM_PLUS},     {"comma", VK_OEM_COMMA},     {"period", VK_OEM_PERIOD},
    {"slash", VK_OEM_2},        {"semicolon", VK_OEM_1},     {"apostrophe", VK_OEM_7},
    {"grave", VK_OEM_3},        {"bracketleft", VK_OEM_4},   {"bracketright", VK_OEM_6},
    {"backslash", VK_OEM_5},    {"KP_Add", VK_ADD},          {"KP_Subtract", VK_SUBTRACT},
    {"KP_Multiply", VK_MULTIPLY}, {"KP_Divide", VK_DIVIDE},  {"KP_Decimal", VK_DECIMAL},
    {"XF86AudioPlay", VK_MEDIA_PLAY_PAUSE}, {"XF86AudioNext", VK_MEDIA_NEXT_TRACK},
    {"XF86AudioPrev", VK_MEDIA_PREV_TRACK}, {"XF86AudioStop", VK_MEDIA_STOP},
    {"XF86AudioMute", VK_VOLUME_MUTE},
};

// Ids of the registrations on the hotkey's window: the combination alternates between two,
// so a new one is registered before the old one goes.
constexpr int kFirstId = 1, kSecondId = 2, kEscapeId = 3;

// Requests to the hotkey's thread.
constexpr UINT kRebindMessage = WM_APP + 1;  // SendMessage, lParam: a Rebind
constexpr UINT kEscapeMessage = WM_APP + 2;  // PostMessage, wParam: on
constexpr UINT kCloseMessage = WM_APP + 3;   // SendMessage
constexpr UINT kChordMessage = WM_APP + 4;   // from the keyboard hook, wParam: 1 down, 0 up

// How often a held combination's key is looked at for its release.
constexpr DWORD kReleasePollMs = 10;

constexpr const wchar_t* kWindowClass = L"VeskHotkeyWindow";

const Logger& log_hotkey() {
  static const Logger logger("vesk.hotkey");
  return logger;
}

struct Binding {
  UINT modifiers = 0;  // MOD_* without MOD_NOREPEAT
  UINT vk = 0;         // 0: the modifiers alone, watched through the keyboard hook
  std::string label;
  int id = 0;  // 0: none registered
};

struct Rebind {
  std::string combo;
  std::string error;  // empty when it went through
};

// The combination as RegisterHotKey takes it; throws with a message for the user.
Binding resolve(const std::string& text) {
  const auto combo = parse_hotkey(text);
  if (!combo) throw std::runtime_error(hotkey_problem(text));
  Binding b;
  b.label = hotkey_label(*combo, /*full_names=*/true);
  if (!combo->key.empty()) {
    const auto vk = windows_virtual_key(combo->key);
    if (!vk) throw std::runtime_error("Windows has no key named \"" + combo->key + "\" for a global hotkey");
    b.vk = *vk;
  }
  if (combo->modifiers & HotkeyCombo::kCtrl) b.modifiers |= MOD_CONTROL;
  if (combo->modifiers & HotkeyCombo::kShift) b.modifiers |= MOD_SHIFT;
  if (combo->modifiers & HotkeyCombo::kAlt) b.modifiers |= MOD_ALT;
  if (combo->modifiers & HotkeyCombo::kSuper) b.modifiers |= MOD_WIN;
  return b;
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The MOD_* bit of a modifier key; 0 for any other key.
UINT modifier_bit(DWORD vk) {
  switch (vk) {
    case VK_LCONTROL: case VK_RCONTROL: case VK_CONTROL: return MOD_CONTROL;
    case VK_LSHIFT: case VK_RSHIFT: case VK_SHIFT: return MOD_SHIFT;
    case VK_LMENU: case VK_RMENU: case VK_MENU: return MOD_ALT;
    case VK_LWIN: case VK_RWIN: return MOD_WIN;
    default: return 0;
  }
}

// Which modifiers of the chord of modifiers alone are down, as the keyboard hook sees them.
// The hook runs on the hotkey's thread, which installed it.
struct ChordWatch {
  HWND window = nullptr;
  UINT wanted = 0;  // MOD_* bits; 0: no chord watched
  // Left and right keys apart: Shift is up only when both Shift keys are.
  std::vector<DWORD> held;
  bool complete = false;
};
thread_local ChordWatch* t_chord = nullptr;

LRESULT CALLBACK keyboard_hook(int code, WPARAM wp, LPARAM lp) {
  ChordWatch* w = t_chord;
  if (code == HC_ACTION && w && w->wanted) {
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    const bool down = wp == WM_KEYDOWN || wp == WM_SYSKEYDOWN;
    const DWORD vk = key->vkCode;
    const auto at = std::find(w->held.begin(), w->held.end(), vk);
    if (modifier_bit(vk)) {
      if (down && at == w->held.end()) w->held.push_back(vk);
      if (!down && at != w->held.end()) w->held.erase(at);
    }
    UINT mods = 0;
    for (DWORD h : w->held) mods |= modifier_bit(h);
    // Whichever of them goes down last completes the chord; one of them coming up ends it.
    // The hook only tells the window: a hook that takes long is dropped by Windows.
    if (down && modifier_bit(vk) && mods == w->wanted && !w->complete) {
      w->complete = true;
      PostMessageW(w->window, kChordMessage, 1, 0);
    } else if (!down && w->complete && (modifier_bit(vk) & w->wanted) && mods != w->wanted) {
      w->complete = false;
      PostMessageW(w->window, kChordMessage, 0, 0);
    }
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

std::optional<unsigned> windows_virtual_key(const std::string& key) {
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (std::isalpha(c)) return static_cast<unsigned>(std::toupper(c));
    if (std::isdigit(c)) return static_cast<unsigned>(c);
    return std::nullopt;
  }
  // F1 to F24: Windows has no codes for X's F25 to F35.
  if (key.size() <= 3 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1])) &&
      (key.size() == 2 || std::isdigit(static_cast<unsigned char>(key[2])))) {
    const int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 24) return static_cast<unsigned>(VK_F1 + n - 1);
    return std::nullopt;
  }
  if (key.size() == 4 && key.rfind("KP_", 0) == 0 && std::isdigit(static_cast<unsigned char>(key[3]))) {
    return static_cast<unsigned>(VK_NUMPAD0 + (key[3] - '0'));
  }
  for (const NamedKey& k : kNamedKeys) {
    if (k.name == key) return k.vk;
  }
  return std::nullopt;
}

struct Win32Hotkey::Impl {
  HotkeyEvents events;
  HWND window = nullptr;
  std::atomic<bool> started{false};
  // The rest is the hotkey thread's alone.
  Binding binding;
  bool escape_on = false;
  bool down = false;   // the combination is held: its key is watched for the release
  ChordWatch chord;    // a chord of modifiers alone
  HHOOK hook = nullptr;
  UINT held_vk = 0;    // the key of the combination that went down
  bool closed = false;

  // A failure must not unwind through the system's message dispatch: it is logged here.
  void fire(const std::function<void()>& fn) {
    if (!fn || !started || closed) return;
    try {
      fn();
    } catch (const std::exception& e) {
      log_hotkey().error("The hotkey's action failed: %s", e.what());
    } catch (...) {
      log_hotkey().error("The hotkey's action failed");
    }
  }

  // Registers `next` under the id the current binding does not use; throws when Windows refuses.
  void register_binding(Binding& next) {
    next.id = binding.id == kFirstId ? kSecondId : kFirstId;
    if (!next.vk) {
      // Windows registers no chord of modifiers alone: the keyboard hook watches for it, and
      // lets every key go on to the other programs.
      if (!hook) hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, GetModuleHandleW(nullptr), 0);
      if (!hook) {
        const DWORD error = GetLastError();
        next.id = 0;
        throw std::runtime_error("Windows refused to watch the keyboard for " + next.label + ": " +
                                 windows_error_text(error));
      }
      return;
    }
    if (RegisterHotKey(window, next.id, next.modifiers | MOD_NOREPEAT, next.vk)) return;
    const DWORD error = GetLastError();
    next.id = 0;
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED) throw std::runtime_error(next.label + " is already used by another program");
    throw std::runtime_error("Windows refused to register " + next.label + ": " + windows_error_text(error));
  }

  void rebind(const std::string& text) {
    Binding next = resolve(text);
    if (binding.id && next.modifiers == binding.modifiers && next.vk == binding.vk) {
      binding.label = next.label;
      return;
    }
    // The new one is registered before the old one goes, so a refusal leaves the old one working.
    register_binding(next);
    if (binding.id && binding.vk) UnregisterHotKey(window, binding.id);
    if (next.vk && hook) {
      UnhookWindowsHookEx(hook);
      hook = nullptr;
    }
    binding = std::move(next);
    chord = ChordWatch{window, binding.vk ? 0u : binding.modifiers, {}, false};
  }

  void set_escape(bool on) {
    if (closed || escape_on == on) return;
    if (on) {
      if (!RegisterHotKey(window, kEscapeId, MOD_NOREPEAT, VK_ESCAPE)) {
        log_hotkey().warning("Escape could not be taken: %s", windows_error_text(GetLastError()));
        return;
      }
    } else {
      UnregisterHotKey(window, kEscapeId);
    }
    escape_on = on;
  }

  void close() {
    if (closed) return;
    closed = true;
    if (binding.id && binding.vk) UnregisterHotKey(window, binding.id);
    if (hook) UnhookWindowsHookEx(hook);
    hook = nullptr;
    chord.wanted = 0;
    binding.id = 0;
    if (escape_on) UnregisterHotKey(window, kEscapeId);
    escape_on = false;
    DestroyWindow(window);
  }

  void hotkey(int id) {
    if (id == kEscapeId) {
      if (escape_on) fire(events.escape);
      return;
    }
    if (id != binding.id || down) return;  // a press while held is no new one
    down = true;
    held_vk = binding.vk;
    fire(events.pressed);
  }

  // A chord of modifiers alone went down (true) or came up, as the keyboard hook saw it.
  void chord_event(bool pressed) {
    if (binding.vk) return;
    if (pressed && !down) {
      down = true;
      held_vk = 0;
      fire(events.pressed);
    } else if (!pressed && down) {
      down = false;
      fire(events.released);
    }
  }

  // The release: the combination's key is up again.
  void watch_release() {
    if (!down || !held_vk || (GetAsyncKeyState(static_cast<int>(held_vk)) & 0x8000)) return;
    down = false;
    fire(events.released);
  }

  void run() {
    MSG msg;
    for (;;) {
      if (down && held_vk) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, kReleasePollMs, QS_ALLINPUT);
        watch_release();
      } else {
        WaitMessage();
      }
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }
};

namespace {

LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<Win32Hotkey::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_HOTKEY:
      self->hotkey(static_cast<int>(wp));
      return 0;
    case kRebindMessage: {
      auto* request = reinterpret_cast<Rebind*>(lp);
      try {
        if (self->closed) throw std::runtime_error("the hotkey has ended");
        self->rebind(request->combo);
      } catch (const std::exception& e) {
        request->error = e.what();
        if (request->error.empty()) request->error = "the hotkey could not be changed";
      }
      return 1;
    }
    case kEscapeMessage:
      self->set_escape(wp != 0);
      return 0;
    case kCloseMessage:
      self->close();
      return 0;
    case kChordMessage:
      self->chord_event(wp != 0);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

bool window_class() {
  static const bool registered = platform::register_window_class(kWindowClass, window_procedure);
  return registered;
}

}  // namespace

Win32Hotkey::Win32Hotkey(const std::string& combo, HotkeyEvents events) : impl_(std::make_shared<Impl>()) {
  impl_->events = std::move(events);
  if (!window_class()) throw std::runtime_error("the hotkey's window class could not be registered: " +
                                                windows_error_text(GetLastError()));
  auto ready = std::make_shared<std::promise<std::string>>();
  std::future<std::string> outcome = ready->get_future();
  auto impl = impl_;
  // The window and its registrations belong to the thread that made them, which runs its
  // message loop until the hotkey ends.
  start_thread("hotkey", [impl, ready, combo] {
    impl->window = CreateWindowExW(0, kWindowClass, L"VESK hotkey", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
    if (!impl->window) {
      ready->set_value("the hotkey's window could not be made: " + windows_error_text(GetLastError()));
      return;
    }
    SetWindowLongPtrW(impl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl.get()));
    t_chord = &impl->chord;
    try {
      impl->rebind(combo);
    } catch (const std::exception& e) {
      impl->close();
      ready->set_value(e.what());
      return;
    }
    ready->set_value("");
    impl->run();
  });
  const std::string error = outcome.get();
  if (!error.empty()) throw std::runtime_error(error);
}

Win32Hotkey::~Win32Hotkey() {
  // Synchronous: the combination is free for others once this returns. The thread then ends
  // with its window.
  SendMessageW(impl_->window, kCloseMessage, 0, 0);
}

void Win32Hotkey::start() { impl_->started = true; }

void Win32Hotkey::rebind(const std::string& combo) {
  Rebind request{combo, ""};
  // A window that has gone answers nothing.
  if (!SendMessageW(impl_->window, kRebindMessage, 0, reinterpret_cast<LPARAM>(&request))) {
    throw std::runtime_error("the hotkey has ended");
  }
  if (!request.error.empty()) throw std::runtime_error(request.error);
}

void Win32Hotkey::grab_escape(bool on) {
  // Posted: a caller that holds a lock the hotkey's events take never waits for the thread.
  if (GetWindowThreadProcessId(impl_->window, nullptr) == GetCurrentThreadId()) {
    impl_->set_escape(on);
  } else {
    PostMessageW(impl_->window, kEscapeMessage, on ? 1 : 0, 0);
  }
}

}  // namespace vesk
