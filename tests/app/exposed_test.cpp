/*
 * Checks the gate through which the settings page reaches the host object: an operation's name and
 * a JSON list of arguments go in, and either a result or a PageCallError comes out. One test holds
 * the list of exposed operations against a set written out by hand. The others send calls through
 * the gate to a host object in a temporary folder, then look at its settings and dictation state
 * to see whether the operation really ran.
 */
#include "app/exposed.h"
#include "tests/support/fakes.h"

#include <gtest/gtest.h>

#include <set>

#include "app/api.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

// The sets must be equal, so an operation added to or dropped from the exposed list fails here
// until this list is changed as well.
TEST(ExposedOperations, AreExactlyThePageCallableOperations) {
  const std::set<std::string> expected = {
      "start_drag", "minimize_window", "close_window", "quit_app", "get_background_options", "set_background_option",
      "toggle_recording", "cancel_recording", "get_dictation_options", "set_dictation_option", "set_hotkey", "set_language_hotkey",
      "get_your_words", "save_your_words",
      "get_config", "get_installed_models", "get_languages", "set_language", "set_model", "set_compute_device",
      "get_devices", "set_device",
      "get_history", "clear_history", "paste_history_entry", "get_last_recording", "retry_last_recording",
      "save_llm_instruction", "add_llm_instruction", "delete_llm_instruction", "set_active_instruction",
      "get_llm_config", "set_process_enabled", "set_llm_model",
      "get_download_status",
      "get_all_models", "download_model_start", "delete_model",
      "get_all_llm_models", "download_llm_start", "delete_llm_model", "cancel_download",
      "get_voice_activity", "download_voice_activity", "open_models_folder",
      "get_version", "get_desktop_methods", "ask_desktop_again", "check_update", "open_download_page", "send_feedback"};
  std::set<std::string> exposed;
  for (const auto& op : exposed_operations()) {
    EXPECT_NE(op.name.c_str()[0], '_') << op.name.c_str();
    // A set would swallow a repeated name unnoticed; the result of insert brings it to light.
    EXPECT_TRUE(exposed.insert(op.name.c_str()).second) << "listed twice: " << op.name.c_str();
  }
  EXPECT_EQ(exposed, expected);
}

class PageCalls : public ::testing::Test {
 protected:
  void SetUp() override { test::use_app_dir(dir.path()); }
  test::TempDir dir;
};

TEST_F(PageCalls, MalformedCallsAreRefusedWithoutRunningTheOperation) {
  Api api;
  struct Case {
    const char* name;
    Json args;
    const char* why;
  };
  // The number 4294967296 is 2^32: cut down to 32 bits it would turn into 0, which looks like a
  // proper device number. The last row passes an empty object to an operation that takes no
  // arguments, so only its type is wrong.
  const Case cases[] = {
      {"no_such_operation", Json::array(), "unknown"},
      {"_update_settings_status", Json::array({"x", ""}), "internal operation"},
      {"_config", Json::array(), "field"},
      {"set_device", Json::array(), "too few arguments"},
      {"set_device", Json::array({1, 2}), "too many arguments"},
      {"set_device", Json::array({"3"}), "string for integer"},
      {"set_device", Json::array({1.5}), "fraction for integer"},
      {"set_device", Json::array({4294967296LL}), "integer out of range"},
      {"delete_model", Json::array({7}), "number for string"},
      {"get_config", Json::object(), "arguments not a list"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(call_exposed(api, c.name, c.args), PageCallError) << c.why;
  }
  // None of the refused set_device calls reached the operation.
  EXPECT_FALSE(api._config.contains("device_id"));
}

TEST_F(PageCalls, ConvertsArgumentsAndReturnsTheResult) {
  test::EventLog log;
  auto audio = std::make_shared<test::FakeAudio>(log);
  audio->list = {{3, "USB Mic", "ALSA", 1, 48000.0}};
  ApiDeps deps;
  deps.audio = audio;
  Api api(deps);
  // An operation without a result still answers the page, with a JSON null.
  EXPECT_TRUE(call_exposed(api, "set_device", Json::array({3})).is_null());
  // The new device has to reach both the running dictation and the stored settings.
  EXPECT_EQ(api._dictation._input_device.load(), 3);
  EXPECT_EQ(api._config.get("device_id"), 3);

  // A value taken as it is (any JSON) passes unchanged.
  call_exposed(api, "set_language", Json::array({nullptr}));
  EXPECT_TRUE(call_exposed(api, "get_config", Json::array())["language"].is_null());

  const Json languages = call_exposed(api, "get_languages", Json::array());
  ASSERT_TRUE(languages.is_array());
  EXPECT_FALSE(languages.empty());
}

}  // namespace
}  // namespace vesk
