#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/api.h"
#include "core/notices.h"
#include "dictation/history.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::LogCapture;
using test::read_text;
using test::TempDir;
using test::write_text;

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override { test::use_app_dir(dir.path()); }
  fs::path file() const { return dir / "history.json"; }
  TempDir dir;
};

TEST_F(HistoryFile, FirstEntryWritesTheExactOneLineFormat) {
  Api api;
  api._append_history("hello w\xC3\xB6rld \xF0\x9F\x98\x80", "Hello w\xC3\xB6rld!", std::string("Grammar Fix"));
  const std::string text = read_text(file());
  const std::regex format(
      R"(\[\{"timestamp": "\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?", "raw": "hello wörld 😀", )"
      R"("processed": "Hello wörld!", "instruction_name": "Grammar Fix"\}\])");
  EXPECT_TRUE(std::regex_match(text, format)) << text;
  api._append_history("a \"quoted\"\nline", "a \"quoted\"\nline", std::nullopt);
  const Json entries = api.get_history();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["raw"], "a \"quoted\"\nline");
  EXPECT_TRUE(entries[0]["instruction_name"].is_null());
  EXPECT_EQ(entries[1]["processed"], "Hello w\xC3\xB6rld!");
}

TEST_F(HistoryFile, KeepsTheNewestFifty) {
  Json entries = Json::array();
  for (int i = 0; i < 50; ++i) {
    entries.push_back(Json{{"timestamp", "2026-01-01T00:00:00"}, {"raw", "old " + std::to_string(i)},
                           {"processed", "old"}, {"instruction_name", nullptr}});
  }
  write_text(file(), History::format(entries));
  Api api;
  api._append_history("new", "new", std::nullopt);
  const Json after = api.get_history();
  ASSERT_EQ(after.size(), 50u);
  EXPECT_EQ(after[0]["raw"], "new");
  EXPECT_EQ(after[1]["raw"], "old 0");
  EXPECT_EQ(after[49]["raw"], "old 48");
}

// A damaged file is kept aside (never over an earlier copy), logged and announced, and the
// history goes on in a new file: neither the old entries nor the new one are lost.
TEST_F(HistoryFile, DamagedOrForeignFilesAreKeptAsideAndANewHistoryStarts) {
  LogCapture log(dir / "test.log");
  (void)take_damaged_file_notice();
  struct Case {
    const char* name;
    std::string content;
    bool found_by_read;  // else by the next dictation
  };
  const std::vector<Case> cases = {
      {"malformed", "[{\"raw\": ", true},
      {"cut_in_half", History::format(Json::array({Json{{"raw", "a"}}, Json{{"raw", "b"}}})).substr(0, 20), false},
      {"object_not_array", "{\"raw\": \"x\"}", true},
      {"invalid_utf8", "[\"\xff\"]", false},
      {"nested_100000_deep", std::string(100000, '['), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path kept = dir / (i == 0 ? std::string("history.json.bad") : "history.json.bad." + std::to_string(i));
    write_text(file(), c.content);
    Api api;
    if (c.found_by_read) {
      EXPECT_EQ(api.get_history(), Json::array());
    }
    api._append_history("fresh", "fresh", std::nullopt);
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(read_text(kept), c.content);
    const Json entries = api.get_history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["raw"], "fresh");
    const auto notice = take_damaged_file_notice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find(kept.filename().string()), std::string::npos) << *notice;
    EXPECT_FALSE(take_damaged_file_notice());
    EXPECT_NE(log.text().find("kept as " + kept.string()), std::string::npos) << log.text();
    EXPECT_EQ(api.clear_history(), (Json{{"ok", true}}));
  }
  EXPECT_EQ(read_text(dir / "history.json.bad"), cases[0].content);
}

// Something that cannot be read as the history is left alone, and the entry that could not be
// saved says why (the dictation tells the user).
TEST_F(HistoryFile, UnreadableFileIsLeftAloneAndTheEntrySaysWhy) {
  fs::create_directory(file());  // cannot be read as a file, but is not damaged content
  Api api;
  (void)take_damaged_file_notice();
  EXPECT_EQ(api.get_history(), Json::array());
  try {
    api._append_history("lost", "lost", std::nullopt);
    ADD_FAILURE() << "the entry was not saved, and nobody was told";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), file().string() + " is not a file");
  }
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(dir / "history.json.bad"));
  // Not damaged, and not moved: the notice says what stands there.
  const auto notice = take_damaged_file_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find(file().string() + " is not a regular file but a folder"), std::string::npos) << *notice;
}

// The history holds the user's words: readable by the user only, also when an earlier
// version of the file was not.
TEST_F(HistoryFile, FileIsReadableByTheUserOnly) {
  auto mode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  Api api;
  api._append_history("first", "first", std::nullopt);
  EXPECT_EQ(mode(), 0600u);
  ::chmod(file().c_str(), 0644);
  api._append_history("second", "second", std::nullopt);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(api.get_history().size(), 2u);
}

// The data folder removed while the program runs: the entry is still kept, in a folder made
// again for the user only.
TEST_F(HistoryFile, AnEntryIsKeptWhenTheDataFolderWasRemoved) {
  Api api;
  fs::remove_all(dir.path());
  api._append_history("still here", "Still here.", std::nullopt);
  const Json entries = api.get_history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["processed"], "Still here.");
  struct stat st{};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HistoryFile, ClearWithoutAFileSucceeds) {
  Api api;
  EXPECT_EQ(api.clear_history(), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(api.get_history(), Json::array());
}

TEST_F(HistoryFile, ConcurrentAppendsReadsAndClearsNeverCorruptTheFile) {
  Api api;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) api._append_history("t" + std::to_string(t), "p", std::nullopt);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) api.clear_history();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      if (!api.get_history().is_array()) ++bad;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  // A clear may have come last and left no file: one more entry, and the file must be whole.
  api._append_history("last", "p", std::nullopt);
  const Json final_entries = Json::parse(read_text(file()));
  ASSERT_TRUE(final_entries.is_array());
  EXPECT_GE(final_entries.size(), 1u);
  EXPECT_LE(final_entries.size(), 50u);
  EXPECT_EQ(final_entries[0]["raw"], "last");
}

TEST(HistoryTimestamp, HasMicrosecondsOrNoFraction) {
  const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  for (int i = 0; i < 20; ++i) {
    const std::string t = History::timestamp_now();
    EXPECT_TRUE(std::regex_match(t, iso)) << t;
    EXPECT_EQ(t.find(".000000"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk
