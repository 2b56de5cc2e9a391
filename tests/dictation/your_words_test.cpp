// The user's own words: replacements on recognised sentences (whole words, any letter case,
// never inside a word), and the two files the page edits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/notices.h"
#include "dictation/your_words.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Sentences as the trained tiny.en model recognised them (the shared recordings and espeak-ng
// speech run through `vesk --transcribe`).
const char* kJfk = "And so my fellow Americans ask not what your country can do for you ask what you can do for your country.";
const char* kEmail = "Please open VS Code and send the file to my email first hop.";

TEST(Replacements, MatchWholeWordsInAnyCaseAndWriteTheirTextAsGiven) {
  const std::vector<Replacement> list = {
      {"VS code", "VS Code"},
      {"my email", "ana.lima@example.org"},
      {"my email address", "ana.lima@example.org (work)"},
      {"America", "the USA"},
      {"ask", "request"},
      {"request", "demand"},
      {"your country", "the nation"},
      {"müller", "Müller"},
      {"c++", "C++"},
      {"et cetera", "etc."},
      {"don", "Don"},
  };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The "et cetera" row pins how a written text ending in a full stop meets the recogniser's own.
  // In "et cetera." the two stops merge into "etc.", while in "Et cetera..." the ellipsis is kept
  // whole after the abbreviation, giving "etc." plus "...", four dots in all.
  const Case cases[] = {
      {"recognised_sentence", kEmail, "Please open VS Code and send the file to ana.lima@example.org first hop."},
      {"any_letter_case_and_spacing", "vs CODE crashed, then Vs\t  Code again", "VS Code crashed, then VS Code again"},
      // "America" inside "Americans", "ask" inside "asked": no match inside a word.
      {"never_inside_a_word", "My fellow Americans asked; my emails", "My fellow Americans asked; my emails"},
      // The punctuation the recogniser put after the words stays; what a replacement wrote is
      // never replaced again ("ask" becomes "request", not "demand").
      {"punctuation_stays_and_no_second_round", kJfk,
       "And so my fellow Americans request not what the nation can do for you request what you can do for the nation."},
      {"longest_wins_at_the_same_place", "Send it to my email address today", "Send it to ana.lima@example.org (work) today"},
      {"any_script", "Frau MÜLLER kommt, Müllers nicht", "Frau Müller kommt, Müllers nicht"},
      {"edges_that_are_not_letters", "I write c++ daily, not abc++", "I write C++ daily, not abc++"},
      // A possessive still holds the words; a contraction is one word of its own.
      {"apostrophes", "VS code's menu. I don't know", "VS Code's menu. I don't know"},
      {"an_abbreviation_ends_a_sentence_once", "Bring pens, paper et cetera. Et cetera... et cetera.",
       "Bring pens, paper etc. etc.... etc."},
      {"empty_text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_replacements(c.text, list), c.expected);
  }
  EXPECT_EQ(apply_replacements(kJfk, {}), kJfk);
}

// Gives each test an empty folder of its own as the app folder. SetUp runs before the test body,
// so a YourWords built there finds only the files that test wrote.
class YourWordsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_app_dir(dir.path());
    // Taking the notice clears it, so one left pending by an earlier test cannot be mistaken for
    // this test's own.
    take_damaged_file_notice();
  }
  static unsigned mode_of(const fs::path& p) {
    // Zeroed first because EXPECT_EQ does not stop the function: if stat fails, the failure is
    // recorded and the mode comes back as 0.
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, leaving only the permissions to compare with 0600.
    return st.st_mode & 0777;
  }
  static Json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    // Starts as an explicit array so that an empty list still gives a list, which is the shape
    // save() accepts.
    Json out = Json::array();
    for (const auto& [heard, written] : list) out.push_back(Json{{"heard", heard}, {"written", written}});
    return out;
  }
  test::TempDir dir;
};

