/*
 * Checks how Api lists, chooses and restores the recording device, using a fake audio backend with
 * four devices and a temporary directory for the settings. Tests adjust the fake or the settings
 * file, call the Api, then compare the index and sample rate held by _dictation with the saved
 * device_id. Index -1 stands for the system default, whose rate comes from the device
 * default_input names, or is 16000 when that gives no usable rate.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/api.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::TempDir;

class Devices : public ::testing::Test {
 protected:
  // The app directory is set before a test can build an Api, because the settings are read from
  // and saved to config.json under dir.
  void SetUp() override {
    test::use_app_dir(dir.path());
    audio = std::make_shared<test::FakeAudio>(log);
    // Index 1 is output-only: it is skipped but keeps its index.
    audio->list = {{0, "HDA Intel: ALC (hw:0,0)", "ALSA", 2, 44100.0},
                   {1, "HDMI 0", "ALSA", 0, 48000.0},
                   {2, "pulse", "ALSA", 32, 44100.7},
                   {3, "USB Mic", "JACK Audio Connection Kit", 1, 48000.0}};
    // The default reports 44100.7, so an expected 44100 proves truncation; rounding would give
    // 44101.
    audio->default_input = 2;
  }
  std::unique_ptr<Api> make_api() {
    ApiDeps deps;
    deps.audio = audio;
    return std::make_unique<Api>(deps);
  }
  // Without a device_id in the settings this is null, which equals no index, so a comparison with
  // a number fails.
  Json saved_device() { return load_config().value("device_id", Json()); }

  TempDir dir;
  test::EventLog log;
  std::shared_ptr<test::FakeAudio> audio;
};

TEST_F(Devices, ListStartsWithTheDefaultAndKeepsIndices) {
  auto api = make_api();
  EXPECT_EQ(api->get_devices(), Json::parse(R"j([
    {"id": -1, "name": "Default (System)"},
    {"id": 0, "name": "HDA Intel: ALC (hw:0,0) (ALSA)"},
    {"id": 2, "name": "pulse (ALSA)"},
    {"id": 3, "name": "USB Mic (JACK Audio Connection Kit)"}])j"));
  // The same Api must answer from the changed list, and the default entry stays even with no
  // device left.
  audio->list.clear();
  EXPECT_EQ(api->get_devices(), Json::parse(R"j([{"id": -1, "name": "Default (System)"}])j"));
}

TEST_F(Devices, ChoiceSetsTheDeviceRateAndSaves) {
  auto api = make_api();
  api->set_device(3);
  EXPECT_EQ(api->_dictation._input_device, 3);
  EXPECT_EQ(api->_dictation._device_sample_rate, 48000);
  EXPECT_EQ(saved_device(), 3);

  api->set_device(-1);  // the default device's rate, truncated
  EXPECT_EQ(api->_dictation._input_device, -1);
  EXPECT_EQ(api->_dictation._device_sample_rate, 44100);
  EXPECT_EQ(saved_device(), -1);

  audio->default_input.reset();  // no default input device
  api->set_device(-1);
  EXPECT_EQ(api->_dictation._device_sample_rate, 16000);
}

// A device whose rate cannot be read, or reads as no usable rate, is not chosen: the previous
// choice stays in use and saved.
TEST_F(Devices, FailedQueryKeepsThePreviousChoiceAndSavesNothing) {
  audio->list.push_back({4, "Broken zero", "ALSA", 1, 0.0});
  audio->list.push_back({5, "Broken NaN", "ALSA", 1, std::nan("")});
  audio->list.push_back({6, "Broken huge", "ALSA", 1, 1e12});
  auto api = make_api();
  api->set_device(3);
  // 9 is not in the list; 4, 5 and 6 are, but report 0, NaN and 1e12, the last too large for an
  // int.
  for (int broken : {9, 4, 5, 6}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(api->set_device(broken), std::runtime_error);
    EXPECT_EQ(api->_dictation._input_device, 3);
    EXPECT_EQ(api->_dictation._device_sample_rate, 48000);
    EXPECT_EQ(saved_device(), 3);
  }
  // A default device that reads as no usable rate records at 16000 Hz.
  audio->default_input = 4;
  api->set_device(-1);
  EXPECT_EQ(api->_dictation._device_sample_rate, 16000);
}

TEST_F(Devices, RestoreAtStartUp) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no settings file
    int device;
    int rate;
  };
  for (const Case& c : {Case{"first_start", nullptr, -1, 44100},
                        Case{"saved_default", R"({"device_id": -1})", -1, 44100},
                        Case{"saved_null", R"({"device_id": null})", -1, 44100},
                        Case{"still_an_input", R"({"device_id": 3})", 3, 48000},
                        Case{"now_output_only", R"({"device_id": 1})", -1, 44100},
                        Case{"gone", R"({"device_id": 7})", -1, 44100},
                        Case{"not_a_number", R"({"device_id": "3"})", -1, 44100}}) {
    SCOPED_TRACE(c.name);
    // Each case leaves a saved choice behind, so it is removed first; fs::remove accepts a missing
    // file.
    fs::remove(dir / "config.json");
    if (c.config) test::write_text(dir / "config.json", c.config);
    auto api = make_api();
    api->_restore_device();
    EXPECT_EQ(api->_dictation._input_device, c.device);
    EXPECT_EQ(api->_dictation._device_sample_rate, c.rate);
    // The settled choice is written back: with device 7 gone the file ends up holding -1, and so
    // it does after first_start.
    EXPECT_EQ(saved_device(), c.device);
  }
}

}  // namespace
}  // namespace vesk
