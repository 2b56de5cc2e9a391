/*
 * Converts hotkeys between their text form and a set of modifier bits plus one key name. Parsing
 * and the explanation of a refusal come from the same function, read(), so a text has a problem
 * message exactly when it does not parse. The modifier table drives parsing, counting and both
 * output forms, and its order is the order in which modifiers are written.
 */
#include "core/hotkey_combo.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace vesk {

namespace {

struct ModifierName {
  const char* name;
  const char* label;
  const char* full;
  unsigned bit;
};

constexpr std::array<ModifierName, 4> kModifiers{{{"ctrl", "Ctrl", "Control", HotkeyCombo::kCtrl},
                                                  {"shift", "Shift", "Shift", HotkeyCombo::kShift},
                                                  {"alt", "Alt", "Alt", HotkeyCombo::kAlt},
                                                  {"super", "Super", "Super", HotkeyCombo::kSuper}}};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Empty parts are kept: "ctrl+" gives "ctrl" and "", and read() then refuses the empty one as a
// key name.
std::vector<std::string> split_plus(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '+') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

bool is_function_key(const std::string& key) {
  // The length limit leaves at most two digits, so stoi below can neither overflow nor meet an
  // empty string. F0 and F36 have the right shape but fail the range test.
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
  for (size_t i = 1; i < key.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(key[i]))) return false;
  }
  const int n = std::stoi(key.substr(1));
  return n >= 1 && n <= 35;
}

// A keysym name: letters, digits and underscores, as X spells them.
bool plausible_key_name(const std::string& key) {
  if (key.empty() || key.size() > 32) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

int modifier_count(unsigned bits) {
  int n = 0;
  for (const auto& m : kModifiers) n += (bits & m.bit) ? 1 : 0;
  return n;
}

// Exactly one half of the result is filled: a combination with an empty message, or no combination
// and the reason. For "ctrl+shift+F9" the bits 1 and 2 add up to modifiers 3, and the key becomes
// "F9".
std::pair<std::optional<HotkeyCombo>, std::string> read(const std::string& text) {
  if (text.empty()) return {std::nullopt, "no key was given"};
  HotkeyCombo combo;
  for (const std::string& raw : split_plus(text)) {
    const std::string part = lower(raw);
    bool is_modifier = false;
    for (const auto& m : kModifiers) {
      if (part == m.name || (m.bit == HotkeyCombo::kCtrl && part == "control") ||
          (m.bit == HotkeyCombo::kSuper && part == "meta")) {
        combo.modifiers |= m.bit;
        is_modifier = true;
      }
    }
    if (is_modifier) continue;
    if (!combo.key.empty()) return {std::nullopt, "a combination has one key besides its modifiers"};
    // The key is checked and stored as typed, not in lower case, because X keysym names are
    // case-sensitive; only modifiers match in any case.
    if (!plausible_key_name(raw)) return {std::nullopt, "there is no key named \"" + raw + "\""};
    combo.key = raw;
  }
  if (combo.key.empty()) {
    // Bits are counted, not words, so "ctrl+control" is still one modifier and is refused.
    if (modifier_count(combo.modifiers) < 2) {
      return {std::nullopt, "a single modifier key would take over ordinary typing; add a key or another modifier"};
    }
  } else if (combo.modifiers == 0 && !is_function_key(combo.key)) {
    return {std::nullopt, "a key without a modifier would take over ordinary typing; add Ctrl, Alt, Shift or Super"};
  }
  return {combo, ""};
}

}  // namespace

std::optional<HotkeyCombo> parse_hotkey(const std::string& text) { return read(text).first; }

std::string hotkey_problem(const std::string& text) { return read(text).second; }

std::string hotkey_text(const HotkeyCombo& combo) {
  std::string out;
  for (const auto& m : kModifiers) {
    if (combo.modifiers & m.bit) out += std::string(out.empty() ? "" : "+") + m.name;
  }
  if (!combo.key.empty()) out += (out.empty() ? "" : "+") + combo.key;
  return out;
}

std::string hotkey_label(const HotkeyCombo& combo, bool full_names) {
  std::string out;
  for (const auto& m : kModifiers) {
    if (combo.modifiers & m.bit) out += std::string(out.empty() ? "" : "+") + (full_names ? m.full : m.label);
  }
  if (!combo.key.empty()) {
    std::string key = combo.key;
    // Only the first letter is raised, for display: "space" becomes "Space". The stored key is not
    // touched, as this works on a copy.
    key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    out += (out.empty() ? "" : "+") + key;
  }
  return out;
}

std::string hotkey_label(const std::string& text, bool full_names) {
  const auto combo = parse_hotkey(text);
  // Text that does not parse is shown unchanged.
  return combo ? hotkey_label(*combo, full_names) : text;
}

}  // namespace vesk
