#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/api.h"
#include "core/logging.h"
#include "postprocess/instructions.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::EventLog;
using test::TempDir;

const std::string kNoModel = "setStatus('No model loaded \xE2\x80\x94 install one first', 'red')";

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_app_dir(dir.path());
    audio = std::make_shared<test::FakeAudio>(log);
    model = std::make_shared<test::ScriptedSpeechModel>(log);
    llm = std::make_shared<test::ScriptedPostProcessor>(log);
    clipboard = std::make_shared<test::RecordingClipboard>(log);
    ApiDeps deps;
    deps.audio = audio;
    deps.clipboard = clipboard;
    deps.keyboard = std::make_shared<test::RecordingKeyboard>(log);
    api = std::make_unique<Api>(deps);
    api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
    api->_set_overlay_window(std::make_shared<test::RecordingOverlay>(log));
  }
  void TearDown() override {
    // Let any dictation worker finish before the host object goes.
    for (int i = 0; i < 500 && (api->_dictation._is_recording || api->_dictation._is_closing); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One second of a tone at the given rate.
  static std::vector<float> tone(size_t n) { return std::vector<float>(n, 0.25f); }
  void load_model() { api->_speech._model_obj.store(model); }
  // Runs a whole dictation and waits until the worker has hidden the overlay.
  void dictate() {
    api->toggle_recording();
    api->toggle_recording();
    ASSERT_TRUE(log.wait_for("overlay.hide"));
  }
  // The events after the first one equal to `from`.
  std::vector<std::string> events_from(const std::string& from) {
    auto all = log.events();
    auto it = std::find(all.begin(), all.end(), from);
    return std::vector<std::string>(it, all.end());
  }
  std::string log_text() { return records.text(); }

  TempDir dir;
  EventLog log;
  test::LogCapture records{dir / "vesk.log"};
  std::shared_ptr<test::FakeAudio> audio;
  std::shared_ptr<test::ScriptedSpeechModel> model;
  std::shared_ptr<test::ScriptedPostProcessor> llm;
  std::shared_ptr<test::RecordingClipboard> clipboard;
  std::unique_ptr<Api> api;
};

TEST_F(Controller, ToggleWithoutModelOnlySetsTheStatus) {
  api->toggle_recording();
  EXPECT_EQ(log.events(), std::vector<std::string>{kNoModel});
  EXPECT_FALSE(api->_dictation._is_recording);
}

TEST_F(Controller, FullDictationAnnouncesEverythingInOrder) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{" Hello, "}, {"  world. "}};
  dictate();
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                              "stream.open default 16000",
                              "stream.start",
                              "overlay.update Recording... red",
                              "overlay.show",
                              "setStatus('Recording...', 'red')",
                              "setRecordingState(true)",
                              "stream.stop",
                              "stream.close",
                              "overlay.update Transcribing... yellow",
                              "overlay.show",
                              "setStatus('Transcribing...', 'yellow')",
                              "setRecordingState(false)",
                              "recognise 16000",
                              "clipboard Hello, world.",
                              "keys ctrl+v",
                              "setTranscription('Hello, world.', 'Hello, world.', null)",
                              "setStatus('Ready', 'green')",
                              "overlay.hide",
                          }));
  const Json history = api->get_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["raw"], "Hello, world.");
  EXPECT_TRUE(history[0]["instruction_name"].is_null());
  EXPECT_NE(log_text().find("INFO vesk.api: Recording started (device=None, rate=16000)"), std::string::npos);
  EXPECT_NE(log_text().find("INFO vesk.api: Transcription complete (13 chars)"), std::string::npos);
}

TEST_F(Controller, NoSpeechDetected) {
  struct Case {
    const char* name;
    size_t samples;
    std::vector<Segment> segments;
  };
  for (const Case& c : {Case{"shorter_than_0_3_s", 4799, {{"words"}}},
                        Case{"recogniser_found_nothing", 16000, {}},
                        Case{"only_blank_segments", 16000, {{"  "}, {""}}}}) {
    SCOPED_TRACE(c.name);
    load_model();
    audio->recording = tone(c.samples);
    model->segments = c.segments;
    const size_t before = log.events().size();
    api->toggle_recording();
    api->toggle_recording();
    for (int i = 0; i < 500; ++i) {
      auto ev = log.events();
      if (ev.size() > before && ev.back() == "overlay.hide") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto ev = log.events();
    std::vector<std::string> tail(ev.end() - 2, ev.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"setStatus('No speech detected', '')", "overlay.hide"}));
    for (auto& e : ev) EXPECT_EQ(e.rfind("clipboard", 0), std::string::npos) << e;
  }
  EXPECT_EQ(api->get_history(), Json::array());
}

TEST_F(Controller, DeviceRateIsResampledTo16000) {
  load_model();
  api->_dictation._device_sample_rate = 48000;
  audio->recording = tone(3 * 4800);
  model->segments = {{"ok"}};
  dictate();
  const auto ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "stream.open default 48000"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "recognise 4800"), ev.end());
}

