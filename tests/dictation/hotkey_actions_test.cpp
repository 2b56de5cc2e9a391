// What the hotkey does with the session (toggle, hold-to-talk, taps, Escape, the pill's cancel
// button), changing the combination, and the delivery preferences: the chord for terminals,
// the clipboard put back, the sound cues, the pill's meter. Fakes stand in for the machine's
// keyboard, clipboard, sound card and hotkey grab.
#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/api.h"
#include "core/jsstr.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::EventLog;

class HotkeyActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_app_dir(dir.path());
    audio = std::make_shared<test::FakeAudio>(log);
    audio->recording = std::vector<float>(16000, 0.25f);
    model = std::make_shared<test::ScriptedSpeechModel>(log);
    model->segments = {{"Hello there."}};
    clipboard = std::make_shared<test::RecordingClipboard>(log);
    keyboard = std::make_shared<test::RecordingKeyboard>(log);
  }
  void TearDown() override {
    for (int i = 0; api && i < 500 && (api->_dictation._is_recording || api->_dictation._is_closing); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
  }

  // The host object with a model loaded and the hotkey started; `settings` go into the
  // settings file first.
  void start(const Json& settings = Json::object()) {
    if (!settings.empty()) test::write_text(dir / "config.json", settings.dump());
    ApiDeps deps;
    deps.audio = audio;
    deps.clipboard = clipboard;
    deps.keyboard = keyboard;
    deps.start_hotkey = [this](const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
      log.add("hotkey.start " + combo);
      if (!refuse_start.empty()) throw std::runtime_error(refuse_start);
      hotkey = std::make_shared<test::FakeHotkey>(log, std::move(events));
      return hotkey;
    };
    deps.start_language_hotkey = [this](const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
      log.add("language_hotkey.start " + combo);
      if (!refuse_start.empty()) throw std::runtime_error(refuse_start);
      language_key = std::make_shared<test::FakeHotkey>(log, std::move(events));
      return language_key;
    };
    api = std::make_unique<Api>(deps);
    api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
    overlay = std::make_shared<test::RecordingOverlay>(log);
    api->_set_overlay_window(overlay);
    api->_speech._model_obj.store(model);
    api->_hotkeys.now = [this] { return clock; };
    api->_start_hotkey();
  }

  bool seen(const std::string& e) const {
    const auto ev = log.events();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }
  int count(const std::string& e) const {
    const auto ev = log.events();
    return static_cast<int>(std::count(ev.begin(), ev.end(), e));
  }
  void press() { hotkey->events.pressed(); }
  void release_after(std::chrono::milliseconds held) {
    clock += held;
    hotkey->events.released();
  }

  test::TempDir dir;
  EventLog log;
  std::shared_ptr<test::FakeAudio> audio;
  std::shared_ptr<test::ScriptedSpeechModel> model;
  std::shared_ptr<test::RecordingClipboard> clipboard;
  std::shared_ptr<test::RecordingKeyboard> keyboard;
  std::shared_ptr<test::RecordingOverlay> overlay;
  std::shared_ptr<test::FakeHotkey> hotkey;
  std::shared_ptr<test::FakeHotkey> language_key;  // the language hotkey, once grabbed
  std::string refuse_start;
  std::chrono::steady_clock::time_point clock{};
  std::unique_ptr<Api> api;
};

TEST_F(HotkeyActionsTest, WithoutSettingsTheHotkeyIsAToggleOnControlSpaceAndReleasesDoNothing) {
  start();
  EXPECT_TRUE(seen("hotkey.start ctrl+space"));
  press();
  ASSERT_TRUE(api->_dictation._is_recording);
  release_after(2s);
  EXPECT_TRUE(api->_dictation._is_recording) << "a release stopped a toggle";
  press();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  EXPECT_TRUE(seen("keys ctrl+v"));
  EXPECT_EQ(api->get_history().size(), 1u);
  // Escape was taken for the recording only.
  EXPECT_EQ(count("escape.grab"), 1);
  EXPECT_EQ(count("escape.release"), 1);
  // No sound cue by default.
  for (const auto& e : log.events()) EXPECT_NE(e.rfind("play ", 0), 0u) << e;
}

