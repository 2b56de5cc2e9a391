/*
 * Checks where the program keeps its data and finds its UI, and how the data folder is created.
 * Path resolution takes the platform, environment and file lookups as inputs, so the rules for
 * Linux, macOS and Windows run on one machine without touching its real folders. The folder test
 * does the opposite and works on a real temporary directory, because it reads back permission
 * bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/data_folder.h"
#include "core/paths.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

// One installation to resolve: marker says whether the installed marker file is present, env holds
// the variables that are set, and the two last fields are the expected folders.
struct PathCase {
  const char* name;
  std::string platform;
  bool marker;
  std::map<std::string, std::string> env;
  std::string app_dir;
  std::string ui_dir;
};

class PathRules : public ::testing::TestWithParam<PathCase> {};

// Each case supplies just the two folders and the marker. The files and model folders are checked
// relative to the resolved application folder, so they must follow it wherever it lands.
TEST_P(PathRules, ResolveTheApplicationAndUiFolders) {
  const PathCase& c = GetParam();
  PathInputs in;
  in.platform = c.platform;
  in.exe_dir = "/opt/vesk/bin";
  // A variable missing from the map gives nullopt, while one set to nothing gives an empty string.
  // The cases with an empty APPIMAGE or XDG_DATA_HOME rely on that difference reaching
  // resolve_paths.
  in.env = [&](const char* name) -> std::optional<std::string> {
    auto it = c.env.find(name);
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  // Paths compare by their elements, so the marker must be asked for in this exact form. A lookup
  // spelled /opt/vesk/bin/../share/vesk/.vesk-installed would not match.
  in.exists = [&](const fs::path& p) {
    return c.marker && p == fs::path("/opt/vesk/share/vesk/.vesk-installed");
  };
  AppPaths p = resolve_paths(in);
  EXPECT_EQ(p.app_dir, fs::path(c.app_dir));
  EXPECT_EQ(p.ui_dir, fs::path(c.ui_dir));
  EXPECT_EQ(p.installed, c.marker);
  EXPECT_EQ(p.config_file, p.app_dir / "config.json");
  EXPECT_EQ(p.history_file, p.app_dir / "history.json");
  EXPECT_EQ(p.dictionary_file, p.app_dir / "dictionary.txt");
  EXPECT_EQ(p.replacements_file, p.app_dir / "replacements.json");
  EXPECT_EQ(p.log_file, p.app_dir / "vesk.log");
  EXPECT_EQ(p.models_dir, p.app_dir / "models");
  EXPECT_EQ(p.llm_models_dir, p.app_dir / "llm_models");
}

// The UI folder expected whenever the marker is present, on each platform. Without the marker the
// UI is expected in ui beside the executable.
const std::string kShare = "/opt/vesk/share/vesk/ui";

// Without the marker, APPIMAGE changes nothing. With it, Linux uses XDG_DATA_HOME if it is not
// empty and otherwise falls back to the folder under HOME, while the macOS case ignores the XDG
// variable and Windows stays with the executable.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathRules,
    ::testing::Values(
        PathCase{"development_layout", "linux", false, {{"HOME", "/home/u"}, {"APPIMAGE", "/x.AppImage"}},
                 "/opt/vesk/bin", "/opt/vesk/bin/ui"},
        PathCase{"appimage_default_data_dir", "linux", true, {{"HOME", "/home/u"}, {"APPIMAGE", "/a/V.AppImage"}},
                 "/home/u/.local/share/vesk", kShare},
        PathCase{"appimage_xdg_data_home", "linux", true,
                 {{"HOME", "/home/u"}, {"APPIMAGE", "/a/V.AppImage"}, {"XDG_DATA_HOME", "/data"}},
                 "/data/vesk", kShare},
        PathCase{"appimage_empty_xdg_data_home", "linux", true,
                 {{"HOME", "/home/u"}, {"APPIMAGE", "/a/V.AppImage"}, {"XDG_DATA_HOME", ""}},
                 "/home/u/.local/share/vesk", kShare},
        PathCase{"empty_appimage_counts_as_unset", "linux", true,
                 {{"HOME", "/home/u"}, {"APPIMAGE", ""}, {"XDG_DATA_HOME", "/data"}},
                 "/data/vesk", kShare},
        PathCase{"linux_system_install_uses_data_dir", "linux", true, {{"HOME", "/home/u"}},
                 "/home/u/.local/share/vesk", kShare},
        PathCase{"macos", "darwin", true, {{"HOME", "/Users/u"}, {"XDG_DATA_HOME", "/data"}},
                 "/Users/u/Library/Application Support/vesk", kShare},
        PathCase{"windows_executable_folder", "win32", true, {{"APPIMAGE", "/x"}},
                 "/opt/vesk/bin", kShare}),
    [](const auto& info) { return std::string(info.param.name); });

// The data folder, and any parent the program has to make for it, is the user's alone; a
// folder that was there keeps its mode.
TEST(DataFolder, CreatedFoldersAreTheUsersAlone) {
  test::TempDir dir;
  // The mask drops the file type bits from st_mode, leaving just the permissions to compare.
  auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  ::chmod(dir.path().c_str(), 0755);
  std::error_code ec;
  // Both share and vesk are missing here, so one call has to make two folders and give each the
  // private mode. The base folder's 0755 differs from that mode, which would show if the call had
  // tightened it as well.
  create_private_directories(dir / "share/vesk", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode(dir / "share"), 0700u);
  EXPECT_EQ(mode(dir / "share/vesk"), 0700u);
  EXPECT_EQ(mode(dir.path()), 0755u);
  // An existing folder is used as it is.
  fs::create_directory(dir / "existing");
  ::chmod((dir / "existing").c_str(), 0750);
  // 0750 is neither the private mode nor the base folder's, so a changed mode would be noticed.
  create_private_directories(dir / "existing", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(mode(dir / "existing"), 0750u);
  // A file in the way is an error, not a folder.
  test::write_text(dir / "file", "x");
  // First the file stands where a parent folder is needed, then it is itself the folder asked for.
  // Both must report an error, although something already exists at the second path.
  create_private_directories(dir / "file/vesk", ec);
  EXPECT_TRUE(ec);
  create_private_directories(dir / "file", ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace vesk
