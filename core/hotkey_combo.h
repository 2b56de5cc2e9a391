#pragma once

// A key combination for the global hotkey, as the settings file stores it: lower-case
// modifier names and the key's X keysym name joined with "+", e.g. "ctrl+space",
// "ctrl+shift+F9", "F9" or "ctrl+alt" (two or more modifiers alone).

#include <optional>
#include <string>

namespace vesk {

inline constexpr const char* kDefaultHotkey = "ctrl+space";

struct HotkeyCombo {
  // Modifier bits, as named by the constants below.
  unsigned modifiers = 0;
  // The key's keysym name ("space", "F9", "a"); empty for a chord of modifiers alone.
  std::string key;

  static constexpr unsigned kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8;
  bool operator==(const HotkeyCombo&) const = default;
};

// Reads a combination; nothing when it is not one VESK can grab without taking over
// ordinary typing: a key needs at least one modifier unless it is a function key (F1-F35),
// a chord of modifiers alone needs two of them, and every part is known.
std::optional<HotkeyCombo> parse_hotkey(const std::string& text);
// Why `text` is not a usable combination; empty when it is one.
std::string hotkey_problem(const std::string& text);
// The stored form ("ctrl+shift+F9"), modifiers in a fixed order.
std::string hotkey_text(const HotkeyCombo& combo);
// The form shown on keycaps ("Ctrl+Shift+F9", "Ctrl+Space"), or with the modifiers' full
// names for sentences ("Control+Shift+F9").
std::string hotkey_label(const HotkeyCombo& combo, bool full_names = false);
std::string hotkey_label(const std::string& text, bool full_names = false);

}  // namespace vesk
