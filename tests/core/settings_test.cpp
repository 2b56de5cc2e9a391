/*
 * Checks the JSON settings file and the dictionary list, mostly against real files in a temporary
 * folder. The usual path is text on disk, load_config() to a map, a Settings object built on that
 * map, a set() that rewrites the file, then a look at the raw bytes or a second load. The fixture
 * points the program at the temporary folder before a test body runs, since load_config() takes no
 * path. Notices outlive a test until take_damaged_file_notice() takes them, so the tests that
 * check notices empty them first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/notices.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::LogCapture;
using test::read_text;
using test::TempDir;
using test::write_text;

struct FormatCase {
  const char* name;
  Json map;
  std::string expected;
};

class ConfigFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ConfigFormat, WritesTheExactBytes) {
  // The comparison is byte for byte, so indentation, key order, the form of the escapes and the
  // missing line end after the last brace are all part of the format.
  EXPECT_EQ(format_config(GetParam().map), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFormat,
    ::testing::Values(
        FormatCase{"empty_map", Json::object(), "{}"},
        FormatCase{"umlaut", Json{{"name", "Gr\xC3\xBC\xC3\x9F"}},
                   "{\n  \"name\": \"Gr\\u00fc\\u00df\"\n}"},
        FormatCase{"emoji_surrogate_pair", Json{{"e", "\xF0\x9F\x98\x80"}},
                   "{\n  \"e\": \"\\ud83d\\ude00\"\n}"},
        FormatCase{"short_escapes", Json{{"s", "\"\\\b\f\n\r\t"}},
                   "{\n  \"s\": \"\\\"\\\\\\b\\f\\n\\r\\t\"\n}"},
        FormatCase{"control_and_delete", Json{{"c", std::string("\x01") + "\x7f"}},
                   "{\n  \"c\": \"\\u0001\\u007f\"\n}"},
        FormatCase{"scalars_and_empty_containers",
                   Json{{"device_id", -1}, {"on", true}, {"off", false}, {"none", nullptr},
                        {"l", Json::array()}, {"o", Json::object()}},
                   "{\n  \"device_id\": -1,\n  \"on\": true,\n  \"off\": false,\n"
                   "  \"none\": null,\n  \"l\": [],\n  \"o\": {}\n}"},
        FormatCase{"nested_list_of_records",
                   Json{{"llm_instructions_list",
                         Json::array({Json{{"id", "a"}, {"name", "N"}, {"text", ""}}})}},
                   "{\n  \"llm_instructions_list\": [\n    {\n      \"id\": \"a\",\n"
                   "      \"name\": \"N\",\n      \"text\": \"\"\n    }\n  ]\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives a test its own folder as the program's folder, so config() here names the file that
// load_config() reads and Settings writes.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { test::use_app_dir(dir.path()); }
  fs::path config() const { return dir / "config.json"; }
  TempDir dir;
};

TEST_F(SettingsFile, RoundTripKeepsValuesAndKeyOrder) {
  // The input is compact, with an unknown key and keys out of alphabetical order, so a rewrite
  // that sorted keys or dropped what it doesn't know would show.
  write_text(config(), "{\"zeta\": 1, \"unknown_key\": {\"x\": [1, 2]}, \"alpha\": \"\\u00fc\"}");
  Settings s(load_config());
  s.set("model", "tiny");
  s.set("zeta", 2);  // an existing key keeps its place
  const std::string text = read_text(config());
  // One change rewrites the whole file in the indented format: "zeta" goes from 1 to 2 in first
  // place, the nested unknown key survives, and the new "model" comes last.
  EXPECT_EQ(text,
            "{\n  \"zeta\": 2,\n  \"unknown_key\": {\n    \"x\": [\n      1,\n      2\n    ]\n  },\n"
            "  \"alpha\": \"\\u00fc\",\n  \"model\": \"tiny\"\n}");
  EXPECT_EQ(load_config(), s.snapshot());
  // The escape exists only on disk; in memory the value is plain UTF-8.
  EXPECT_EQ(load_config()["alpha"], "\xC3\xBC");

  // Removed and added again: the key goes last.
  s.erase("zeta");
  s.set("zeta", 3);
  std::vector<std::string> keys;
  Json reread = load_config();
  for (auto it = reread.begin(); it != reread.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"unknown_key", "alpha", "model", "zeta"}));
}

TEST_F(SettingsFile, DamagedOrForeignContentReadsAsEmptyMap) {
  struct Case {
    const char* name;
    std::string content;
  };
  for (const Case& c : {Case{"missing", ""}, Case{"not_json", "model: tiny"},
                        Case{"json_array", "[1, 2]"}, Case{"json_string", "\"x\""},
                        Case{"truncated", "{\"model\": \"ti"}, Case{"invalid_utf8", "{\"a\": \"\xff\"}"}}) {
    SCOPED_TRACE(c.name);
    // A damaged file has already been moved away by the load before, so there may be nothing to
    // remove; fs::remove() then returns false and doesn't throw.
    fs::remove(config());
    // The name, not the empty content, marks the case without a file. It is made a std::string
    // because comparing two const char* would compare addresses.
    if (std::string(c.name) != "missing") write_text(config(), c.content);
    EXPECT_EQ(load_config(), Json::object());
  }
  // A folder where the file should be cannot be read either.
  fs::remove(config());
  fs::create_directory(config());
  EXPECT_EQ(load_config(), Json::object());
}

TEST_F(SettingsFile, FirstChangeReplacesADamagedFileWithAnObject) {
  write_text(config(), "[\"not\", \"an object\"]");
  Settings s(load_config());
  s.set("language", "de");
  EXPECT_EQ(read_text(config()), "{\n  \"language\": \"de\"\n}");
  // The content is valid JSON but no object, and still counts as damaged: its text moves to the
  // .bad file, and the new file starts from an empty map.
  EXPECT_EQ(read_text(dir / "config.json.bad"), "[\"not\", \"an object\"]");
}

// A damaged settings file is kept aside before anything can replace it, under a name that no
// later damage overwrites, and is logged and announced once.
TEST_F(SettingsFile, DamagedFileIsKeptAsideLoggedAndAnnouncedOnce) {
  LogCapture log(dir / "test.log");
  (void)take_damaged_file_notice();  // nothing left over from elsewhere in this process
  struct Case {
    const char* name;
    std::string content;
    const char* reason;  // in the log record
  };
  // The order matters, as the position gives the name of the kept copy. The 100000 open brackets
  // are never closed, yet the reason expected is the depth and not the syntax. The 5000 brackets
  // inside an object are closed properly, so depth alone makes that file unacceptable.
  const std::vector<Case> cases = {
      {"not_json", "model: tiny", "malformed JSON"},
      {"cut_in_half", "{\n  \"llm_instructions_list\": [\n    {\n      \"id\": \"a\",\n      \"na",
       "malformed JSON"},
      {"json_array", "[1, 2]", "not a JSON object"},
      {"invalid_utf8", "{\"a\": \"\xff\"}", "malformed JSON"},
      {"nested_100000_deep", std::string(100000, '['), "nested deeper than"},
      {"deep_inside_an_object", "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
       "nested deeper than"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    write_text(config(), c.content);
    EXPECT_EQ(load_config(), Json::object());
    // The first copy has no number and later ones count up: case 0 is kept as config.json.bad,
    // case 1 as config.json.bad.1, case 5 as config.json.bad.5.
    const fs::path kept = dir / (i == 0 ? std::string("config.json.bad") : "config.json.bad." + std::to_string(i));
    // The file is moved, not copied, so the next case writes to a free path.
    EXPECT_FALSE(fs::exists(config()));
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(read_text(kept), c.content);
    const auto notice = take_damaged_file_notice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find(kept.filename().string()), std::string::npos) << *notice;
    EXPECT_NE(notice->find("default settings"), std::string::npos) << *notice;
    EXPECT_FALSE(take_damaged_file_notice());  // shown once
    // The log gathers the records of the cases so far; the kept path, different for each case,
    // ties a record to this one.
    const std::string text = log.text();
    EXPECT_NE(text.find("WARNING vesk: " + config().string() + " is damaged ("), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find("kept as " + kept.string()), std::string::npos) << text;
  }
  // Every earlier copy is still there, untouched; a later change writes a fresh file.
  EXPECT_EQ(read_text(dir / "config.json.bad"), cases[0].content);
  Settings s(load_config());
  s.set("language", "de");
  EXPECT_EQ(read_text(config()), "{\n  \"language\": \"de\"\n}");
  EXPECT_EQ(read_text(dir / "config.json.bad"), cases[0].content);
}

TEST_F(SettingsFile, SoundOrMissingFilesAreNeitherMovedNorAnnounced) {
  (void)take_damaged_file_notice();
  EXPECT_EQ(load_config(), Json::object());  // no file
  write_text(config(), "{\"language\": \"de\"}");
  EXPECT_EQ(load_config(), (Json{{"language", "de"}}));
  fs::remove(config());
  // One check covers both loads above, since a notice from either would still be waiting here.
  EXPECT_FALSE(take_damaged_file_notice());
  // Not a file: unreadable, not damaged. Left where it is, and the user is told.
  fs::create_directory(config());
  EXPECT_EQ(load_config(), Json::object());
  EXPECT_TRUE(fs::is_directory(config()));
  const auto notice = take_damaged_file_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("is not a regular file but a folder"), std::string::npos) << *notice;
  // A folder must not go the way of a damaged file: no copy under the .bad name appears.
  EXPECT_FALSE(fs::exists(dir / "config.json.bad"));
}

TEST_F(SettingsFile, ReadOnlyFileKeepsChangesInMemoryOnly) {
  write_text(config(), "{\n  \"language\": \"en\"\n}");
  ::chmod(config().c_str(), 0444);
  Settings s(load_config());
  s.set("language", "fr");
  EXPECT_EQ(s.get("language"), "fr");
  // Renaming a new file over an old one needs write permission on the folder only, so a save that
  // did just that would pass over the 0444 mode. The old text has to stay all the same.
  EXPECT_EQ(read_text(config()), "{\n  \"language\": \"en\"\n}");
  // After a restart the last successful rewrite is back.
  EXPECT_EQ(Settings(load_config()).get("language"), "en");
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++files;
  // The one entry is config.json itself; this test puts no log into the folder.
  EXPECT_EQ(files, 1);
}

// A settings file kept elsewhere and linked in (dotfiles): a change is written to the link's
// target, in the target's folder, and the link stays.
TEST_F(SettingsFile, ALinkedFileIsWrittenThroughTheLink) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // makes the link, returns the file behind it
  };
  const Case cases[] = {
      {"absolute link",
       [&] {
         fs::create_directories(dir / "dotfiles");
         test::write_text(dir / "dotfiles" / "vesk.json", "{\n  \"language\": \"en\"\n}");
         fs::create_symlink(dir / "dotfiles" / "vesk.json", config());
         return dir / "dotfiles" / "vesk.json";
       }},
      {"relative link to a link",
       [&] {
         fs::create_directories(dir / "a" / "b");
         test::write_text(dir / "a" / "b" / "real.json", "{\n  \"language\": \"en\"\n}");
         // A relative link counts from the folder that holds it: config.json leads to
         // a/middle.json, and "b/real.json" from there means a/b/real.json. Resolving it from the
         // top folder would give b/real.json, which doesn't exist.
         fs::create_symlink("b/real.json", dir / "a" / "middle.json");
         fs::create_symlink("a/middle.json", config());
         return dir / "a" / "b" / "real.json";
       }},
      {"dangling link", [&] {
         // The target's folder exists but the file doesn't, so the load finds no settings and the
         // first change has to create the file behind the link.
         fs::create_directories(dir / "later");
         fs::create_symlink(dir / "later" / "new.json", config());
         return dir / "later" / "new.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link must be in place before the load, and the target's path is taken now for the checks
    // after the change.
    const fs::path target = c.make();
    Settings s(load_config());
    s.set("language", "de");
    EXPECT_TRUE(fs::is_symlink(config()));
    // A fresh load follows the link too, so reading and writing agree on the file.
    EXPECT_EQ(Settings(load_config()).get("language"), "de");
    EXPECT_EQ(read_text(target), "{\n  \"language\": \"de\"\n}");
    // No temporary file is left beside the link or the target.
    for (const auto& folder : {dir.path(), target.parent_path()}) {
      for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
      }
    }
    // Removes the link, not its target. The next case makes its own link at this path, and
    // create_symlink() fails if something is there.
    fs::remove(config());
  }
}

// A change that cannot be written is not lost silently: the log says why every time, the user
// is told once (until a rewrite works again).
TEST_F(SettingsFile, AFailedWriteIsLoggedAndToldOnce) {
  LogCapture log(dir / "test.log");
  (void)take_damaged_file_notice();
  test::write_text(config(), "{\n  \"language\": \"en\"\n}");
  ::chmod(config().c_str(), 0444);
  Settings s(load_config());
  s.set("language", "fr");
  // A second failure with the same cause: it adds a log record but no second notice.
  s.set("language", "it");
  const auto notice = take_damaged_file_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("Your settings could not be saved (cannot write " + config().string() + ": Permission denied)"),
            std::string::npos)
      << *notice;
  EXPECT_FALSE(take_damaged_file_notice());  // told once for the two changes
  const std::string text = log.text();
  size_t errors = 0;
  // Counts the matches by searching again from one character past the last hit; two failed changes
  // must give two records.
  for (size_t at = text.find("ERROR vesk: Settings not saved: "); at != std::string::npos;
       at = text.find("ERROR vesk: Settings not saved: ", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 2u) << text;
  // Writable again: the next change saves everything held in memory, and a later failure is
  // told again.
  ::chmod(config().c_str(), 0644);
  s.set("model", "tiny");
  // "it" was set while the file was read-only. It reaches the disk with the change to "model",
  // because a save writes the whole map and not just the changed key.
  EXPECT_EQ(Settings(load_config()).get("language"), "it");
  EXPECT_NE(log.text().find("Settings saved again"), std::string::npos);
  ::chmod(config().c_str(), 0444);
  s.set("model", "base");
  // The successful save in between ends the silence, so this failure raises a notice again.
  EXPECT_TRUE(take_damaged_file_notice());
}

// A damaged settings file that cannot be moved aside is never written over: it may hold the
// user's instructions, still to be mended by hand.
TEST_F(SettingsFile, ADamagedFileThatCannotBeMovedAsideIsNotOverwritten) {
  (void)take_damaged_file_notice();
  test::write_text(config(), "{\"llm_instructions_list\": [{\"id\": \"mine\", \"te");
  test::write_text(dir / "config.json.bad", "x");
  // With config.json.bad this takes 1000 names, up to config.json.bad.999, which leaves the load
  // no name to move the damaged file to.
  for (int i = 1; i < 1000; ++i) test::write_text(dir / ("config.json.bad." + std::to_string(i)), "x");
  Settings s(load_config());
  const auto notice = take_damaged_file_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("changes are not saved until the file is moved or removed"), std::string::npos) << *notice;
  s.set("language", "de");
  // The cut-off text is unchanged to the byte, while the new value below is held in memory only.
  EXPECT_EQ(read_text(config()), "{\"llm_instructions_list\": [{\"id\": \"mine\", \"te");
  EXPECT_EQ(s.get("language"), "de");
}

// Eight threads change one Settings object, 40 times each, while a reader parses the file over and
// over. A file written in place could be caught half written.
TEST_F(SettingsFile, ConcurrentChangesNeverLeaveAnUnparsableFile) {
  Settings s(load_config());
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      // There is no file until the first change is saved, and that is no bad read.
      if (!fs::exists(config())) continue;
      // Reads the raw text and not through load_config(), which would move a broken file aside and
      // return an empty map, hiding the fault. With exceptions off, a parse error gives a
      // discarded value; an exception leaving this thread would end the process.
      Json j = Json::parse(read_text(config()), nullptr, false);
      if (j.is_discarded() || !j.is_object()) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) s.set("k" + std::to_string(t), i);
    });
  }
  // The writers are joined before the reader is told to stop, so it keeps reading until the last
  // change is made.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  Json final_map = load_config();
  // Each thread has a key of its own and counts from 0 to 39, so the last value is certain however
  // the threads interleave. A lost change would leave a smaller number or no key.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(final_map["k" + std::to_string(t)], 39);
}

TEST_F(SettingsFile, DictionaryTermsAreTrimmedAndJoined) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* prompt;
  };
  // Terms keep the order of their lines and blank lines vanish: "  Kubernetes ", an empty line,
  // "\tVESK\t\r" and "PyTorch  " become "Kubernetes, VESK, PyTorch". The carriage return of a CRLF
  // line end is trimmed with the tab, and one on its own ends a line too.
  for (const Case& c : {Case{"missing", nullptr, ""},
                        Case{"blank_lines_only", "\n  \n\t\n", ""},
                        Case{"trim_and_order", "  Kubernetes \n\n\tVESK\t\r\nPyTorch  ", "Kubernetes, VESK, PyTorch"},
                        Case{"old_mac_line_ends", "one\rtwo\r", "one, two"},
                        Case{"utf8_terms", "M\xC3\xBCller\n\xE6\x9D\xB1\xE4\xBA\xAC\n", "M\xC3\xBCller, \xE6\x9D\xB1\xE4\xBA\xAC"}}) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so that a null content really means no dictionary.
    fs::remove(dir / "dictionary.txt");
    if (c.content) write_text(dir / "dictionary.txt", c.content);
    EXPECT_EQ(load_dictionary(), c.prompt);
  }
}

}  // namespace
}  // namespace vesk
