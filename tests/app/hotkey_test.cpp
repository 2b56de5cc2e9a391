// The global hotkey at start-up: a listener that cannot be had is logged and shown on the
// page, and the program goes on; a working one toggles the recording.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/api.h"
#include "core/jsstr.h"
#include "core/logging.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

class Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_app_dir(dir.path());
  }

  // A host object whose hotkey listener is `start_hotkey`, started and page-loaded.
  std::unique_ptr<Api> start(HotkeyActions::Starter start_hotkey) {
    ApiDeps deps;
    deps.audio = std::make_shared<test::FakeAudio>(log);
    deps.start_hotkey = std::move(start_hotkey);
    auto api = std::make_unique<Api>(deps);
    api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
    EXPECT_NO_THROW(api->_start_hotkey());
    api->on_loaded();
    return api;
  }

  // Whether a pushed script from the `from`th on holds `part`.
  bool pushed(const std::string& part, size_t from = 0) const {
    const auto events = log.events();
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].find(part) != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir dir;
  test::LogCapture records{dir / "vesk.log"};
  test::EventLog log;
};

TEST_F(Hotkey, UnavailableIsLoggedAndShownAndTheRecordButtonStillRecords) {
  const std::string failures[] = {"Control+Space is already used by another program",
                                  "cannot connect to the X display for the hotkey"};
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure);
    const size_t from = log.events().size();
    auto api = start([&](const std::string&, HotkeyEvents) -> std::shared_ptr<GlobalHotkey> {
      throw std::runtime_error(failure);
    });
    EXPECT_NE(records.text().find("WARNING vesk.api: Global hotkey unavailable: " + failure),
              std::string::npos);
    // A warning line of its own, and the hint to press the combination hidden.
    EXPECT_TRUE(pushed(js_str("The global hotkey is off: " + failure + " \xE2\x80\x94 use the record button"), from));
    EXPECT_TRUE(pushed("hotkey-warning", from));
    EXPECT_TRUE(pushed("style.display='none'", from));
    // The page's toggle goes on working (without a model it asks for one).
    api->toggle_recording();
    EXPECT_TRUE(pushed("No model loaded", from));
  }
}

TEST_F(Hotkey, WorkingHotkeyTogglesAndShowsNoWarning) {
  std::function<void()> press;
  auto api = start([&](const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
    EXPECT_EQ(combo, "ctrl+space");
    press = std::move(events.pressed);
    return nullptr;
  });
  ASSERT_TRUE(press);
  EXPECT_FALSE(pushed("hotkey-warning"));
  EXPECT_FALSE(pushed("No model loaded"));
  press();
  EXPECT_TRUE(pushed("No model loaded"));
  EXPECT_EQ(records.text().find("Global hotkey unavailable"), std::string::npos);
}

}  // namespace
}  // namespace vesk
