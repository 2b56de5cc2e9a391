// Files found damaged are told in the page: the ones found at start once the page has loaded,
// later ones as they are found; the damaged bytes are kept beside the file.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/api.h"
#include "core/paths.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

size_t notices(const test::EventLog& log) {
  size_t n = 0;
  for (const auto& e : log.events()) n += e.rfind("showNotice(", 0) == 0;
  return n;
}

TEST(DamagedFileNotice, ShownOnceAtLoadAndAgainForALaterFind) {
  test::TempDir dir;
  test::use_app_dir(dir.path());
  test::write_text(dir / "config.json", "{\"model\": \"tiny\", \"language\": ");  // cut in half
  test::EventLog log;
  ApiDeps deps;
  deps.audio = std::make_shared<test::FakeAudio>(log);
  auto api = std::make_unique<Api>(deps);
  api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
  EXPECT_EQ(notices(log), 0u);
  api->on_loaded();
  EXPECT_EQ(notices(log), 1u);
  EXPECT_EQ(test::read_text(dir / "config.json.bad"), "{\"model\": \"tiny\", \"language\": ");
  // The history is found damaged while the program runs: told at once, the settings' notice
  // not repeated.
  test::write_text(app_paths().history_file, "[{\"raw\": ");
  api->get_history();
  EXPECT_EQ(notices(log), 2u);
  EXPECT_TRUE(fs::exists(app_paths().history_file.string() + ".bad"));
  const auto ev = log.events();
  std::string last;
  for (const auto& e : ev) if (e.rfind("showNotice(", 0) == 0) last = e;
  EXPECT_NE(last.find("history"), std::string::npos) << last;
  EXPECT_EQ(last.find("settings"), std::string::npos) << last;
}

}  // namespace
}  // namespace vesk
