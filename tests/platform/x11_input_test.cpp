// The X11 side of dictating on a private X server, driven with real XTest key events: the
// hotkey's presses and releases with key repeat, a changed combination, one
// another program holds, Escape taken only on request; and the paste into real terminals with
// the chord its window class calls for, the clipboard put back when asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "core/paths.h"
#include "platform/gtk_clipboard.h"
#include "platform/x11_hotkey.h"
#include "platform/x11_keyboard.h"
#include "tests/platform/page_harness.h"
#include "tests/support/screen_probe.h"
#include "tests/support/terminal_target.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace vesk::test {

// In x11_keys.cpp: switches the server's key repeat on, 150 ms before the first repeat and
// 30 a second, and reports whether it is; presses ("down"), releases ("up") or taps ("tap")
// a combination such as "ctrl+alt+h" with XTest.
bool fast_key_repeat();
void xtest_keys(const std::string& action, const std::string& combo);

namespace {

using namespace std::chrono_literals;

void keys(const std::vector<std::string>& action_and_combo) {
  ASSERT_EQ(action_and_combo.size(), 2u);
  xtest_keys(action_and_combo[0], action_and_combo[1]);
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts what a hotkey reports.
struct Counts {
  std::atomic<int> pressed{0}, released{0}, escape{0};
  HotkeyEvents events() {
    return HotkeyEvents{[this] { ++pressed; }, [this] { ++released; }, [this] { ++escape; }};
  }
  // Waits a little for anything late, then compares.
  void expect(int p, int r, int e = 0) {
    eventually([&] { return pressed == p && released == r && escape == e; }, 3s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pressed, p);
    EXPECT_EQ(released, r);
    EXPECT_EQ(escape, e);
  }
};

class X11HotkeyTest : public ::testing::Test {
 protected:
  // A fresh listener per test; the one before has let go of its grabs.
  std::unique_ptr<X11Hotkey> listen(const std::string& combo) {
    auto hk = std::make_unique<X11Hotkey>(combo, counts.events());
    hk->start();
    return hk;
  }
  Counts counts;
};

TEST_F(X11HotkeyTest, AHeldCombinationIsOnePressAndOneReleaseWhateverTheKeyRepeat) {
  // Fast key repeat: 30 repeats a second after 150 ms, so a hold of 1.2 s repeats ~30 times.
  ASSERT_TRUE(fast_key_repeat());
  auto hk = listen("ctrl+space");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    keys({"down", "ctrl+space"});
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(counts.pressed, round);
    EXPECT_EQ(counts.released, round - 1) << "a repeated key read as a release";
    keys({"up", "ctrl+space"});
    counts.expect(round, round);
  }
  // Held for 6 s while every core is busy: a repeat's press may then reach the listener well
  // after its release, and the hold must still not end.
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      busy.emplace_back([&] {
        volatile unsigned long x = 0;
        while (!stop) x = x + 1;
      });
    }
    keys({"down", "ctrl+space"});
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(counts.released, 2) << "a repeated key read as a release under load";
    keys({"up", "ctrl+space"});
    stop = true;
    for (auto& t : busy) t.join();
    counts.expect(3, 3);
  }
  // A quick tap is a press and a release too; what it means is the program's decision.
  keys({"tap", "ctrl+space"});
  counts.expect(4, 4);
}

TEST_F(X11HotkeyTest, AChangedCombinationWorksAndTheOldOneIsLetGo) {
  auto hk = listen("ctrl+space");
  keys({"tap", "ctrl+space"});
  counts.expect(1, 1);
  struct Case {
    const char* combo;
    std::vector<std::string> down, up;
  };
  const Case cases[] = {
      {"ctrl+alt+h", {"down", "ctrl+alt+h"}, {"up", "ctrl+alt+h"}},
      {"F9", {"down", "F9"}, {"up", "F9"}},
      {"ctrl+shift+F9", {"down", "ctrl+shift+F9"}, {"up", "ctrl+shift+F9"}},
      // Modifiers alone, pressed in either order; letting go of either ends the chord.
      {"ctrl+alt", {"down", "ctrl+alt"}, {"up", "alt"}},
      {"ctrl+alt", {"down", "alt+ctrl"}, {"up", "ctrl"}},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    hk->rebind(c.combo);
    keys(c.down);
    eventually([&] { return counts.pressed == n + 1; }, 3s);
    EXPECT_EQ(counts.pressed, n + 1);
    keys(c.up);
    counts.expect(n + 1, n + 1);
    ++n;
    keys({"up", "ctrl+alt+shift"});  // whatever the case left down
  }
  // Control+Space is free again: it reaches nobody here.
  keys({"tap", "ctrl+space"});
  counts.expect(n, n);
}

