// The ground floor's file writes and reads under Wine, on real files in a folder of their own.
#include <string>

#include "core/files.h"
#include "harness.h"

namespace fs = std::filesystem;
using win32_test::read_bytes;
using win32_test::TempFolder;
using win32_test::write_bytes;

namespace {

// Temporary files of an atomic write left in `dir`.
int leftovers(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    n += entry.path().filename().native().find(L".tmp-") != std::wstring::npos ? 1 : 0;
  }
  return n;
}

// A handle on `file` as another program would hold it while the write runs.
struct Holder {
  HANDLE h = INVALID_HANDLE_VALUE;
  Holder(const fs::path& file, DWORD share)
      : h(CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Holder() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

WIN32_TEST(atomic_write_replaces_the_whole_file_or_leaves_it_as_it_was) {
  struct Case {
    const char* name;
    const wchar_t* folder;    // below the test's folder; made first
    const char* before;       // the target's content beforehand, nullptr: no file
    bool read_only;           // the target carries FILE_ATTRIBUTE_READONLY
    DWORD holder_share;       // another program holds the target open with this sharing; 0: none
    const char* bytes;        // what is written
    bool written;
    const char* error_part;   // part of the error text on failure
  };
  const Case cases[] = {
      {"new_file", L"plain", nullptr, false, 0, "{\r\n  \"a\": 1\r\n}", true, ""},
      {"longer_file_replaced_by_shorter", L"plain", "0123456789abcdefghij", false, 0, "xyz", true, ""},
      {"empty_content", L"plain", "old", false, 0, "", true, ""},
      // Bytes pass untranslated: no line end is added or taken, Ctrl+Z ends nothing.
      {"binary_bytes", L"plain", "old", false, 0, "a\nb\r\n\x1a" "c\r", true, ""},
      {"folder_with_a_non_ascii_name", L"Donn\u00e9es \u65e5\u672c", "old", false, 0, "new", true, ""},
      {"read_only_file_stays", L"plain", "keep me", true, 0, "new", false, "cannot write"},
      // A reader that does not share deletion holds the file: it cannot be replaced, the write
      // fails, and no temporary file stays behind.
      {"held_open_by_a_reader", L"plain", "keep me", false, FILE_SHARE_READ | FILE_SHARE_WRITE, "new", false,
       "cannot replace"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    const fs::path folder = dir / c.folder;
    fs::create_directories(folder);
    const fs::path target = folder / L"config.json";
    if (c.before) REQUIRE(write_bytes(target, c.before));
    if (c.read_only) SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
    std::string error;
    bool ok = false;
    {
      Holder holder(c.holder_share ? target : fs::path(), c.holder_share);
      if (c.holder_share) REQUIRE_MSG(holder.h != INVALID_HANDLE_VALUE, c.name);
      ok = vesk::write_file_atomic(target, c.bytes, &error);
    }
    CHECK_MSG(ok == c.written, c.name << ": " << error);
    std::string now;
    REQUIRE_MSG(read_bytes(target, now), c.name);
    const std::string want = c.written ? c.bytes : c.before;
    CHECK_MSG(now == want, c.name << ": the file holds \"" << now << "\"");
    if (!c.written) CHECK_MSG(error.find(c.error_part) != std::string::npos, c.name << ": " << error);
    CHECK_MSG(leftovers(folder) == 0, c.name);
  }
}

WIN32_TEST(read_file_gives_the_bytes_or_nothing) {
  TempFolder dir;
  const fs::path named = dir / L"\u00fcber.txt";
  REQUIRE(write_bytes(named, std::string("a\r\nb\x1a\0c", 7)));
  const auto read = vesk::read_file(named);
  CHECK(read && *read == std::string("a\r\nb\x1a\0c", 7));
  CHECK(!vesk::read_file(dir / L"missing.txt"));
  CHECK(!vesk::read_file(dir.path()));  // a folder
}

WIN32_TEST(paths_convert_to_and_from_utf8) {
  struct Case {
    const wchar_t* wide;
    const char* utf8;
  };
  const Case cases[] = {
      {L"C:\\VESK\\config.json", "C:\\VESK\\config.json"},
      {L"C:\\Donn\u00e9es", "C:\\Donn\xC3\xA9" "es"},
      {L"\u65e5\u672c\\\U0001F600.txt", "\xE6\x97\xA5\xE6\x9C\xAC\\\xF0\x9F\x98\x80.txt"},
      {L"", ""},
  };
  for (const Case& c : cases) {
    CHECK_MSG(vesk::path_to_utf8(fs::path(c.wide)) == c.utf8, c.utf8);
    CHECK_MSG(vesk::path_from_utf8(c.utf8).native() == c.wide, c.utf8);
  }
  // A name that is not UTF-16 (a lone surrogate) and text that is not UTF-8 still convert.
  CHECK(vesk::path_to_utf8(fs::path(std::wstring(L"a\xD800" L"b"))) == "a\xEF\xBF\xBD" "b");
  CHECK(vesk::path_from_utf8("a\xFF" "b").native() == L"a\uFFFDb");
}