TEST_F(Controller, MicErrors) {
  load_model();
  audio->fail_open = true;
  api->toggle_recording();
  EXPECT_EQ(log.events().back(), "setStatus('Mic error: Invalid sample rate', 'red')");
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_EQ(api->_dictation._stream, nullptr);

  audio->fail_open = false;
  audio->fail_start = true;
  api->toggle_recording();
  EXPECT_EQ(log.events().back(), "setStatus('Mic error: Device unavailable', 'red')");
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_EQ(api->_dictation._stream, nullptr);
  EXPECT_NE(log_text().find("ERROR vesk.api: Mic error: Device unavailable"), std::string::npos);

  // The next toggle starts a recording normally.
  audio->fail_start = false;
  api->toggle_recording();
  EXPECT_TRUE(api->_dictation._is_recording);
}

TEST_F(Controller, ToggleWhileTheStreamIsClosingIsIgnored) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"text"}};
  std::promise<void> release;
  audio->stop_gate = release.get_future().share();
  api->toggle_recording();
  api->toggle_recording();  // the worker now waits in stop()
  for (int i = 0; i < 100 && !api->_dictation._is_closing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  api->toggle_recording();  // ignored
  api->toggle_recording();  // ignored
  release.set_value();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  const auto ev = log.events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string("stream.open default 16000")), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string("recognise 16000")), 1);
  EXPECT_FALSE(api->_dictation._is_recording);
}

TEST_F(Controller, NewRecordingWhileThePreviousIsRecognisedKeepsBothRecordings) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"first"}};
  std::promise<void> release;
  model->gate = release.get_future().share();
  api->toggle_recording();
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("recognise 16000"));
  // The worker is recognising; a new recording starts with different audio.
  audio->recording = tone(8000);
  api->toggle_recording();
  EXPECT_TRUE(api->_dictation._is_recording);
  release.set_value();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  model->gate = {};
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("recognise 8000"));
  ASSERT_TRUE(log.wait_for("overlay.hide", 2));
}

TEST_F(Controller, RecognitionFailureEndsTheWorkerAndLeavesTheControllerIdle) {
  load_model();
  audio->recording = tone(16000);
  model->fail = true;
  api->toggle_recording();
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("recognise 16000"));
  for (int i = 0; i < 200 && log_text().find("CRITICAL") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(log_text().find("CRITICAL vesk: Unhandled exception in thread dictation"), std::string::npos);
  EXPECT_EQ(log.events().back(), "recognise 16000");
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_FALSE(api->_dictation._is_closing);
  model->fail = false;
  model->segments = {{"again"}};
  dictate();
  EXPECT_EQ(api->get_history()[0]["raw"], "again");
}

struct PostCase {
  const char* name;
  bool enabled;
  bool loaded;
  std::string instruction_text;
  std::string answer;
  bool fails;
  std::string pasted;
  std::vector<std::string> statuses;  // every setStatus after Transcribing...
  Json instruction_name;
};

class PostProcessing : public Controller, public ::testing::WithParamInterface<PostCase> {};

TEST_P(PostProcessing, RewriteDecisions) {
  const PostCase& c = GetParam();
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"send it to john no to mike"}};
  api->save_llm_instruction("default", "Grammar Fix", c.instruction_text);
  api->set_process_enabled(c.enabled);
  if (c.loaded) api->_processing._llm_obj.store(llm);
  llm->answer = c.answer;
  llm->fail = c.fails;
  dictate();
  std::vector<std::string> statuses;
  bool processing_overlay = false;
  for (const auto& e : events_from("setStatus('Transcribing...', 'yellow')")) {
    if (e.rfind("setStatus(", 0) == 0) statuses.push_back(e);
    if (e == "overlay.update Processing... yellow") processing_overlay = true;
  }
  EXPECT_EQ(statuses, c.statuses);
  EXPECT_EQ(processing_overlay, c.statuses.size() > 2);
  const auto ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "clipboard " + c.pasted), ev.end());
  const Json h = api->get_history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["processed"], c.pasted);
  EXPECT_EQ(h[0]["raw"], "send it to john no to mike");
  EXPECT_EQ(h[0]["instruction_name"], c.instruction_name);
}

const std::string kRaw = "send it to john no to mike";
const std::string kTrans = "setStatus('Transcribing...', 'yellow')";
const std::string kProc = "setStatus('Processing...', '')";
const std::string kReady = "setStatus('Ready', 'green')";

INSTANTIATE_TEST_SUITE_P(
    Cases, PostProcessing,
    ::testing::Values(
        PostCase{"accepted", true, true, "Fix it.", "Send it to Mike.", false, "Send it to Mike.",
                 {kTrans, kProc, kReady}, "Grammar Fix"},
        PostCase{"switched_off", false, true, "Fix it.", "Send it to Mike.", false, kRaw,
                 {kTrans, kReady}, nullptr},
        PostCase{"no_model_loaded", true, false, "Fix it.", "x", false, kRaw, {kTrans, kReady}, nullptr},
        PostCase{"blank_instruction", true, true, " \n\t", "x", false, kRaw, {kTrans, kReady}, nullptr},
        PostCase{"blank_answer", true, true, "Fix it.", "  \n", false, kRaw, {kTrans, kProc, kReady}, nullptr},
        PostCase{"model_fails", true, true, "Fix it.", "", true, kRaw,
                 {kTrans, kProc, "setStatus('LLM failed \xE2\x80\x94 context overflow', 'yellow')", kReady},
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
