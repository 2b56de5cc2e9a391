#pragma once
// The clipboard and the paste keystroke on Windows. Built only for Windows.

#include <windows.h>

#include <chrono>
#include <string>

#include "core/platform_facades.h"

namespace vesk {

// How long a paste waits for the user's modifier keys to come up before it releases them.
inline constexpr std::chrono::milliseconds kHeldModifierWait{1500};
// How long can_type() waits for a window of this program to give the foreground back.
inline constexpr std::chrono::milliseconds kOwnFocusWait{1000};

// UTF-8 <-> UTF-16; a byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring utf16_of(const std::string& text);
std::string utf8_of(const std::wstring& text);

// How the mandatory integrity level of the process behind a window compares with this
// process's. Input that Windows sends to a window of a higher level (an elevated program)
// is dropped without an error.
enum class IntegrityRelation { Lower, Same, Higher };
// A window whose process cannot be opened or read counts as Higher.
IntegrityRelation integrity_relative_to_us(HWND window);
const char* integrity_relation_name(IntegrityRelation relation);

// CF_UNICODETEXT on the system clipboard. The text set here is owned by the system, so it
// stays after the program ends; its lines end in CR LF, as Windows programs expect. A
// clipboard that another program holds open is tried again for a short while.
class Win32Clipboard : public Clipboard {
 public:
  void set_text(const std::string& text) override;
  std::optional<std::string> get_text() override;
};

// The paste keystroke through SendInput, into the foreground window.
class Win32Keyboard : public Keyboard {
 public:
  void paste_chord(const std::string& modifier, const std::string& key) override;
  // No when a window of this program or none is in the foreground (after waiting
  // kOwnFocusWait for another one), or when the foreground window belongs to a program of a
  // higher integrity level, which Windows keeps from receiving our keystrokes: the user
  // pastes instead.
  bool can_type() override;
  // The foreground window's class name, a line feed, and its program's file name without
  // ".exe" in lower case ("Notepad\nnotepad"); nothing when there is no foreground window.
  std::optional<std::string> focused_window_class() override;
};

}  // namespace vesk
