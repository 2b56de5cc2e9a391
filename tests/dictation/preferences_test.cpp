// The dictation preferences in the settings file: an older file reads as today's behaviour,
// new values go after the existing keys in the same format, bad values are refused; and the
// pure parts of delivery: the cue tones, the terminal table and the input level.
#include <gtest/gtest.h>

#include <tuple>

#include <cmath>

#include "core/config.h"
#include "dictation/cues.h"
#include "dictation/preferences.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

// Each test has its own temporary folder, and SetUp makes it the app folder before the body runs.
// load_config() and the writes made through Settings then go to the config.json the test wrote
// there, so no test sees another's settings.
class Preferences : public ::testing::Test {
 protected:
  void SetUp() override { test::use_app_dir(dir.path()); }
  test::TempDir dir;
};

// A settings file as VESK wrote it before these preferences existed.
const char* kOlderFile = "{\n  \"model\": \"tiny\",\n  \"device_id\": -1,\n  \"language\": \"en\"\n}";

// The older file holds only model, device_id and language, so each value checked here is what
// read() falls back to when the key is absent. Two switches fall back to on, terminal_paste and
// space_between; a missing key must not be taken for false.
TEST_F(Preferences, AnOlderFileReadsAsTheDefaults) {
  test::write_text(dir / "config.json", kOlderFile);
  const Settings settings(load_config());
  const auto p = DictationPreferences::read(settings);
  EXPECT_EQ(p.hotkey, "ctrl+space");
  EXPECT_FALSE(p.hold_to_talk);
  EXPECT_TRUE(p.terminal_paste);
  EXPECT_FALSE(p.restore_clipboard);
  EXPECT_FALSE(p.sound_cues);
  EXPECT_EQ(p.cue_volume, kDefaultCueVolume);
  EXPECT_TRUE(p.space_between);
  EXPECT_FALSE(p.spoken_commands);
  EXPECT_FALSE(p.quiet_media);
  // The page gets the names of the settings file, not those of the fields: space_between goes out
  // as space_between_dictations. The label is the shortcut as shown to the user, made from the
  // stored "ctrl+space".
  EXPECT_EQ(p.to_page()["quiet_media"], false);
  EXPECT_EQ(p.to_page()["label"], "Ctrl+Space");
  EXPECT_EQ(p.to_page()["spoken_commands"], false);
  EXPECT_EQ(p.to_page()["space_between_dictations"], true);
  EXPECT_FALSE(p.auto_stop);
  EXPECT_EQ(p.auto_stop_seconds, kDefaultAutoStopSeconds);
  EXPECT_FALSE(p.live_text);
  // The wait and its switch are separate: auto_stop_seconds has its default even here, but
  // auto_stop_after() gives no value while auto_stop is off. A caller needs only this one result
  // to know whether to stop and when.
  EXPECT_EQ(auto_stop_after(settings), std::nullopt);
  EXPECT_EQ(p.to_page()["auto_stop"], false);
  EXPECT_EQ(p.to_page()["auto_stop_seconds"], kDefaultAutoStopSeconds);
  EXPECT_EQ(p.to_page()["live_text"], false);
  // Reading writes nothing.
  EXPECT_EQ(test::read_text(dir / "config.json"), kOlderFile);
}

