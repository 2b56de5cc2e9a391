// What the ground floor asks of Windows under Wine: the data folder beside the program, the
// physical cores, SHA-256 through CNG, the program's own pages, new folders.
#include <bit>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "core/compute.h"
#include "core/config.h"
#include "core/data_folder.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/page_policy.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "harness.h"

namespace fs = std::filesystem;
using vesk::Json;
using win32_test::bytes_of;
using win32_test::read_bytes;
using win32_test::TempFolder;
using win32_test::write_bytes;

namespace {

// The physical cores among the processors of `mask`, counted with the older interface
// (GetLogicalProcessorInformation, one record per core with its processors as a mask).
int cores_in(DWORD_PTR mask) {
  DWORD size = 0;
  GetLogicalProcessorInformation(nullptr, &size);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(size / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
  if (!GetLogicalProcessorInformation(info.data(), &size)) return -1;
  int n = 0;
  for (size_t i = 0; i < size / sizeof info[0]; ++i) {
    n += info[i].Relationship == RelationProcessorCore && (info[i].ProcessorMask & mask) != 0 ? 1 : 0;
  }
  return n;
}

// The `count` lowest processors of `mask`.
DWORD_PTR lowest(DWORD_PTR mask, int count) {
  DWORD_PTR out = 0;
  for (int bit = 0; bit < 64 && count > 0; ++bit) {
    if (mask & (DWORD_PTR(1) << bit)) {
      out |= DWORD_PTR(1) << bit;
      --count;
    }
  }
  return out;
}

}  // namespace

// As the installed program starts: its paths, a change of the settings, one record.
WIN32_CHILD(start_as_the_program) {
  const vesk::AppPaths& paths = vesk::init_app_paths();
  vesk::setup_logging();
  vesk::log_vesk().info("Started");
  vesk::Settings settings(vesk::load_config());
  settings.set("ui_dir", vesk::path_to_utf8(paths.ui_dir));
  settings.set("installed", paths.installed);
  return 0;
}

WIN32_CHILD(count_physical_cores) { return vesk::physical_cores(); }

// The program, copied into a folder of its own, keeps its settings file and its log in the
// folder that holds it, whatever the current folder; installed (its pages in ..\share\vesk)
// or not (ui beside it).
WIN32_TEST(data_folder_is_the_folder_of_the_executable) {
  struct Case {
    const char* name;
    const wchar_t* exe_folder;  // below the test's folder
    bool installed;
    const wchar_t* ui;  // the page folder, below the test's folder
  };
  const Case cases[] = {
      {"development_layout", L"build", false, L"build\\ui"},
      {"installed_layout", L"VESK \u00e9t\u00e9\\bin", true, L"VESK \u00e9t\u00e9\\share\\vesk\\ui"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    const fs::path folder = dir / c.exe_folder;
    fs::create_directories(folder);
    fs::create_directories(dir / L"elsewhere");
    if (c.installed) {
      fs::create_directories(folder.parent_path() / L"share" / L"vesk");
      REQUIRE(write_bytes(folder.parent_path() / L"share" / L"vesk" / L".vesk-installed", ""));
    }
    REQUIRE(CopyFileW(win32_test::own_executable().c_str(), (folder / L"vesk.exe").c_str(), FALSE));
    const int code = win32_test::run_child(folder / L"vesk.exe", "start_as_the_program", dir / L"elsewhere");
    CHECK_MSG(code == 0, c.name << ": exit code " << code);
    const std::string want = "{\r\n  \"ui_dir\": " +
                             vesk::write_json_line(Json(vesk::path_to_utf8(dir / c.ui)), true) +
                             ",\r\n  \"installed\": " + (c.installed ? "true" : "false") + "\r\n}";
    CHECK_MSG(bytes_of(folder / L"config.json") == want, c.name << ": " << bytes_of(folder / L"config.json"));
    const std::string log = bytes_of(folder / L"vesk.log");
    CHECK_MSG(log.ends_with(" INFO vesk: Started\r\n") && log.find('\n') == log.size() - 1, c.name << ": " << log);
    CHECK_MSG(fs::is_empty(dir / L"elsewhere"), c.name);
  }
}

WIN32_TEST(physical_cores_follow_the_processors_this_process_may_use) {
  DWORD_PTR mine = 0, system = 0;
  REQUIRE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &system));
  const int all = vesk::physical_cores();
  CHECK_MSG(all >= 1 && all <= std::popcount(static_cast<unsigned long long>(mine)), all << " cores");
  CHECK_MSG(all == cores_in(mine), all << " cores, the older interface counts " << cores_in(mine));
  CHECK(vesk::free_physical_cores() == all);
  // Started on fewer processors, the program counts the cores that hold them.
  for (int processors : {1, 2}) {
    const DWORD_PTR mask = lowest(mine, processors);
    const int counted = win32_test::run_child(win32_test::own_executable(), "count_physical_cores",
                                              fs::current_path(), mask);
    CHECK_MSG(counted == cores_in(mask), processors << " processors: " << counted << " cores, want " << cores_in(mask));
  }
}

