// The settings file under Wine: written with CR LF between lines, read back, and a damaged
// one kept aside (or, when another program holds it, never written over).
#include <string>

#include "core/config.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/notices.h"
#include "core/paths.h"
#include "harness.h"

namespace fs = std::filesystem;
using vesk::Json;
using win32_test::bytes_of;
using win32_test::read_bytes;
using win32_test::TempFolder;
using win32_test::write_bytes;

namespace {

// The process's settings file is `dir`\config.json, and its records go to `dir`\vesk.log.
struct DataFolder {
  TempFolder dir;
  vesk::RotatingLogFile log{dir / L"vesk.log"};
  DataFolder() {
    vesk::set_app_paths(vesk::AppPaths::in(dir.path(), dir / L"ui"));
    log.open();
    vesk::set_log_file(&log);
    (void)vesk::take_damaged_file_notice();  // nothing left from other cases
  }
  ~DataFolder() { vesk::set_log_file(nullptr); }
  fs::path config() const { return dir / L"config.json"; }
};

}  // namespace

WIN32_TEST(settings_are_written_with_crlf_between_lines_and_read_back) {
  DataFolder data;
  vesk::Settings s(vesk::load_config());
  s.set("model", "tiny");
  s.set("words", Json::array({"VS Code", "Gr\xC3\xBC\xC3\x9F", "two\r\nlines"}));
  s.set("window", Json{{"x", -10}, {"on", true}, {"empty", Json::object()}, {"none", Json::array()}});
  s.set("model", "base");  // an existing key keeps its place
  const std::string want =
      "{\r\n"
      "  \"model\": \"base\",\r\n"
      "  \"words\": [\r\n"
      "    \"VS Code\",\r\n"
      "    \"Gr\\u00fc\\u00df\",\r\n"
      "    \"two\\r\\nlines\"\r\n"
      "  ],\r\n"
      "  \"window\": {\r\n"
      "    \"x\": -10,\r\n"
      "    \"on\": true,\r\n"
      "    \"empty\": {},\r\n"
      "    \"none\": []\r\n"
      "  }\r\n"
      "}";
  CHECK_MSG(bytes_of(data.config()) == want, bytes_of(data.config()));
  CHECK(vesk::load_config() == s.snapshot());
  CHECK(vesk::load_config()["words"][2] == "two\r\nlines");
  CHECK(!vesk::take_damaged_file_notice());
}

// Files as an editor leaves them: any line end, a byte order mark.
WIN32_TEST(settings_files_from_editors_are_read) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"lf", "{\n  \"model\": \"tiny\",\n  \"n\": 2\n}"},
      {"crlf", "{\r\n  \"model\": \"tiny\",\r\n  \"n\": 2\r\n}\r\n"},
      {"tabs_and_a_final_line_end", "{\r\n\t\"model\":\t\"tiny\",\r\n\t\"n\": 2\r\n}\r\n\r\n"},
      {"byte_order_mark", "\xEF\xBB\xBF{\r\n  \"model\": \"tiny\",\r\n  \"n\": 2\r\n}"},
  };
  for (const Case& c : cases) {
    DataFolder data;
    REQUIRE(write_bytes(data.config(), c.text));
    const Json read = vesk::load_config();
    CHECK_MSG(read == (Json{{"model", "tiny"}, {"n", 2}}), c.name << ": " << read.dump());
    CHECK_MSG(!vesk::take_damaged_file_notice(), c.name);
    CHECK_MSG(bytes_of(data.config()) == c.text, c.name);
  }
}