// The language hotkey is a second listener beside the dictation hotkey: each combination
// reaches its own listener only, and letting the language hotkey go frees its combination.
TEST_F(X11HotkeyTest, TheLanguageHotkeyBesideTheDictationHotkeyGetsOnlyItsOwnKeys) {
  auto dictation = listen("ctrl+space");
  Counts language;
  auto switcher = std::make_unique<X11Hotkey>("ctrl+alt+l", language.events());
  switcher->start();
  keys({"tap", "ctrl+alt+l"});
  language.expect(1, 1);
  counts.expect(0, 0);
  keys({"tap", "ctrl+space"});
  counts.expect(1, 1);
  language.expect(1, 1);

  switcher.reset();
  Counts later;
  auto again = std::make_unique<X11Hotkey>("ctrl+alt+l", later.events());  // refused if still held
  again->start();
  keys({"tap", "ctrl+alt+l"});
  later.expect(1, 1);
  language.expect(1, 1);
  counts.expect(1, 1);
}

TEST_F(X11HotkeyTest, ACombinationAnotherProgramHoldsIsRefusedAndTheOldOneKept) {
  TempDir dir;
  const fs::path notes = dir / "holder";
  ChildProcess holder({VESK_KEY_HOLDER, notes.string()});
  ASSERT_TRUE(eventually([&] { return file_text(notes) == "held\n"; }, 10s));
  // At start: no listener at all.
  try {
    X11Hotkey taken("ctrl+space", counts.events());
    ADD_FAILURE() << "grabbed a combination another program holds";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Control+Space is already used by another program");
  }
  auto hk = listen("F9");
  const std::pair<const char*, const char*> refused[] = {
      {"ctrl+space", "Control+Space is already used by another program"},
      {"ctrl+NoSuchKeyAnywhere", "there is no key named \"NoSuchKeyAnywhere\""},
      {"a", "a key without a modifier would take over ordinary typing; add Ctrl, Alt, Shift or Super"},
  };
  for (const auto& [combo, message] : refused) {
    SCOPED_TRACE(combo);
    try {
      hk->rebind(combo);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // F9 still works, and Control+Space still goes to the program that holds it.
  keys({"tap", "F9"});
  counts.expect(1, 1);
  keys({"tap", "ctrl+space"});
  EXPECT_TRUE(eventually([&] { return file_text(notes) == "held\npress\n"; }, 5s)) << file_text(notes);
  counts.expect(1, 1);
}

TEST_F(X11HotkeyTest, EscapeIsTakenOnlyWhileAsked) {
  auto hk = listen("ctrl+space");
  keys({"tap", "Escape"});
  counts.expect(0, 0, 0);
  hk->grab_escape(true);
  keys({"tap", "Escape"});
  counts.expect(0, 0, 1);
  // Also while the combination is held (hold-to-talk), with Control down.
  keys({"down", "ctrl+space"});
  keys({"tap", "Escape"});
  keys({"up", "ctrl+space"});
  counts.expect(1, 1, 2);
  hk->grab_escape(false);
  keys({"tap", "Escape"});
  counts.expect(1, 1, 2);
}

class TerminalPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_app_dir(dir.path());
    ApiDeps deps;
    deps.keyboard = keyboard;
    deps.clipboard = clipboard;
    api = std::make_unique<Api>(deps);
  }
  TempDir dir;
  std::shared_ptr<XTestKeyboard> keyboard = std::make_shared<XTestKeyboard>();
  std::shared_ptr<GtkClipboardWriter> clipboard = std::make_shared<GtkClipboardWriter>();
  std::unique_ptr<Api> api;
};