TEST_F(HotkeyActionsTest, HoldToTalkRecordsWhileHeldAndIgnoresTaps) {
  start(Json{{"hotkey_mode", "hold"}});
  struct Case {
    std::chrono::milliseconds held;
    bool dictated;
  };
  int dictations = 0;
  for (const Case& c : {Case{1500ms, true}, Case{100ms, false}, Case{249ms, false}, Case{250ms, true}}) {
    SCOPED_TRACE(c.held.count());
    const int recognised = count("recognise 16000");
    press();
    ASSERT_TRUE(api->_dictation._is_recording);
    release_after(c.held);
    if (c.dictated) {
      ++dictations;
      ASSERT_TRUE(log.wait_for("setStatus('Ready', 'green')", dictations));
      EXPECT_EQ(count("recognise 16000"), recognised + 1);
    } else {
      // Dropped at once: nothing recognised, pasted or added to the history.
      EXPECT_FALSE(api->_dictation._is_recording);
      EXPECT_EQ(count("recognise 16000"), recognised);
      EXPECT_EQ(log.events().back(),
                "setStatus('Too short \xE2\x80\x94 hold Control+Space while you speak', '')");
    }
    EXPECT_EQ(api->get_history().size(), static_cast<size_t>(dictations));
  }
  EXPECT_EQ(count("keys ctrl+v"), dictations);
}

TEST_F(HotkeyActionsTest, InHoldModeAPressStopsARecordingTheRecordButtonStarted) {
  start(Json{{"hotkey_mode", "hold"}});
  api->toggle_recording();
  ASSERT_TRUE(api->_dictation._is_recording);
  press();
  ASSERT_TRUE(log.wait_for("setStatus('Ready', 'green')"));
  // Its release is not a second stop, nor a tap.
  release_after(10ms);
  EXPECT_FALSE(seen("setStatus('Cancelled', '')"));
  EXPECT_EQ(count("recognise 16000"), 1);
}

TEST_F(HotkeyActionsTest, HoldWithoutAModelStopsNothingOnRelease) {
  start(Json{{"hotkey_mode", "hold"}});
  api->_speech._model_obj.store(nullptr);
  press();
  release_after(50ms);
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_FALSE(seen("setStatus('Cancelled', '')"));
  EXPECT_TRUE(seen("setStatus('No model loaded \xE2\x80\x94 install one first', 'red')"));
  EXPECT_EQ(count("setStatus('No model loaded \xE2\x80\x94 install one first', 'red')"), 1);
}

TEST_F(HotkeyActionsTest, EscapeAndThePillsCancelButtonDiscardTheRecording) {
  start();
  for (const char* how : {"escape", "pill"}) {
    SCOPED_TRACE(how);
    const int cancelled = count("setStatus('Cancelled', '')");
    press();
    ASSERT_TRUE(api->_dictation._is_recording);
    if (std::string(how) == "escape") {
      hotkey->events.escape();
    } else {
      ASSERT_TRUE(overlay->cancel);
      overlay->cancel();
    }
    EXPECT_FALSE(api->_dictation._is_recording);
    EXPECT_EQ(count("setStatus('Cancelled', '')"), cancelled + 1);
    EXPECT_EQ(log.events().back(), "overlay.hide");
  }
  EXPECT_FALSE(seen("recognise 16000"));
  EXPECT_EQ(api->get_history().size(), 0u);
  EXPECT_EQ(count("escape.grab"), 2);
  EXPECT_EQ(count("escape.release"), 2);
  // Escape with nothing recording does nothing.
  const size_t before = log.events().size();
  hotkey->events.escape();
  EXPECT_EQ(log.events().size(), before);
}

// Escape stays taken while the words are recognised, and cancels then too; it is given back
// once nothing is left to cancel.
TEST_F(HotkeyActionsTest, EscapeWhileTranscribingCancelsTheDictation) {
  start();
  std::promise<void> release;
  model->gate = release.get_future().share();
  press();
  press();
  ASSERT_TRUE(log.wait_for("recognise 16000"));
  EXPECT_EQ(count("escape.grab"), 1);
  EXPECT_EQ(count("escape.release"), 0);
  hotkey->events.escape();
  EXPECT_EQ(count("escape.release"), 1);
  EXPECT_TRUE(seen("setStatus('Cancelled', '')"));
  release.set_value();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(seen("keys ctrl+v"));
  EXPECT_EQ(api->get_history().size(), 0u);
}

