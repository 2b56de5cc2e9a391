// The rotating log and the thread hooks under Wine: CR LF line ends, the roll-over to one
// backup that replaces the earlier one, and records of failures on other threads.
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/logging.h"
#include "core/threads.h"
#include "harness.h"

namespace fs = std::filesystem;
using win32_test::bytes_of;
using win32_test::read_bytes;
using win32_test::TempFolder;
using win32_test::write_bytes;

namespace {

// Every line feed of `text` follows a carriage return, and no carriage return stands alone.
bool crlf_only(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
  }
  return true;
}

// Sends the process's records to a log file for as long as it lives.
struct Capture {
  vesk::RotatingLogFile file;
  explicit Capture(const fs::path& path) : file(path) {
    file.open();
    vesk::set_log_file(&file);
  }
  ~Capture() { vesk::set_log_file(nullptr); }
};

}  // namespace

WIN32_TEST(log_rolls_over_at_its_limit_into_one_backup) {
  const std::string two_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string existing;  // the log's content before the record
    std::string backup;    // an earlier backup's content ("": none)
    std::string record;    // without its line end, which is two characters here
    bool rolls;
  };
  const Case cases[] = {
      // 60 bytes + 38 characters + CR LF = 100: reaching the limit rolls over first.
      {"exactly_at_limit", 100, std::string(60, 'a'), "", std::string(38, 'b'), true},
      {"one_below_limit", 100, std::string(60, 'a'), "", std::string(37, 'b'), false},
      // Windows renames onto no existing file: the earlier backup is replaced.
      {"earlier_backup_replaced", 100, std::string(60, 'a'), "old backup", std::string(50, 'b'), true},
      {"empty_file_takes_a_long_record_whole", 100, "", "", std::string(250, 'c'), false},
      {"counts_characters", 100, std::string(60, 'a'), "", two_byte_chars, false},
      // The program's own limit, 512000.
      {"default_limit_reached", vesk::RotatingLogFile::kDefaultLimit, std::string(511960, 'a'), "old",
       std::string(38, 'b'), true},
      {"default_limit_not_reached", vesk::RotatingLogFile::kDefaultLimit, std::string(511960, 'a'), "",
       std::string(37, 'b'), false},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    const fs::path log = dir / L"vesk.log", backup = dir / L"vesk.log.1";
    REQUIRE(write_bytes(log, c.existing));
    if (!c.backup.empty()) REQUIRE(write_bytes(backup, c.backup));
    {
      vesk::RotatingLogFile file(log, c.limit);
      std::string error;
      REQUIRE_MSG(file.open(&error), c.name << ": " << error);
      file.write_record(c.record);
    }
    if (c.rolls) {
      CHECK_MSG(bytes_of(backup) == c.existing, c.name);
      CHECK_MSG(bytes_of(log) == c.record + "\r\n", c.name << ": " << bytes_of(log).size() << " bytes");
    } else {
      CHECK_MSG(bytes_of(log) == c.existing + c.record + "\r\n", c.name);
      CHECK_MSG(bytes_of(backup) == (c.backup.empty() ? "<none>" : c.backup), c.name);
    }
    CHECK_MSG(!fs::exists(dir / L"vesk.log.1.1"), c.name);
  }
}

WIN32_TEST(log_keeps_rolling_over_while_it_grows) {
  TempFolder dir;
  const fs::path log = dir / L"vesk.log", backup = dir / L"vesk.log.1";
  vesk::RotatingLogFile file(log, 1000);
  REQUIRE(file.open());
  // 48 records of 98 characters and CR LF: 9 fill a file to 900, the 10th would reach the
  // limit and starts the next. The last file holds records 45 to 47, its backup 36 to 44.
  for (int i = 0; i < 48; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%02d", i);
    file.write_record(std::string(number) + std::string(96, 'x'));
  }
  const std::string now = bytes_of(log), kept = bytes_of(backup);
  CHECK_MSG(now.size() == 3 * 100 && now.substr(0, 2) == "45", now.size() << " bytes from " << now.substr(0, 2));
  CHECK_MSG(kept.size() == 9 * 100 && kept.substr(0, 2) == "36", kept.size() << " bytes from " << kept.substr(0, 2));
  CHECK(crlf_only(now) && crlf_only(kept));
  CHECK(!fs::exists(dir / L"vesk.log.2"));
}

// A viewer that holds the log without sharing deletion stops the roll-over: the record is
// lost, the log stays as it was, and the roll-over happens once the viewer lets go.
WIN32_TEST(log_roll_over_waits_for_a_viewer_that_holds_the_file) {
  TempFolder dir;
  const fs::path log = dir / L"vesk.log", backup = dir / L"vesk.log.1";
  vesk::RotatingLogFile file(log, 100);
  REQUIRE(file.open());
  file.write_record(std::string(93, 'a'));
  HANDLE viewer = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(viewer != INVALID_HANDLE_VALUE);
  file.write_record("lost");
  CloseHandle(viewer);
  CHECK_MSG(bytes_of(log) == std::string(93, 'a') + "\r\n", bytes_of(log));
  CHECK(!fs::exists(backup));
  file.write_record("next");
  CHECK(bytes_of(backup) == std::string(93, 'a') + "\r\n");
  CHECK_MSG(bytes_of(log) == "next\r\n", bytes_of(log));
}

WIN32_TEST(log_records_end_in_crlf_also_between_a_message_and_its_failure) {
  TempFolder dir;
  const fs::path log = dir / L"vesk.log";
  {
    Capture capture(log);
    vesk::log_vesk().info("Settings saved to %s", "C:\\VESK\\config.json");
    vesk::log_api().warning("%d of %s", 3, "4");
    vesk::log_vesk().critical(std::make_exception_ptr(std::runtime_error("disk full")), "Unhandled exception");
  }
  const std::string text = bytes_of(log);
  const std::regex want(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d INFO vesk: Settings saved to C:\\\\VESK\\\\config\\.json\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d WARNING vesk\\.api: 3 of 4\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d CRITICAL vesk: Unhandled exception\r\n"
      "Failure \\(most recent\\): std::runtime_error: disk full\r\n");
  CHECK_MSG(std::regex_match(text, want), text);
}

// A background thread carries its name, and a failure that escapes it is logged with that
// name and ends the thread alone.
WIN32_TEST(threads_are_named_and_their_failures_logged) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  REQUIRE_MSG(get_description, "this system names no threads");
  TempFolder dir;
  const fs::path log = dir / L"vesk.log";
  std::wstring seen;
  {
    Capture capture(log);
    std::thread t = vesk::start_joinable_thread("dictation \xC3\xA9", [&] {
      PWSTR name = nullptr;
      if (SUCCEEDED(get_description(GetCurrentThread(), &name)) && name) {
        seen = name;
        LocalFree(name);
      }
      throw std::runtime_error("no device");
    });
    t.join();
    std::thread quiet = vesk::start_joinable_thread("quiet", [] { throw vesk::ThreadExit{}; });
    quiet.join();
  }
  CHECK_MSG(seen == L"dictation \u00e9", "the thread is named \"" << std::string(seen.begin(), seen.end()) << "\"");
  const std::string text = bytes_of(log);
  const std::regex want(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d CRITICAL vesk: Unhandled exception in thread dictation \xC3\xA9 "
      "\\([0-9]+\\)\r\nFailure \\(most recent\\): std::runtime_error: no device\r\n");
  CHECK_MSG(std::regex_match(text, want), text);
}