// Each terminal gets the paste it really has (xterm and rxvt-unicode: Shift+Insert from the
// primary selection; the others: Control+Shift+V), and the text arrives.
TEST_F(TerminalPasteTest, EachTerminalGetsItsOwnPasteAndTheTextArrives) {
  for (const auto& terminal : real_terminals()) {
    SCOPED_TRACE(terminal.command[0]);
    TerminalTarget target(terminal);
    ASSERT_TRUE(target.ready());
    target.focus();
    clipboard->set_primary("what the user selected");
    EXPECT_FALSE(api->_dictation.paste_text("dictated words")) << "reported as not pasted";
    EXPECT_TRUE(eventually([&] { return target.typed() == "dictated words"; }, 10s)) << target.typed();
  }
}

// A terminal that does not paste on the keystroke (Control+V with the terminal paste switched
// off: xterm passes it to the shell as ^V) is not reported as pasted: the user pastes.
TEST_F(TerminalPasteTest, AKeystrokeTheTerminalDoesNotPasteOnIsNotReportedAsAPaste) {
  TerminalTarget xterm;
  ASSERT_TRUE(xterm.ready());
  xterm.focus();
  api->set_dictation_option("terminal_paste", false);
  EXPECT_TRUE(api->_dictation.paste_text("words")) << "reported as pasted";
  EXPECT_TRUE(eventually([&] { return xterm.typed() == "\x16"; }, 10s)) << xterm.typed();
  EXPECT_EQ(clipboard->get_text(), "words");
}

// The user still holds a modifier when the text is ready (the end of a hold-to-talk): the
// keystroke waits for it to come up, or releases it for the server after a while, so the
// window gets the chord alone. With the terminal chord off an xterm shows exactly what it got:
// Control+V is one ^V byte; with Alt also down it would be ESC ^V or ^V with the eighth bit.
TEST_F(TerminalPasteTest, AModifierTheUserStillHoldsIsNotPartOfThePasteChord) {
  TerminalTarget xterm;
  ASSERT_TRUE(xterm.ready());
  xterm.focus();
  api->set_dictation_option("terminal_paste", false);
  api->set_dictation_option("space_between_dictations", false);
  for (const bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "the user lets go" : "the user keeps holding");
    const std::string before = xterm.typed();
    ASSERT_EQ(run_command({"xdotool", "keydown", "alt"}), 0);
    std::thread user([&] {
      std::this_thread::sleep_for(400ms);
      if (let_go) run_command({"xdotool", "keyup", "alt"});
    });
    const auto began = std::chrono::steady_clock::now();
    api->_dictation.paste_text("words");
    const auto waited = std::chrono::steady_clock::now() - began;
    user.join();
    EXPECT_TRUE(eventually([&] { return xterm.typed() == before + "\x16"; }, 10s)) << xterm.typed();
    if (!let_go) {
      EXPECT_GE(waited, kModifierReleaseWait);
      run_command({"xdotool", "keyup", "alt"});
    }
  }
}

TEST_F(TerminalPasteTest, TheEarlierClipboardTextComesBackAfterThePasteWhenAsked) {
  TerminalTarget xterm;
  ASSERT_TRUE(xterm.ready());
  xterm.focus();
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    api->set_dictation_option("restore_clipboard", restore);
    clipboard->set_text("what the user copied");
    const std::string before = xterm.typed();
    api->_dictation.paste_text(restore ? "second" : "first");
    // The dictated text is what was pasted, in both cases; the second follows the first in
    // the same window, with a space between them.
    EXPECT_TRUE(eventually([&] { return xterm.typed() == before + (restore ? " second" : "first"); }, 10s))
        << xterm.typed();
    EXPECT_EQ(clipboard->get_text(), restore ? "what the user copied" : "first");
  }
}

}  // namespace
}  // namespace vesk::test