TEST_F(HotkeyActionsTest, ChangingTheHotkeySavesItOnlyWhenTheGrabSucceeds) {
  start();
  Json answer = api->set_hotkey("alt+ctrl+h");
  EXPECT_EQ(answer, (Json{{"ok", true}, {"hotkey", "ctrl+alt+h"}, {"label", "Ctrl+Alt+H"}}));
  EXPECT_TRUE(seen("hotkey.rebind ctrl+alt+h"));
  EXPECT_EQ(api->_config.get("hotkey"), "ctrl+alt+h");

  // Taken by another program: the old one stays, saved and working.
  hotkey->refuse = "Control+Shift+F9 is already used by another program";
  answer = api->set_hotkey("ctrl+shift+F9");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["hotkey"], "ctrl+alt+h");
  EXPECT_EQ(answer["label"], "Ctrl+Alt+H");
  EXPECT_EQ(answer["error"],
            "Control+Shift+F9 is already used by another program \xE2\x80\x94 Control+Alt+H stays the hotkey");
  EXPECT_EQ(api->_config.get("hotkey"), "ctrl+alt+h");

  // Not a combination at all: refused before any grab.
  hotkey->refuse.clear();
  const size_t before = log.events().size();
  answer = api->set_hotkey("q");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("would take over ordinary typing"), std::string::npos);
  EXPECT_EQ(log.events().size(), before);

  // A restart grabs the saved one.
  api.reset();
  start();
  EXPECT_TRUE(seen("hotkey.start ctrl+alt+h"));
}

// The language hotkey steps through the ticked languages: the language, the page's list and a
// notice in the pill follow; while recording, the pill keeps its recording and shows the new
// language beside it. An English-only model says so instead of switching.
TEST_F(HotkeyActionsTest, TheLanguageHotkeySwitchesBetweenTheTickedLanguages) {
  start(Json{{"language", "en"}, {"switch_languages", {"en", "de", "fr"}}, {"language_hotkey", "ctrl+alt+l"}});
  EXPECT_TRUE(seen("hotkey.start ctrl+space"));
  EXPECT_TRUE(seen("language_hotkey.start ctrl+alt+l"));
  ASSERT_TRUE(language_key);
  const std::pair<const char*, const char*> steps[] = {{"de", "German"}, {"fr", "French"}, {"en", "English"}, {"de", "German"}};
  for (const auto& [code, name] : steps) {
    SCOPED_TRACE(code);
    const size_t before = log.events().size();
    language_key->events.pressed();
    language_key->events.released();
    EXPECT_EQ(api->_speech.language(), code);
    EXPECT_EQ(api->_config.get("language"), code);
    const auto ev = log.events();
    const std::vector<std::string> after(ev.begin() + static_cast<long>(before), ev.end());
    EXPECT_NE(std::find(after.begin(), after.end(), "setLanguage(" + js_str(code) + ")"), after.end());
    EXPECT_NE(std::find(after.begin(), after.end(), std::string("overlay.update Language: ") + name + " "), after.end());
  }
  EXPECT_FALSE(api->_dictation._is_recording) << "the language hotkey started a recording";

  // While recording: the pill shows the recording's language and keeps "Recording...".
  press();
  ASSERT_TRUE(api->_dictation._is_recording);
  EXPECT_EQ(overlay->shown_language(), "de");
  const size_t before = log.events().size();
  language_key->events.pressed();
  EXPECT_EQ(api->_speech.language(), "fr");
  EXPECT_EQ(overlay->shown_language(), "fr");
  const auto ev = log.events();
  for (auto it = ev.begin() + static_cast<long>(before); it != ev.end(); ++it) {
    EXPECT_NE(it->rfind("overlay.", 0), 0u) << "the pill changed: " << *it;
  }
  press();
  ASSERT_TRUE(log.wait_for("overlay.hide"));

  // Automatic: no language in the pill.
  api->set_language("auto");
  press();
  EXPECT_EQ(overlay->shown_language(), "");
  press();
  ASSERT_TRUE(log.wait_for("overlay.hide", 2));

  // An English-only model has English alone.
  model->english_only = true;
  language_key->events.pressed();
  EXPECT_EQ(api->_speech.language(), "auto");
  EXPECT_TRUE(seen("overlay.update The speech model recognises English only; choose a multilingual one on the "
                   "Dictate tab to switch languages "));
}