TEST_F(Preferences, NewValuesFollowTheExistingKeysInTheSameFormatAndReadBack) {
  test::write_text(dir / "config.json", kOlderFile);
  Settings settings(load_config());
  set_dictation_preference(settings, "hotkey_mode", "hold");
  set_dictation_preference(settings, "terminal_paste", false);
  set_dictation_preference(settings, "cue_volume", 0.25);
  // The shortcut goes in through Settings itself, because set_dictation_preference() refuses the
  // name "hotkey", as the test of bad values shows.
  settings.set("hotkey", "ctrl+alt+h");
  set_dictation_preference(settings, "space_between_dictations", false);
  set_dictation_preference(settings, "spoken_commands", true);
  set_dictation_preference(settings, "quiet_media", true);
  set_dictation_preference(settings, "auto_stop", true);
  set_dictation_preference(settings, "auto_stop_seconds", 5);
  set_dictation_preference(settings, "live_text", true);
  // The whole text is compared, so key order, the indent of two spaces, the missing last newline
  // and the form of numbers (5, not 5.0) all count. New keys stand in the order of the calls
  // above, which is why hotkey comes between cue_volume and space_between_dictations.
  EXPECT_EQ(test::read_text(dir / "config.json"),
            "{\n  \"model\": \"tiny\",\n  \"device_id\": -1,\n  \"language\": \"en\",\n"
            "  \"hotkey_mode\": \"hold\",\n  \"terminal_paste\": false,\n  \"cue_volume\": 0.25,\n"
            "  \"hotkey\": \"ctrl+alt+h\",\n  \"space_between_dictations\": false,\n  \"spoken_commands\": true,\n"
            "  \"quiet_media\": true,\n  \"auto_stop\": true,\n  \"auto_stop_seconds\": 5,\n  \"live_text\": true\n}");
  // A second Settings is loaded from the file, so the checks below prove what was stored and not
  // what the first object still holds in memory.
  const Settings reread(load_config());
  const auto p = DictationPreferences::read(reread);
  EXPECT_TRUE(p.auto_stop);
  EXPECT_EQ(p.auto_stop_seconds, 5);
  EXPECT_TRUE(p.live_text);
  EXPECT_EQ(auto_stop_after(reread), 5);
  EXPECT_FALSE(p.space_between);
  EXPECT_TRUE(p.spoken_commands);
  EXPECT_TRUE(p.quiet_media);
  // The mode is stored as a word and read as a flag: "hold" gives true, while a missing key or a
  // value of the wrong type gives false.
  EXPECT_TRUE(p.hold_to_talk);
  EXPECT_FALSE(p.terminal_paste);
  EXPECT_EQ(p.cue_volume, 0.25);
  EXPECT_EQ(p.hotkey, "ctrl+alt+h");
}

TEST_F(Preferences, BadValuesAreRefusedAndNothingIsWritten) {
  test::write_text(dir / "config.json", kOlderFile);
  Settings settings(load_config());
  // Three kinds of refusal: a wrong type (1 is not accepted for true), a number outside its range
  // (0 to 1 for the volume, 1 to 10 for the seconds), and a name this function does not handle.
  // "hotkey" and "model" belong to the last kind: "ctrl+space" is the default shortcut and is
  // still refused.
  const std::pair<const char*, Json> cases[] = {
      {"hotkey_mode", "sometimes"}, {"terminal_paste", "yes"}, {"sound_cues", 1},
      {"cue_volume", 1.5},          {"cue_volume", -0.1},      {"cue_volume", "loud"},
      {"hotkey", "ctrl+space"},     {"model", "large"},        {"space_between_dictations", "no"},
      {"spoken_commands", 1},       {"quiet_media", "on"},     {"auto_stop", "on"},       {"live_text", 1},
      {"auto_stop_seconds", 0.5},   {"auto_stop_seconds", 11}, {"auto_stop_seconds", "3"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + " = " + value.dump());
    EXPECT_THROW(set_dictation_preference(settings, name, value), std::runtime_error);
  }
  EXPECT_EQ(test::read_text(dir / "config.json"), kOlderFile);
}

TEST_F(Preferences, HandEditedNonsenseReadsAsTheDefaults) {
  // A file edited by hand never passed the checks of set_dictation_preference(), so read() has to
  // judge each value itself. One bad value must neither throw nor spoil the others.
  test::write_text(dir / "config.json",
                   R"({"hotkey": "q", "hotkey_mode": 3, "terminal_paste": "no", "sound_cues": null, "cue_volume": 7})");
  const auto p = DictationPreferences::read(Settings(load_config()));
  EXPECT_EQ(p.hotkey, "ctrl+space");
  EXPECT_FALSE(p.hold_to_talk);
  EXPECT_TRUE(p.terminal_paste);
  EXPECT_FALSE(p.sound_cues);
  // A volume of 7 gives the default and is not cut to 1. The auto-stop wait in the next test
  // behaves differently: there a number out of range moves to the nearest limit.
  EXPECT_EQ(p.cue_volume, kDefaultCueVolume);
}