// Each damaged file is kept under a name of its own (an earlier one is never replaced), told
// once, and the next change writes a fresh file.
WIN32_TEST(damaged_settings_files_are_kept_aside_and_replaced_at_the_next_change) {
  struct Case {
    const char* name;
    std::string text;
    const char* kept_as;
  };
  const Case cases[] = {
      {"cut_short", "{\r\n  \"model\": \"tiny\",\r\n", "config.json.bad"},
      {"not_an_object", "[\"not\", \"an object\"]", "config.json.bad.1"},
      {"nested_too_deeply", std::string(100, '[') + std::string(100, ']'), "config.json.bad.2"},
      {"not_json", "model = tiny\r\n", "config.json.bad.3"},
  };
  DataFolder data;
  for (const Case& c : cases) {
    REQUIRE(write_bytes(data.config(), c.text));
    CHECK_MSG(vesk::load_config() == Json::object(), c.name);
    CHECK_MSG(!fs::exists(data.config()), c.name);
    CHECK_MSG(bytes_of(data.dir / c.kept_as) == c.text, c.name);
    const auto notice = vesk::take_damaged_file_notice();
    CHECK_MSG(notice && *notice == std::string("The file config.json was damaged and could not be read. It was kept as ") +
                                       c.kept_as + ". VESK started with default settings.",
              c.name << ": " << notice.value_or("no notice"));
    CHECK_MSG(!vesk::take_damaged_file_notice(), c.name);  // told once
    const std::string log = bytes_of(data.dir / L"vesk.log");
    CHECK_MSG(log.find("WARNING vesk: " + vesk::path_to_utf8(data.config()) + " is damaged (") != std::string::npos,
              c.name << ": " << log);
  }
  // The earlier copies are all still there as they were.
  CHECK(bytes_of(data.dir / L"config.json.bad") == cases[0].text);
  vesk::Settings s(vesk::load_config());
  s.set("model", "tiny");
  CHECK_MSG(bytes_of(data.config()) == "{\r\n  \"model\": \"tiny\"\r\n}", bytes_of(data.config()));
}

// Another program holds the damaged file without sharing deletion: it cannot be moved aside,
// and then it is never written over in this run, also after that program let go.
WIN32_TEST(damaged_settings_file_that_cannot_be_moved_aside_is_not_written_over) {
  DataFolder data;
  const std::string damaged = "{\"instructions\": \"my long text";
  REQUIRE(write_bytes(data.config(), damaged));
  HANDLE other = CreateFileW(data.config().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(other != INVALID_HANDLE_VALUE);
  const Json read = vesk::load_config();
  CloseHandle(other);
  CHECK(read == Json::object());
  const auto notice = vesk::take_damaged_file_notice();
  REQUIRE(notice);
  CHECK_MSG(notice->starts_with("The file config.json is damaged and could not be read, nor moved aside (") &&
                notice->ends_with("). VESK started with default settings, and changes are not saved until the file "
                                  "is moved or removed."),
            *notice);
  CHECK_MSG(notice->find("(no free name)") == std::string::npos, *notice);  // the system's reason is told
  vesk::Settings s(read);
  s.set("model", "tiny");
  CHECK(!vesk::save_config(s.snapshot()));
  CHECK(bytes_of(data.config()) == damaged);
  CHECK(!fs::exists(data.dir / L"config.json.bad"));
  const auto told = vesk::take_damaged_file_notice();
  CHECK_MSG(told && told->find("is damaged and could not be moved aside; it is left as it is") != std::string::npos,
            told.value_or("no notice"));
}

// A read-only settings file: changes stay in memory, the user is told once, and saving works
// again once the file may be written.
WIN32_TEST(read_only_settings_file_keeps_changes_in_memory) {
  DataFolder data;
  REQUIRE(write_bytes(data.config(), "{\r\n  \"model\": \"tiny\"\r\n}"));
  SetFileAttributesW(data.config().c_str(), FILE_ATTRIBUTE_READONLY);
  vesk::Settings s(vesk::load_config());
  s.set("model", "base");
  s.set("language", "de");
  CHECK(s.get("model") == "base");
  CHECK(bytes_of(data.config()) == "{\r\n  \"model\": \"tiny\"\r\n}");
  const auto notice = vesk::take_damaged_file_notice();
  CHECK_MSG(notice && notice->starts_with("Your settings could not be saved (cannot write " +
                                          vesk::path_to_utf8(data.config()) + ": "),
            notice.value_or("no notice"));
  CHECK(!vesk::take_damaged_file_notice());  // once for both changes
  SetFileAttributesW(data.config().c_str(), FILE_ATTRIBUTE_NORMAL);
  s.set("language", "fr");
  CHECK_MSG(bytes_of(data.config()) == "{\r\n  \"model\": \"base\",\r\n  \"language\": \"fr\"\r\n}",
            bytes_of(data.config()));
  CHECK(bytes_of(data.dir / L"vesk.log").find("INFO vesk: Settings saved again to ") != std::string::npos);
}