TEST_F(HotkeyActionsTest, TheLanguageHotkeyIsChosenFromThePageAndLetGo) {
  start();
  EXPECT_FALSE(language_key) << "there is none by default";
  EXPECT_EQ(api->get_dictation_options()["language_hotkey"], "");
  // Taken for the first time: a fresh grab.
  Json answer = api->set_language_hotkey("alt+ctrl+l");
  EXPECT_EQ(answer, (Json{{"ok", true}, {"language_hotkey", "ctrl+alt+l"}, {"language_hotkey_label", "Ctrl+Alt+L"}}));
  EXPECT_TRUE(seen("language_hotkey.start ctrl+alt+l"));
  EXPECT_EQ(api->_config.get("language_hotkey"), "ctrl+alt+l");
  // Changed: the held one is rebound.
  EXPECT_EQ(api->set_language_hotkey("F8")["ok"], true);
  EXPECT_TRUE(seen("hotkey.rebind F8"));
  EXPECT_EQ(api->get_dictation_options()["language_hotkey_label"], "F8");

  // Refused, and nothing changes: the dictation hotkey, no combination, a grab that fails.
  const size_t before = log.events().size();
  answer = api->set_language_hotkey("ctrl+space");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "Control+Space is the dictation hotkey");
  EXPECT_EQ(answer["language_hotkey"], "F8");
  EXPECT_EQ(api->set_language_hotkey("q")["ok"], false);
  EXPECT_EQ(log.events().size(), before);
  language_key->refuse = "F7 is already used by another program";
  answer = api->set_language_hotkey("F7");
  EXPECT_EQ(answer["error"], "F7 is already used by another program");
  EXPECT_EQ(api->_config.get("language_hotkey"), "F8");
  language_key->refuse.clear();
  // Nor may the dictation hotkey take the language hotkey's combination.
  answer = api->set_hotkey("F8");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("F8 is the language hotkey"), std::string::npos) << answer.dump();

  // Let go: the grab goes with it, and the setting says none.
  std::weak_ptr<test::FakeHotkey> held = language_key;
  language_key.reset();
  EXPECT_EQ(api->set_language_hotkey(""), (Json{{"ok", true}, {"language_hotkey", ""}, {"language_hotkey_label", ""}}));
  EXPECT_TRUE(held.expired()) << "the language hotkey was kept";
  EXPECT_EQ(api->_config.get("language_hotkey"), "");
  api.reset();
  start();
  EXPECT_EQ(count("language_hotkey.start ctrl+alt+l"), 1);
}

// A language hotkey written by hand into the settings file as the dictation hotkey, in
// whatever spelling, is not grabbed at start (the grab would fail as if another program held
// it): the page says why, and the page refuses that combination too.
TEST_F(HotkeyActionsTest, ALanguageHotkeySetByHandToTheDictationHotkeyIsRefusedWithTheReason) {
  struct Case {
    const char* hotkey;  // nothing: the default
    const char* language_hotkey;
    const char* from_page;  // the dictation hotkey's keys, as the page sends them
    const char* says;
  };
  const Case cases[] = {
      {nullptr, "ctrl+space", "ctrl+space", "Control+Space is the dictation hotkey"},
      {"alt+ctrl+d", "ctrl+alt+d", "ctrl+alt+d", "Control+Alt+D is the dictation hotkey"},
      {"super+shift+F9", "shift+super+F9", "shift+super+F9", "Shift+Super+F9 is the dictation hotkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language_hotkey);
    api.reset();
    language_key.reset();
    const size_t before = log.events().size();
    Json settings{{"language_hotkey", c.language_hotkey}, {"switch_languages", {"en", "de"}}};
    if (c.hotkey) settings["hotkey"] = c.hotkey;
    start(settings);
    const auto ev = log.events();
    for (auto it = ev.begin() + static_cast<long>(before); it != ev.end(); ++it) {
      EXPECT_NE(it->rfind("language_hotkey.start", 0), 0u) << "grabbed twice: " << *it;
    }
    EXPECT_FALSE(language_key);
    const Json options = api->get_dictation_options();
    ASSERT_TRUE(options.contains("language_hotkey_error")) << options.dump();
    EXPECT_NE(options["language_hotkey_error"].get<std::string>().find(c.says), std::string::npos) << options.dump();
    // The dictation hotkey is untouched.
    press();
    EXPECT_TRUE(api->_dictation._is_recording);
    api->cancel_recording();
    // From the page, the same combination in the other spelling is refused as well.
    const Json answer = api->set_language_hotkey(c.from_page);
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer.value("error", ""), c.says) << answer.dump();
    EXPECT_FALSE(language_key) << "grabbed from the page";
    // A combination of its own is taken, and the complaint goes.
    EXPECT_EQ(api->set_language_hotkey("F8")["ok"], true);
    EXPECT_FALSE(api->get_dictation_options().contains("language_hotkey_error"));
  }
}

TEST_F(HotkeyActionsTest, AHotkeyRefusedAtStartCanBeReplacedFromThePage) {
  refuse_start = "Control+Space is already used by another program";
  start();
  EXPECT_FALSE(hotkey);
  refuse_start.clear();
  const Json answer = api->set_hotkey("F9");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(seen("hotkey.start F9"));
  ASSERT_TRUE(hotkey);
  press();
  EXPECT_TRUE(api->_dictation._is_recording);
}

TEST_F(HotkeyActionsTest, TerminalsGetControlShiftVUnlessSwitchedOff) {
  start();
  struct Case {
    std::optional<std::string> window_class;
    bool terminal_paste;
    const char* keys;
  };
  const Case cases[] = {
      {"XTerm\nxterm", true, "keys ctrl+shift+v"},
      {"kitty\nkitty", true, "keys ctrl+shift+v"},
      {"Gnome-terminal\ngnome-terminal-server", true, "keys ctrl+shift+v"},
      {"Firefox\nNavigator", true, "keys ctrl+v"},
      {std::nullopt, true, "keys ctrl+v"},
      {"XTerm\nxterm", false, "keys ctrl+v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class.value_or("(none)") + (c.terminal_paste ? " on" : " off"));
    api->set_dictation_option("terminal_paste", c.terminal_paste);
    keyboard->window_class = c.window_class;
    const size_t before = log.events().size();
    api->_dictation.paste_text("text");
    const auto ev = log.events();
    EXPECT_EQ(ev.back(), c.keys);
    EXPECT_EQ(ev.size(), before + 2);
  }
}

TEST_F(HotkeyActionsTest, TheEarlierClipboardTextIsPutBackOnlyWhenAsked) {
  start();
  // The same text again and again into one window: without the space between dictations.
  api->set_dictation_option("space_between_dictations", false);
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    api->set_dictation_option("restore_clipboard", restore);
    clipboard->held = "earlier";
    const size_t before = log.events().size();
    api->_dictation.paste_text("dictated");
    const auto ev = log.events();
    const std::vector<std::string> after(ev.begin() + static_cast<long>(before), ev.end());
    if (restore) {
      EXPECT_EQ(after, (std::vector<std::string>{"clipboard read", "clipboard dictated", "keys ctrl+v",
                                                 "clipboard earlier"}));
      EXPECT_EQ(clipboard->held, "earlier");
    } else {
      EXPECT_EQ(after, (std::vector<std::string>{"clipboard dictated", "keys ctrl+v"}));
      EXPECT_EQ(clipboard->held, "dictated");
    }
  }
  // A clipboard without text has nothing to put back: the dictated text stays.
  clipboard->held.reset();
  api->_dictation.paste_text("dictated");
  EXPECT_EQ(clipboard->held, "dictated");
}

TEST_F(HotkeyActionsTest, SoundCuesPlayAtStartAndStopAtTheChosenVolume) {
  start(Json{{"sound_cues", true}, {"cue_volume", 0.3}});
  press();
  ASSERT_TRUE(log.wait_for("play 140 ms peak 30%"));
  press();
  ASSERT_TRUE(log.wait_for("play 140 ms peak 30%", 2));
  ASSERT_TRUE(log.wait_for("overlay.hide"));
}

TEST_F(HotkeyActionsTest, ThePillShowsTheElapsedTimeAndTheInputLevelWhileRecording) {
  audio->recording = std::vector<float>(1024, 0.1f);  // about -20 dBFS
  start();
  press();
  for (int i = 0; i < 500 && overlay->meters().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(overlay->meters().size(), 3u);
  press();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  const auto meters = overlay->meters();
  // The time counts up; the blocks' level shows once, then the silence since.
  for (size_t i = 1; i < meters.size(); ++i) EXPECT_GT(meters[i].first, meters[i - 1].first);
  EXPECT_NEAR(meters.front().second, 2.0 / 3.0, 0.01);
  EXPECT_EQ(meters.back().second, 0.0);
  // None after the recording ended.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(overlay->meters().size(), meters.size());
}

}  // namespace
}  // namespace vesk
