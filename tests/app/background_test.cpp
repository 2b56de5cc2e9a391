// VESK in the background: the autostart entry written and removed through the host object,
// its place, and the Exec line that no character of the program's path can change.
#include "app/background.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "app/api.h"
#include "core/files.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

TEST(AutostartEntry, ItsPlaceFollowsTheBaseDirectoryRules) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, std::optional<std::string>> cases[] = {
      {{{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/autostart/vesk.desktop"},
      {{{"HOME", "/h"}}, "/h/.config/autostart/vesk.desktop"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/h/.config/autostart/vesk.desktop"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/autostart/vesk.desktop"},
      {{}, std::nullopt},
  };
  for (const auto& [env, expected] : cases) {
    const auto place = autostart_entry_path([&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(place ? std::optional(place->string()) : std::nullopt, expected);
  }
}

// Each argument is quoted whole; inside the quotes ", `, $ and \ are escaped, and then every
// backslash is doubled as the entry's string values want; % is doubled for the field codes.
TEST(AutostartEntry, TheExecArgumentIsQuotedSoNoCharacterChangesWhatRuns) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/vesk", R"("/usr/bin/vesk")"},
      {"/opt/my apps/vesk", R"("/opt/my apps/vesk")"},
      {R"(/a"b/vesk)", R"("/a\\"b/vesk")"},
      {"/a`b/vesk", R"("/a\\`b/vesk")"},
      {"/$HOME/vesk", R"("/\\$HOME/vesk")"},
      {R"(/a\b/vesk)", R"("/a\\\\b/vesk")"},
      {"/100%/vesk", R"("/100%%/vesk")"},
      {"/a;b&c|d/vesk", R"("/a;b&c|d/vesk")"},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(desktop_exec_argument(path), exec) << path;
  for (const char* bad : {"/a\nb/vesk", "/a\tb", "/a\x7f"}) {
    EXPECT_THROW(desktop_exec_argument(bad), std::runtime_error);
  }
}

class BackgroundOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_app_dir(dir.path());
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) saved = old;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved) setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }
  test::TempDir dir, config;
  std::optional<std::string> saved;
};

TEST_F(BackgroundOptionsTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  Api api;
  const fs::path entry = config.path() / "autostart" / "vesk.desktop";
  EXPECT_EQ(api.get_background_options(), (Json{{"keep_running", false}, {"start_at_login", false}}));

  EXPECT_EQ(api.set_background_option("start_at_login", true),
            (Json{{"keep_running", false}, {"start_at_login", true}}));
  const auto text = read_file(entry);
  ASSERT_TRUE(text);
  // At login VESK starts in the tray, its window closed.
  EXPECT_NE(text->find("\nExec=" + desktop_exec_argument(executable_path().string()) + " --background\n"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << *text;

  // Removed by hand: the page says so.
  fs::remove(entry);
  EXPECT_EQ(api.get_background_options()["start_at_login"], false);
  api.set_background_option("start_at_login", true);
  EXPECT_EQ(api.set_background_option("start_at_login", false)["start_at_login"], false);
  EXPECT_FALSE(fs::exists(entry));
  // Off twice is no error.
  EXPECT_EQ(api.set_background_option("start_at_login", false)["start_at_login"], false);
}

TEST_F(BackgroundOptionsTest, KeepRunningIsStoredAndWrongNamesOrValuesAreRefused) {
  Api api;
  EXPECT_FALSE(api._keeps_running());
  EXPECT_EQ(api.set_background_option("keep_running", true)["keep_running"], true);
  EXPECT_TRUE(api._keeps_running());
  EXPECT_EQ(api._config.get("keep_running"), Json(true));
  EXPECT_THROW(api.set_background_option("keep_running", "yes"), std::runtime_error);
  EXPECT_THROW(api.set_background_option("run_forever", true), std::runtime_error);
  EXPECT_TRUE(api._keeps_running());

  // The autostart folder cannot be made (a file is in its place): refused, nothing stored.
  const fs::path blocker = config.path() / "autostart";
  write_file_atomic(blocker, "not a folder");
  EXPECT_THROW(api.set_background_option("start_at_login", true), std::runtime_error);
  EXPECT_EQ(api.get_background_options()["start_at_login"], false);
  EXPECT_FALSE(api._config.contains("start_at_login"));
}

}  // namespace
}  // namespace vesk