TEST_F(Preferences, AHandSetAutoStopWaitOutsideItsRangeIsClampedAndLogged) {
  // The stored value is raw JSON, pasted into the file as it stands and looked for in the log in
  // the same form. That is why the string case carries its own quotes.
  const struct {
    const char* stored;
    double used;
    bool logged;
  } cases[] = {
      {"4", 4, false}, {"1", 1, false}, {"10", 10, false}, {"2.5", 2.5, false},
      {"0", 1, true},  {"-3", 1, true}, {"60", 10, true},  {"\"soon\"", kDefaultAutoStopSeconds, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    test::write_text(dir / "config.json", std::string("{\"auto_stop\": true, \"auto_stop_seconds\": ") + c.stored + "}");
    // The capture has to exist before auto_stop_after() runs, since that call writes the message.
    // The text searched for contains the stored value, so a message from one case cannot satisfy
    // another.
    test::LogCapture records(dir / "vesk.log");
    const Settings settings(load_config());
    // Numbers go to the nearer limit: 0 and -3 become 1, and 60 becomes 10. "soon" has no nearer
    // limit, so it gives the default. Both limits themselves are in range and log nothing.
    EXPECT_EQ(auto_stop_after(settings), c.used);
    EXPECT_EQ(records.text().find("auto_stop_seconds " + std::string(c.stored) + " is not a number from 1 to 10") !=
                  std::string::npos,
              c.logged)
        << records.text();
  }
  // Off: no wait at all, whatever is stored.
  test::write_text(dir / "config.json", "{\"auto_stop\": false, \"auto_stop_seconds\": 60}");
  // The switch is looked at before the range: 60 would give 10 if auto-stop were on.
  EXPECT_EQ(auto_stop_after(Settings(load_config())), std::nullopt);
}

// The main frequency of a stretch of a tone, from its zero crossings.
double frequency(const std::vector<float>& s, size_t from, size_t to, int rate) {
  // A tone crosses zero twice per period, so half the crossings divided by the stretch's length in
  // seconds is the frequency. With 2500 samples at 48000 Hz, 68 crossings give 34 * 48000 / 2500 =
  // 652.8 Hz and 69 give 662.4 Hz. One crossing more or less moves the result by nearly 10 Hz,
  // which the caller's tolerance of 30 allows for.
  int crossings = 0;
  // Starting one past `from` keeps s[i - 1] inside the stretch. Zero counts as positive, so a
  // sample of exactly zero between a positive and a negative one adds one crossing, not two.
  for (size_t i = from + 1; i < to; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 2.0 * rate / double(to - from);
}

TEST(CueTone, RisesToStartFallsToStopPeaksAtTheVolumeAndHasNoClicks) {
  constexpr int kRate = 48000;
  for (bool start : {true, false}) {
    for (double volume : {0.2, 1.0}) {
      SCOPED_TRACE(std::to_string(start) + " " + std::to_string(volume));
      const auto tone = cue_tone(start, volume, kRate);
      ASSERT_EQ(tone.size(), 6720u);  // 140 ms
      float peak = 0;
      for (float v : tone) peak = std::max(peak, std::abs(v));
      EXPECT_NEAR(peak, volume, 0.01);
      // The tone is two notes of 3360 samples each. Both stretches begin 500 samples into their
      // note and end before it does, so neither measurement mixes the two pitches.
      const double first = frequency(tone, 500, 3000, kRate);
      const double second = frequency(tone, 3860, 6300, kRate);
      EXPECT_NEAR(first, start ? 660 : 880, 30);
      EXPECT_NEAR(second, start ? 880 : 660, 30);
      // Faded in and out, also where the notes meet.
      EXPECT_LT(std::abs(tone.front()), 0.01 * volume);
      // The limit scales with the volume, 0.002 at 0.2, so a quiet cue is held to the same
      // standard as a loud one. Samples 3359 and 3360 are the last of the first note and the first
      // of the second; a jump between them would be heard as a click.
      EXPECT_LT(std::abs(tone.back()), 0.01 * volume);
      EXPECT_LT(std::abs(tone[3359]), 0.01 * volume);
      EXPECT_LT(std::abs(tone[3360]), 0.01 * volume);
    }
  }
  // Out-of-range volumes are held to 0..1.
  for (float v : cue_tone(true, 0, kRate)) ASSERT_EQ(v, 0.f);
}

TEST(PasteChord, KnownTerminalsByClassOrInstanceGetTheirOwnPaste) {
  // Terminals commonly pass Ctrl+V on to the program inside them, so they need another chord:
  // Ctrl+Shift+V for the clipboard or, in the xterm family, Shift+Insert, which pastes the primary
  // selection.
  const PasteChord plain{"ctrl", "v", false}, clipboard{"ctrl+shift", "v", false}, primary{"shift", "Insert", true};
  // The window's class and instance come as one string with a newline between them, and either may
  // match: "SomeWrapper\nkitty" is known by its second name alone. A name that merely begins like
  // a known one, such as XTermish, is no terminal. An empty or absent class gets the plain paste.
  const std::pair<std::optional<std::string>, PasteChord> cases[] = {
      {"XTerm\nxterm", primary},
      {"UXTerm\nuxterm", primary},
      {"URxvt\nurxvt", primary},
      {"Alacritty\nAlacritty", clipboard},
      {"org.wezfurlong.wezterm\norg.wezfurlong.wezterm", clipboard},
      {"foot\nfoot", clipboard},
      {"com.mitchellh.ghostty\nghostty", clipboard},
      {"konsole\nkonsole", clipboard},
      {"Gnome-terminal\ngnome-terminal-server", clipboard},
      {"SomeWrapper\nkitty", clipboard},
      {"st-256color\nst-256color", clipboard},
      {"Gedit\ngedit", plain},
      {"XTermish\nxtermish", plain},
      {"", plain},
      {std::nullopt, plain},
  };
  for (const auto& [cls, chord] : cases) {
    SCOPED_TRACE(cls.value_or("(none)"));
    EXPECT_EQ(paste_chord_for(cls, true), chord);
    EXPECT_EQ(paste_chord_for(cls, false), plain);
  }
}

// A terminal told by its role (a window class that cannot be told, under Wayland) gets the
// terminal's paste, unless the user switched that off.
TEST(PasteChord, ATerminalByRoleGetsTheTerminalPasteWhateverItsClass) {
  const PasteChord plain{"ctrl", "v", false}, clipboard{"ctrl+shift", "v", false}, primary{"shift", "Insert", true};
  // A class in the table goes before the role: XTerm keeps Shift+Insert, though the role alone
  // would give Ctrl+Shift+V. The role decides only where the class is absent or unknown.
  const std::tuple<std::optional<std::string>, bool, PasteChord> cases[] = {
      {std::nullopt, true, clipboard},
      {"Unknown\nunknown", true, clipboard},
      {"XTerm\nxterm", true, primary},
      {std::nullopt, false, plain},
      {"Gedit\ngedit", false, plain},
  };
  for (const auto& [cls, role, chord] : cases) {
    SCOPED_TRACE(cls.value_or("(none)") + (role ? " terminal role" : ""));
    EXPECT_EQ(paste_chord_for(cls, true, role), chord);
    EXPECT_EQ(paste_chord_for(cls, false, role), plain);
  }
}

// The text before the caret decides the space and the capital a dictation begins with.
TEST(FitToTextBefore, TheTextBeforeTheCaretDecidesTheSpaceAndTheCapital) {
  // `before` and `after` are the field's text on either side of the caret. The space is on by
  // default, so only the rows that switch it off name it.
  struct Case {
    std::string before, after, text;
    std::string pasted;
    bool space_between = true;
  };
  // Space and capital are decided separately: after "the end." with the space off, "next." still
  // becomes "Next.". A leading mark that would double the one before is dropped first, so ".
  // Next." after "the end." becomes " Next.". With "wor" before and "ds" after, the caret is
  // inside a word, and "k" goes in unchanged.
  const Case cases[] = {
      {"", "", "let's meet.", "Let's meet."},                          // start of the field
      {"", "", " let's meet.", "Let's meet."},
      {"Dear Sir,\n", "", "thank you.", "Thank you."},                  // start of a line
      {"Dear Sir,\n  ", "", "thank you.", "Thank you."},
      {"It works for me. ", "", "let's meet.", "Let's meet."},          // after ". "
      {"It works for me.", "", "let's meet.", " Let's meet."},          // the mark without its space
      {"Really? ", "", "yes.", "Yes."},
      {"Really!", "", "yes.", " Yes."},
      {"Wait\xE2\x80\xA6", "", "yes.", " Yes."},
      {"the end.", "", "Next.", " Next."},
      {"the end.", "", ". Next.", " Next."},                            // no doubled mark
      {"the end. ", "", ".Next.", "Next."},
      {"the end.", "", "...and so on", " ...and so on"},               // an ellipsis is no doubled mark
      {"wor", "ds", "k", "k"},                                          // inside a word
      {"hello ", "", "And so my", "And so my"},                         // after a space
      {"hello ", "", " And so my", "And so my"},
      {"hello", "", "And so my", " And so my"},                         // after a word
      {"hello", "", "And so my", "And so my", false},                   // the space switched off
      {"the end.", "", "next.", "Next.", false},
      {"and so on", "", ", and more", ", and more"},                    // punctuation that attaches
      {"caf\xC3\xA9. ", "", "\xC3\xA9t\xC3\xA9.", "\xC3\x89t\xC3\xA9."}, // letters beyond ASCII
      {"\xD0\x94\xD0\xB0. ", "", "\xD0\xBD\xD0\xB5\xD1\x82", "\xD0\x9D\xD0\xB5\xD1\x82"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "", "\xE5\x86\x8D\xE8\xA7\x81", "\xE5\x86\x8D\xE8\xA7\x81"},
      {"done.", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.before + "|" + c.after + "] + [" + c.text + "]" + (c.space_between ? "" : " no space"));
    EXPECT_EQ(fit_to_text_before(c.before, c.after, c.text, c.space_between), c.pasted);
  }
}

TEST(InputLevel, DecibelsFromMinusSixtyToFullScale) {
  // The level is 1 + dB / 60, held to 0..1, with dB = 20 * log10(rms). For 0.01 that is -40 dB, so
  // 1 - 40 / 60 = 1/3. 1e-4 is -80 dB and is held at 0; 4 is above full scale and is held at 1.
  // Zero, negative and NaN input have no usable logarithm and must give 0, or the meter would
  // receive a value it cannot draw.
  const std::pair<double, double> cases[] = {
      {0, 0}, {-0.5, 0}, {1e-4, 0}, {0.001, 0}, {0.01, 1.0 / 3}, {0.1, 2.0 / 3}, {1, 1}, {4, 1}, {NAN, 0}};
  for (const auto& [rms, level] : cases) {
    SCOPED_TRACE(rms);
    EXPECT_NEAR(input_level(rms), level, 1e-9);
  }
}

// Consecutive dictations into one window read as one text.
TEST(JoinDictation, ASpaceGoesBetweenDictationsWhereTheTextNeedsOne) {
  // Here only the previous dictation is known, not the text around the caret. No previous
  // dictation and an empty one both mean that no space is added.
  struct Case {
    std::optional<std::string> previous;
    std::string text;
    bool space_between;
    std::string pasted;
  };
  // A space is added only if neither side brings one. The no-break space takes two bytes in UTF-8,
  // so looking at the last byte alone would miss it and add a second space. Empty text stays
  // empty: a dictation without words must not paste a lone space.
  const Case cases[] = {
      {"for your country.", "If a rule", true, " If a rule"},
      {"hello", "And so my", true, " And so my"},
      {"hello", "And so my", false, "And so my"},             // turned off
      {std::nullopt, "First words.", true, "First words."},   // nothing before (or elsewhere)
      {"", "First words.", true, "First words."},
      {"Dear Sir,\n", "Thank you.", true, "Thank you."},      // starts a line
      {"ends in a space ", "Next.", true, "Next."},
      {"ends in a tab\t", "Next.", true, "Next."},
      {"no-break space\xC2\xA0", "Next.", true, "Next."},
      {"words", " already spaced", true, " already spaced"},
      {"and so on", ", and more", true, ", and more"},       // punctuation that attaches
      {"and so on", "...", true, "..."},
      {"wait", "\xE2\x80\xA6", true, "\xE2\x80\xA6"},
      {"caf\xC3\xA9", "Ol\xC3\xA9", true, " Ol\xC3\xA9"},   // letters beyond ASCII
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE5\x86\x8D\xE8\xA7\x81", true,
       "\xE5\x86\x8D\xE8\xA7\x81"},                           // Chinese: no spaces between sentences
      {"done.", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous.value_or("(none)") + " | " + c.text + (c.space_between ? " on" : " off"));
    EXPECT_EQ(join_dictation(c.previous, c.text, c.space_between), c.pasted);
  }
}

}  // namespace
}  // namespace vesk
