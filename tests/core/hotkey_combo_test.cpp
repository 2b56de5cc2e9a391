// The hotkey combinations the settings file stores and the page sends: what is accepted, how
// it is written back and shown, and what is refused because it would take over typing.
#include <gtest/gtest.h>

#include "core/hotkey_combo.h"

namespace vesk {
namespace {

struct Accepted {
  const char* given;
  const char* stored;
  const char* keycaps;
  const char* sentence;
};

TEST(HotkeyCombo, AcceptedCombinationsAreStoredInOneOrderAndLabelled) {
  const Accepted cases[] = {
      {"ctrl+space", "ctrl+space", "Ctrl+Space", "Control+Space"},
      {"shift+ctrl+F9", "ctrl+shift+F9", "Ctrl+Shift+F9", "Control+Shift+F9"},
      {"F9", "F9", "F9", "F9"},
      {"F35", "F35", "F35", "F35"},
      {"Control+Alt+h", "ctrl+alt+h", "Ctrl+Alt+H", "Control+Alt+H"},
      {"alt+ctrl", "ctrl+alt", "Ctrl+Alt", "Control+Alt"},
      {"meta+shift+Return", "shift+super+Return", "Shift+Super+Return", "Shift+Super+Return"},
      {"ctrl+KP_1", "ctrl+KP_1", "Ctrl+KP_1", "Control+KP_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(hotkey_problem(c.given), "");
    const auto combo = parse_hotkey(c.given);
    ASSERT_TRUE(combo);
    EXPECT_EQ(hotkey_text(*combo), c.stored);
    EXPECT_EQ(hotkey_label(*combo), c.keycaps);
    EXPECT_EQ(hotkey_label(c.given, true), c.sentence);
    // The stored form reads back as the same combination.
    EXPECT_EQ(parse_hotkey(hotkey_text(*combo)), combo);
  }
}

TEST(HotkeyCombo, CombinationsThatWouldTakeOverTypingOrDoNotExistAreRefusedWithAReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no key was given"},
      {"a", "a key without a modifier would take over ordinary typing"},
      {"space", "a key without a modifier would take over ordinary typing"},
      {"F0", "a key without a modifier"},
      {"F36", "a key without a modifier"},
      {"ctrl", "a single modifier key would take over ordinary typing"},
      {"ctrl+ctrl", "a single modifier key"},
      {"ctrl+a+b", "a combination has one key besides its modifiers"},
      {"ctrl+", "there is no key named \"\""},
      {"ctrl+a b", "there is no key named \"a b\""},
      {"ctrl+$(reboot)", "there is no key named"},
  };
  for (const auto& [given, reason] : cases) {
    SCOPED_TRACE(given);
    EXPECT_FALSE(parse_hotkey(given));
    EXPECT_NE(hotkey_problem(given).find(reason), std::string::npos) << hotkey_problem(given);
  }
}

}  // namespace
}  // namespace vesk