WIN32_TEST(sha256_through_cng_gives_the_standard_digests) {
  struct Case {
    std::string data;
    const char* hex;
  };
  // The test vectors that come with the standard (FIPS 180-2), and the empty input.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) CHECK_MSG(vesk::sha256_hex(c.data) == c.hex, "\"" << c.data << "\"");

  // A million "a" in pieces; the digest so far can be read between them, and a reset starts
  // over.
  vesk::Sha256 h;
  const std::string piece(1000, 'a');
  for (int i = 0; i < 1000; ++i) {
    h.update(piece.data(), piece.size());
    if (i == 0) CHECK(h.hex() == vesk::sha256_hex(piece));
  }
  CHECK(h.hex() == "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  h.reset();
  h.update("abc", 3);
  CHECK(h.hex() == cases[1].hex);
}

// The pages of the program's folder under their Windows file addresses.
WIN32_TEST(own_pages_are_told_by_their_windows_file_address) {
  TempFolder dir;
  const fs::path ui = dir / L"Donn\u00e9es" / L"ui";
  fs::create_directories(ui);
  fs::create_directories(dir / L"Donn\u00e9es" / L"ui2");
  REQUIRE(write_bytes(ui / L"index.html", "<html></html>"));
  // file:///C:/users/.../Donn%C3%A9es/ui/..., the form a browser engine gives.
  std::string address = "file:///";
  for (unsigned char ch : vesk::path_to_utf8(dir.path())) {
    if (ch == '\\') {
      address += '/';
    } else if (ch >= 0x80 || ch == ' ') {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", ch);
      address += esc;
    } else {
      address += static_cast<char>(ch);
    }
  }
  address += "/Donn%C3%A9es/";
  std::string lower_drive = address;
  lower_drive[8] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_drive[8])));
  struct Case {
    std::string uri;
    bool own;
  };
  const Case cases[] = {
      {address + "ui/index.html", true},
      {address + "ui/index.html?tab=about#top", true},
      {address + "ui/missing.html", true},  // inside the folder, whether there or not
      {lower_drive + "ui/index.html", true},  // Windows names ignore case
      {address + "UI/Index.html", true},
      {"file://localhost/" + address.substr(8) + "ui/index.html", true},
      {address + "ui", false},  // the folder itself
      {address + "ui2/index.html", false},
      {address + "ui/../ui2/index.html", false},
      {address + "ui/%2e%2e/ui2/index.html", false},
      {"file://server/" + address.substr(8) + "ui/index.html", false},
      {"https://example.org/ui/index.html", false},
  };
  for (const Case& c : cases) CHECK_MSG(vesk::is_own_page_uri(c.uri, ui) == c.own, c.uri);
}

WIN32_TEST(data_folders_are_made_with_their_parents) {
  TempFolder dir;
  std::error_code ec;
  const fs::path deep = dir / L"a" / L"\u00e9t\u00e9" / L"vesk";
  vesk::create_private_directories(deep, ec);
  CHECK_MSG(!ec && fs::is_directory(deep), ec.message());
  vesk::create_private_directories(deep, ec);  // there already
  CHECK_MSG(!ec, ec.message());
  // A file in the way of a folder.
  REQUIRE(write_bytes(dir / L"file", "x"));
  vesk::create_private_directories(dir / L"file" / L"vesk", ec);
  CHECK(ec);
  CHECK(!fs::exists(dir / L"file" / L"vesk"));
}
