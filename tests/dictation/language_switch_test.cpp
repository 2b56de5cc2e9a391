// Language at hand: the step from one ticked language to the next, what the command line may
// choose, and the ticked languages as stored.
#include <gtest/gtest.h>

#include "core/config.h"
#include "dictation/language_switch.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

// Switching is checked without a config file: next_language and check_language get the language,
// the model's limit and its name as arguments and answer with a LanguageStep, which holds either a
// code or a problem to show. Two tables pin down both halves of that answer. The last test goes
// through a real config.json in a temporary folder and follows one Settings object through
// storing, refused values and hand-made ones, so its steps depend on their order.
TEST(LanguageSwitch, NextLanguageTable) {
  struct Case {
    std::string current;
    std::vector<std::string> ticked;
    bool english_only;
    std::optional<std::string> next;
    std::string problem_part;
  };
  // The last row has both obstacles, no ticked language and an English-only model, and expects the
  // model's message, so that check takes precedence over the count of ticked languages.
  const Case cases[] = {
      {"en", {"en", "de"}, false, "de", ""},
      {"de", {"en", "de"}, false, "en", ""},                // wraps around
      {"de", {"en", "de", "fr"}, false, "fr", ""},
      {"fr", {"en", "de", "fr"}, false, "en", ""},
      {"auto", {"en", "de"}, false, "en", ""},              // not among them: the first
      {"es", {"en", "de"}, false, "en", ""},
      {"", {"en", "de"}, false, "en", ""},                  // a stored null
      {"es", {"de"}, false, "de", ""},                      // one ticked, another spoken: to it
      {"de", {"de"}, false, std::nullopt, "Tick two languages"},
      {"en", {}, false, std::nullopt, "Tick two languages"},
      {"en", {"en", "de"}, true, std::nullopt, "recognises English only"},
      {"en", {}, true, std::nullopt, "recognises English only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " among " + testing::PrintToString(c.ticked));
    const LanguageStep step = next_language(c.current, c.ticked, c.english_only, "tiny.en");
    EXPECT_EQ(step.code, c.next);
    // An empty part needs its own branch: find("") matches at position 0 in any string, so the
    // search below would pass even with an unexpected problem.
    if (c.problem_part.empty()) {
      EXPECT_EQ(step.problem, "");
    } else {
      EXPECT_NE(step.problem.find(c.problem_part), std::string::npos) << step.problem;
    }
  }
}

TEST(LanguageSwitch, CheckLanguageTable) {
  struct Case {
    std::string code;
    bool english_only;
    bool ok;
    std::string problem;
  };
  // Codes are matched by case, so "DE" is unknown although "de" is accepted; "auto" is accepted
  // too, but not with an English-only model.
  const Case cases[] = {
      {"de", false, true, ""},
      {"auto", false, true, ""},
      {"en", true, true, ""},
      {"de", true, false,
       "The speech model tiny.en recognises English only; choose a multilingual one on the Dictate tab to switch languages"},
      {"auto", true, false,
       "The speech model tiny.en recognises English only; choose a multilingual one on the Dictate tab to switch languages"},
      {"xx", false, false, "There is no language with the code xx"},
      {"DE", false, false, "There is no language with the code DE"},
      {"", false, false, "There is no language with the code "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const LanguageStep step = check_language(c.code, c.english_only, "tiny.en");
    EXPECT_EQ(step.code.has_value(), c.ok);
    // Reading an empty optional is undefined, and the EXPECT above doesn't end the test when it
    // fails.
    if (c.ok) {
      EXPECT_EQ(*step.code, c.code);
    }
    EXPECT_EQ(step.problem, c.problem);
  }
}

// Stored after the existing keys; what cannot be a ticked language is refused whole (storing)
// or passed over (reading a file edited by hand).
TEST(LanguageSwitch, TickedLanguagesAreStoredAndReadBack) {
  test::TempDir dir;
  // Must come before load_config, so that the settings are read from and written to the temporary
  // folder.
  test::use_app_dir(dir.path());
  test::write_text(dir / "config.json", "{\n  \"language\": \"en\"\n}");
  Settings settings(load_config());
  EXPECT_TRUE(ticked_languages(settings).empty());
  // The repeated "en" is dropped and the first one keeps its place, giving en, de.
  set_ticked_languages(settings, Json{"en", "de", "en"});
  EXPECT_EQ(test::read_text(dir / "config.json"),
            "{\n  \"language\": \"en\",\n  \"switch_languages\": [\n    \"en\",\n    \"de\"\n  ]\n}");
  // Loaded afresh, so the list comes from the file and not from the memory of `settings`.
  EXPECT_EQ(ticked_languages(Settings(load_config())), (std::vector<std::string>{"en", "de"}));
  for (const Json& bad : {Json("en"), Json{"en", "xx"}, Json{"en", 3}, Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(set_ticked_languages(settings, bad), std::runtime_error);
  }
  // Had {"en", "xx"} been stored as far as it was valid, only "en" would be left here.
  EXPECT_EQ(ticked_languages(settings), (std::vector<std::string>{"en", "de"}));
  // set() skips the checks of set_ticked_languages, standing in for a hand edit: the unknown code,
  // the number and the second "fr" are passed over on reading.
  settings.set("switch_languages", Json{"fr", "xx", 7, "fr", "it"});
  EXPECT_EQ(ticked_languages(settings), (std::vector<std::string>{"fr", "it"}));
  settings.set("switch_languages", "fr");
  EXPECT_TRUE(ticked_languages(settings).empty());
}

}  // namespace
}  // namespace vesk
