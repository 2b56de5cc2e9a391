#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/logging.h"
#include "core/threads.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Sizes are chosen against a small limit so the edges are exact.
struct RollCase {
  const char* name;
  std::string existing;        // content of the log file before the record
  std::string backup;          // content of an existing backup ("" = none)
  std::string record;          // record without its line end
  bool rolls;
};

class RollOver : public ::testing::TestWithParam<RollCase> {};

TEST_P(RollOver, FollowsTheLimitRule) {
  const RollCase& c = GetParam();
  TempDir dir;
  const fs::path log = dir / "vesk.log";
  const fs::path backup = dir / "vesk.log.1";
  write_text(log, c.existing);
  if (!c.backup.empty()) write_text(backup, c.backup);
  RotatingLogFile file(log, 100);
  ASSERT_TRUE(file.open());
  file.write_record(c.record);
  if (c.rolls) {
    EXPECT_EQ(read_text(backup), c.existing);
    EXPECT_EQ(read_text(log), c.record + "\n");
  } else {
    EXPECT_EQ(read_text(log), c.existing + c.record + "\n");
    if (c.backup.empty()) {
      EXPECT_FALSE(fs::exists(backup));
    } else {
      EXPECT_EQ(read_text(backup), c.backup);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "vesk.log.1.1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollOver,
    ::testing::Values(
        // 60 bytes + 39 characters + line end = 100: reaching the limit rolls over first.
        RollCase{"exactly_at_limit", std::string(60, 'a'), "", std::string(39, 'b'), true},
        RollCase{"one_below_limit", std::string(60, 'a'), "", std::string(38, 'b'), false},
        RollCase{"backup_replaced", std::string(60, 'a'), "old backup", std::string(50, 'b'), true},
        RollCase{"empty_file_takes_a_long_record_whole", "", "", std::string(250, 'c'), false},
        // Characters count, not bytes: 30 two-byte characters are 30 towards the limit.
        RollCase{"counts_characters", std::string(60, 'a'), "",
                 [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xC3\xA9"; return s; }(),
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RollOver, RecordAfterAnOversizedRecordRollsOver) {
  TempDir dir;
  RotatingLogFile file(dir / "vesk.log", 100);
  ASSERT_TRUE(file.open());
  file.write_record(std::string(250, 'c'));
  file.write_record("next");
  EXPECT_EQ(read_text(dir / "vesk.log.1"), std::string(250, 'c') + "\n");
  EXPECT_EQ(read_text(dir / "vesk.log"), "next\n");
}

// The log holds what was dictated: files it creates are the user's alone, also after a
// roll-over; a file that was there keeps its mode.
TEST(RollOver, CreatedFilesAreReadableByTheUserOnly) {
  TempDir dir;
  auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  {
    RotatingLogFile file(dir / "vesk.log", 100);
    ASSERT_TRUE(file.open());
    file.write_record(std::string(80, 'a'));
    EXPECT_EQ(mode(dir / "vesk.log"), 0600u);
    file.write_record(std::string(80, 'b'));  // rolls over
    EXPECT_EQ(mode(dir / "vesk.log"), 0600u);
    EXPECT_EQ(mode(dir / "vesk.log.1"), 0600u);
  }
  write_text(dir / "old.log", "earlier run\n");
  ::chmod((dir / "old.log").c_str(), 0644);
  RotatingLogFile old(dir / "old.log", 1000);
  ASSERT_TRUE(old.open());
  old.write_record("this run");
  EXPECT_EQ(read_text(dir / "old.log"), "earlier run\nthis run\n");
  EXPECT_EQ(mode(dir / "old.log"), 0644u);
}

TEST(RollOver, FailedRollOverLosesTheRecordAndLoggingGoesOn) {
  TempDir dir;
  // A folder in the backup's place cannot be removed: the roll-over fails, the record is
  // lost with a note on standard error, and the writer keeps working.
  fs::create_directory(dir / "vesk.log.1");
  write_text(dir / "vesk.log.1" / "keep", "x");
  RotatingLogFile file(dir / "vesk.log", 100);
  ASSERT_TRUE(file.open());
  file.write_record(std::string(95, 'a'));
  testing::internal::CaptureStderr();
  file.write_record("second");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Record lost: second"), std::string::npos) << err;
  EXPECT_EQ(read_text(dir / "vesk.log"), std::string(95, 'a') + "\n");
  // Once the obstacle is gone the next record rolls over normally.
  fs::remove_all(dir / "vesk.log.1");
  file.write_record("third");
  EXPECT_EQ(read_text(dir / "vesk.log.1"), std::string(95, 'a') + "\n");
  EXPECT_EQ(read_text(dir / "vesk.log"), "third\n");
}

class LogRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    file = std::make_unique<RotatingLogFile>(dir / "vesk.log");
    ASSERT_TRUE(file->open());
    set_log_file(file.get());
  }
  void TearDown() override { set_log_file(nullptr); }
  std::string log() const { return read_text(dir / "vesk.log"); }
  TempDir dir;
  std::unique_ptr<RotatingLogFile> file;
};

TEST_F(LogRecords, RecordFormatAndThreshold) {
  log_api().info("Model %s loaded", "small");
  log_api().info("Transcription complete (%d chars)", 42);
  log_vesk().warning("100%% sure, %s", "\xC3\xBC");
  log_message(LogLevel::Debug, "vesk", "dropped below the threshold");
  const std::string text = log();
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} INFO vesk\.api: Model small loaded
\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} INFO vesk\.api: Transcription complete \(42 chars\)
\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} WARNING vesk: 100% sure, ü
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogRecords, DebugThresholdWritesDebugRecords) {
  set_log_threshold(LogLevel::Debug);
  log_api().debug("Pass of %d frames", 1500);
  set_log_threshold(LogLevel::Warning);
  log_api().info("dropped below the threshold");
  log_api().warning("kept");
  set_log_threshold(LogLevel::Info);
  const std::string text = log();
  EXPECT_NE(text.find("DEBUG vesk.api: Pass of 1500 frames"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_NE(text.find("WARNING vesk.api: kept"), std::string::npos) << text;
}

TEST(LogLevelNames, ParsedInAnyCase) {
  const std::pair<const char*, std::optional<LogLevel>> cases[] = {
      {"debug", LogLevel::Debug}, {"DEBUG", LogLevel::Debug}, {"Info", LogLevel::Info},
      {"warn", LogLevel::Warning}, {"warning", LogLevel::Warning}, {"error", LogLevel::Error},
      {"", std::nullopt},          {"verbose", std::nullopt}, {"debug ", std::nullopt}};
  for (const auto& [name, level] : cases) EXPECT_EQ(parse_log_level(name), level) << name;
}

TEST_F(LogRecords, ThreadFailureIsLoggedAndTheProcessGoesOn) {
  start_thread("loader", [] { throw std::runtime_error("model.bin is truncated \xC3\xBC"); });
  start_thread("quiet", [] { throw ThreadExit{}; });
  for (int i = 0; i < 200 && log().find("truncated") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string text = log();
  EXPECT_NE(text.find("CRITICAL vesk: Unhandled exception in thread loader ("), std::string::npos) << text;
  EXPECT_NE(text.find("std::runtime_error: model.bin is truncated \xC3\xBC"), std::string::npos) << text;
  EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
  // One record (two lines: message and failure).
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// A failure that leaves a function that may not throw: nothing can catch it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
void fail_outside_any_handler() noexcept { throw std::runtime_error("escaped main"); }
#pragma GCC diagnostic pop

TEST(CrashHook, MainThreadFailureIsLoggedAndEndsTheProcessWithFailure) {
  TempDir dir;
  // The forked child shares the folder name of this test.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        test::use_app_dir(dir.path());
        setup_logging();
        log_vesk().info("Starting");
        fail_outside_any_handler();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string text = read_text(dir / "vesk.log");
  EXPECT_NE(text.find("CRITICAL vesk: Unhandled exception\n"), std::string::npos) << text;
  EXPECT_NE(text.find("escaped main"), std::string::npos) << text;
}

}  // namespace
}  // namespace vesk