TEST_F(YourWordsFiles, WhatThePageSavesIsWrittenForTheUserAloneAndReadBack) {
  // Leading spaces, a Windows line ending and a blank line, as a hand edit may leave them; none
  // may reach the terms. The 0644 mode set next makes the later 0600 check meaningful, since
  // saving has to tighten a file that already exists.
  test::write_text(dir / "dictionary.txt", "  Kubernetes\r\n\nVESK\n");
  ::chmod((dir / "dictionary.txt").c_str(), 0644);
  YourWords words;
  EXPECT_EQ(words.to_page(), (Json{{"terms", {"Kubernetes", "VESK"}}, {"replacements", Json::array()}}));
  EXPECT_EQ(words.prompt(), "Kubernetes, VESK");

  // The dictionary holds one term per line, so a term containing a line break becomes two:
  // "Grüße\nPyTorch" is stored as "Grüße" and "PyTorch". Blank terms are dropped and the rest
  // trimmed. In a replacement's written text the line break is content and is kept.
  words.save(Json{"Kubernetes", "  ", " Dr. Okonkwo ", "Grüße\nPyTorch"},
             pairs({{" VS code ", "VS Code"}, {"my address", "Rua Augusta 12\n1100-053 Lisboa"}}));
  EXPECT_EQ(test::read_text(dir / "dictionary.txt"), "Kubernetes\nDr. Okonkwo\nGrüße\nPyTorch\n");
  EXPECT_EQ(test::read_text(dir / "replacements.json"),
            "[\n  {\n    \"heard\": \"VS code\",\n    \"written\": \"VS Code\"\n  },\n"
            "  {\n    \"heard\": \"my address\",\n    \"written\": \"Rua Augusta 12\\n1100-053 Lisboa\"\n  }\n]\n");
  EXPECT_EQ(mode_of(dir / "dictionary.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "replacements.json"), 0600u);
  EXPECT_EQ(words.prompt(), "Kubernetes, Dr. Okonkwo, Grüße, PyTorch");
  EXPECT_EQ(words.apply("Open vs code at my address"), "Open VS Code at Rua Augusta 12\n1100-053 Lisboa");

  // A later start (or a hand edit followed by the page) reads the same.
  YourWords again;
  EXPECT_EQ(again.to_page(), words.to_page());

  // Emptied in the page: the files stay, empty, and nothing is replaced any more.
  words.save(Json::array(), Json::array());
  EXPECT_EQ(test::read_text(dir / "dictionary.txt"), "");
  EXPECT_EQ(test::read_text(dir / "replacements.json"), "[]\n");
  EXPECT_EQ(words.apply("vs code"), "vs code");
  // Rereads the emptied files, so the check below covers what is on disk and not just what save()
  // left in memory.
  words.reload();
  EXPECT_EQ(words.to_page(), (Json{{"terms", Json::array()}, {"replacements", Json::array()}}));
}

TEST_F(YourWordsFiles, NothingSavedCreatesNoFile) {
  YourWords words;
  // Blank terms are dropped before anything is written, so this counts as saving nothing. Files
  // that already exist are emptied instead, as the test above checks.
  words.save(Json{"", " "}, Json::array());
  EXPECT_FALSE(fs::exists(dir / "dictionary.txt"));
  EXPECT_FALSE(fs::exists(dir / "replacements.json"));
}

TEST_F(YourWordsFiles, UnusableValuesAreRefusedWithTheReasonAndNothingChanges) {
  YourWords words;
  words.save(Json{"VESK"}, pairs({{"VS code", "VS Code"}}));
  const std::string dictionary = test::read_text(dir / "dictionary.txt");
  const std::string replacements = test::read_text(dir / "replacements.json");
  struct Case {
    Json terms, replacements;
    const char* says;
  };
  // Each row spoils one argument and passes a valid empty list for the other. Were the valid half
  // written before the bad one is refused, it would empty its file, and the comparisons after the
  // loop would catch that. The last row shows that duplicates are judged as matching is, ignoring
  // letter case and the amount of spacing: "vs   CODE" equals "VS code".
  const Case cases[] = {
      {"VESK", Json::array(), "must be a list"},
      {Json{"VESK", 3}, Json::array(), "must be texts"},
      {Json::array(), Json{{{"heard", "x"}}}, "pair of texts"},
      {Json::array(), Json{"VS code"}, "pair of texts"},
      {Json::array(), pairs({{"  ", "VS Code"}}), "nothing to listen for"},
      {Json::array(), pairs({{"...", "VS Code"}}), "\"...\" has no letters or digits to listen for"},
      {Json::array(), pairs({{"um", " "}}), "Write what replaces \"um\""},
      {Json::array(), pairs({{"VS code", "VS Code"}, {"vs   CODE", "Visual Studio Code"}}), "\"vs   CODE\" is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    try {
      words.save(c.terms, c.replacements);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(test::read_text(dir / "dictionary.txt"), dictionary);
  EXPECT_EQ(test::read_text(dir / "replacements.json"), replacements);
  // The list in memory must survive the refusals as well as the files.
  EXPECT_EQ(words.apply("vs code"), "VS Code");
}

TEST_F(YourWordsFiles, ADamagedReplacementsFileIsKeptAsideAndTheUserTold) {
  // The first three are valid JSON of the wrong shape: an object instead of a list, an entry
  // without "written", and a number for "heard". They are treated just like text that does not
  // parse.
  for (const char* damaged : {"{\"VS code\": \"VS Code\"}", "[{\"heard\": \"VS code\"}]", "[{\"heard\": 1, \"written\": \"x\"}]",
                              "not json"}) {
    SCOPED_TRACE(damaged);
    // Without this, the copy kept in the previous round could satisfy the check on the .bad file.
    fs::remove(dir / "replacements.json.bad");
    test::write_text(dir / "replacements.json", damaged);
    YourWords words;
    EXPECT_TRUE(words.replacements().empty());
    EXPECT_FALSE(fs::exists(dir / "replacements.json"));
    EXPECT_EQ(test::read_text(dir / "replacements.json.bad"), damaged);
    const auto notice = take_damaged_file_notice();
    // Stops here when there is no notice, because the next line dereferences it.
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("VESK goes on without your replacements."), std::string::npos) << *notice;
  }
}

TEST_F(YourWordsFiles, ALinkedDictionaryHasItsTargetRewritten) {
  fs::create_directories(dir / "dotfiles");
  test::write_text(dir / "dotfiles" / "dictionary.txt", "VESK\n");
  fs::create_symlink(dir / "dotfiles" / "dictionary.txt", dir / "dictionary.txt");
  YourWords words;
  words.save(Json{"VESK", "Kubernetes"}, Json::array());
  // Renaming a new file over the link's path would leave a plain file here and the old text in the
  // target, so both the link and the target's content are checked.
  EXPECT_TRUE(fs::is_symlink(dir / "dictionary.txt"));
  EXPECT_EQ(test::read_text(dir / "dotfiles" / "dictionary.txt"), "VESK\nKubernetes\n");
}

TEST_F(YourWordsFiles, AFileThatCannotBeWrittenIsToldAndWhatIsOnDiskStaysInUse) {
  YourWords words;
  words.save(Json{"VESK"}, pairs({{"VS code", "VS Code"}}));
  // A folder where the dictionary file should be: no file can replace it.
  fs::remove(dir / "dictionary.txt");
  // The subfolder keeps the directory from being empty, so a plain remove cannot clear it out of
  // the way either.
  fs::create_directories(dir / "dictionary.txt" / "inside");
  try {
    words.save(Json{"Kubernetes"}, pairs({{"VS code", "VS Code"}}));
    ADD_FAILURE() << "saved";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Your words could not be saved"), std::string::npos) << e.what();
  }
  // Neither the earlier "VESK" nor the unsaved "Kubernetes" may remain: the terms in use follow
  // the disk, where there is no dictionary file to read now.
  EXPECT_EQ(words.prompt(), "");
  // Both saves passed the same pair, so this holds whether or not the failed call got as far as
  // writing the replacements.
  EXPECT_EQ(words.apply("vs code"), "VS Code");
}

}  // namespace
}  // namespace vesk
