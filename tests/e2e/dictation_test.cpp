// The whole dictation cycle on a virtual desktop: the global hotkey pressed with xdotool, the
// virtual microphone playing a recording, the real program recognising it with a random-weight
// model and pasting into a separate window that keeps the focus.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/dictation_fixture.h"
#include "tests/support/gguf_builder.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

const std::string kReadyStatus = "Ready \xE2\x80\x94 tiny on cpu (int8)";

class DictationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new VirtualDesktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  // Starts the program and waits until its start-up statuses are through.
  std::unique_ptr<RunningApp> start(const AppSetup& setup, const std::string& settled_status) {
    auto app = std::make_unique<RunningApp>(*desktop_, setup);
    const auto at = app->wait_status(settled_status, 0, 120s);
    EXPECT_TRUE(at) << app->diagnostics();
    if (at) settled_ = *at + 1;
    return app;
  }

  void press_hotkey() { ASSERT_EQ(run_command({"xdotool", "key", "ctrl+space"}, desktop_->env()), 0); }

  // One dictation of `sound`: hotkey, play, hotkey. Returns the index of the first call
  // pushed after the first press.
  size_t dictate(RunningApp& app, const fs::path& sound) {
    const size_t from = app.calls().size();
    press_hotkey();
    EXPECT_TRUE(app.wait_status("Recording...", from, 20s)) << app.diagnostics();
    desktop_->microphone().play(sound);
    press_hotkey();
    return from;
  }

  nlohmann::json history(const RunningApp& app) {
    const fs::path file = app.dir() / "history.json";
    if (!fs::exists(file)) return nlohmann::json::array();
    return nlohmann::json::parse(read_or_empty(file));
  }

  // The names and first arguments of the calls from `from` on, for order checks.
  static std::vector<std::string> trace(const std::vector<PageCall>& calls, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size(); ++i) {
      const auto& c = calls[i];
      if (c.name == "setStatus") out.push_back("status:" + c.args[0].value_or("null") + "|" + c.args[1].value_or("null"));
      if (c.name == "setRecordingState") out.push_back("recording:" + c.raw_args[0]);
      if (c.name == "setTranscription") out.push_back("transcription");
    }
    return out;
  }

  // The input focus never moved away from the target. Each hotkey press is a passive key
  // grab, and X tells the focused window about the grab (and the ungrab) with focus events
  // of their own mode, which GTK reports as focus-out then focus-in while the input focus
  // itself stays. So the window may see only such out/in pairs, one per press, and must
  // hold the input focus at the end.
  static void expect_kept_focus(const TargetWindow& target, int presses = 2) {
    std::string pairs;
    for (int i = 0; i < presses; ++i) pairs += "out\nin\n";
    const std::string changes = target.focus_changes();
    EXPECT_TRUE(changes.empty() || changes == pairs) << target.focus_log();
    EXPECT_TRUE(target.has_input_focus());
  }

  static VirtualDesktop* desktop_;
  size_t settled_ = 0;
};

VirtualDesktop* DictationTest::desktop_ = nullptr;

TEST_F(DictationTest, SpeechIsPastedIntoTheFocusedWindowShownAndRecorded) {
  auto app = start(AppSetup{}, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  TargetWindow target(*desktop_);

  const size_t from = dictate(*app, test_data("jfk.wav"));
  const auto done = app->wait_status("Ready", from, 120s);
  const auto none = app->wait_status("No speech detected", from, 1ms);
  ASSERT_TRUE(done || none) << app->diagnostics();
  // The random-weight model must give text for this test to mean anything.
  ASSERT_FALSE(none) << "the recogniser found no speech in jfk.wav\n" << app->diagnostics();

  const auto calls = app->calls();
  EXPECT_EQ(trace(calls, from),
            (std::vector<std::string>{"status:Recording...|red", "recording:true", "status:Transcribing...|yellow",
                                      "recording:false", "transcription", "status:Ready|green"}))
      << app->diagnostics();
  std::optional<PageCall> shown;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].name == "setTranscription") shown = calls[i];
  }
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->args.size(), 3u);
  const std::string text = shown->args[1].value_or("<null>");
  EXPECT_EQ(shown->args[0], shown->args[1]);
  EXPECT_EQ(shown->args[2], std::nullopt);
  ASSERT_FALSE(text.empty());
  std::cout << "recognised: " << text << "\n";

  // The paste reached the field: exactly the shown text.
  EXPECT_TRUE(eventually([&] { return target.text() == text; }, 10s))
      << "field: '" << target.text() << "' shown: '" << text << "'";
  const auto entries = history(*app);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["raw"], text);
  EXPECT_EQ(entries[0]["processed"], text);
  EXPECT_TRUE(entries[0]["instruction_name"].is_null());
  // The focus stayed on the target the whole time.
  expect_kept_focus(target);
  EXPECT_NE(app->log().find("Transcription complete"), std::string::npos);
}

TEST_F(DictationTest, SilenceGivesNoSpeechDetectedAndNothingElse) {
  auto app = start(AppSetup{}, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  TargetWindow target(*desktop_);

  const size_t from = dictate(*app, desktop_->silence(3));
  ASSERT_TRUE(app->wait_status("No speech detected", from, 120s)) << app->diagnostics();
  EXPECT_EQ(trace(app->calls(), from),
            (std::vector<std::string>{"status:Recording...|red", "recording:true", "status:Transcribing...|yellow",
                                      "recording:false", "status:No speech detected|"}))
      << app->diagnostics();
  // Give a stray paste the chance to show before looking.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(target.exists_text()) << target.text();
  EXPECT_FALSE(fs::exists(app->dir() / "history.json"));
  expect_kept_focus(target);
}

TEST_F(DictationTest, HotkeyWithoutModelOnlyAsksForOne) {
  AppSetup setup;
  setup.speech_model = false;
  auto app = start(setup, "No model installed \xE2\x80\x94 open settings to download one");
  ASSERT_FALSE(HasFailure());
  const size_t from = app->calls().size();
  press_hotkey();
  ASSERT_TRUE(app->wait_status("No model loaded \xE2\x80\x94 install one first", from, 20s)) << app->diagnostics();
  // A second press is another toggle of the same kind: nothing is recording.
  press_hotkey();
  ASSERT_TRUE(eventually([&] { return trace(app->calls(), from).size() >= 2; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trace(app->calls(), from),
            (std::vector<std::string>{"status:No model loaded \xE2\x80\x94 install one first|red",
                                      "status:No model loaded \xE2\x80\x94 install one first|red"}));
  EXPECT_EQ(app->log().find("Recording started"), std::string::npos);
}

TEST_F(DictationTest, PostProcessingPastesTheLanguageModelsAnswer) {
  AppSetup setup;
  setup.llm_token = byte_token('k');
  setup.process_enabled = true;
  auto app = start(setup, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  // The language model loads after the speech model, without a status of its own.
  ASSERT_TRUE(eventually([&] { return app->log().find("LLM qwen2.5-1.5b loaded") != std::string::npos; }, 60s))
      << app->diagnostics();
  TargetWindow target(*desktop_);

  const size_t from = dictate(*app, test_data("jfk.wav"));
  const auto done = app->wait_status("Ready", from, 180s);
  ASSERT_TRUE(done) << app->diagnostics();
  const auto calls = app->calls();
  EXPECT_EQ(trace(calls, from),
            (std::vector<std::string>{"status:Recording...|red", "recording:true", "status:Transcribing...|yellow",
                                      "recording:false", "status:Processing...|", "transcription",
                                      "status:Ready|green"}))
      << app->diagnostics();
  std::optional<PageCall> shown;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].name == "setTranscription") shown = calls[i];
  }
  ASSERT_TRUE(shown);
  // The answer is the favoured token repeated until the generation limit.
  const std::string answer(512, 'k');
  EXPECT_EQ(shown->args[1], answer);
  EXPECT_EQ(shown->args[2], "Grammar Fix");
  EXPECT_NE(shown->args[0], shown->args[1]);
  EXPECT_TRUE(eventually([&] { return target.text() == answer; }, 10s)) << target.text();
  const auto entries = history(*app);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["raw"], shown->args[0].value_or(""));
  EXPECT_EQ(entries[0]["processed"], answer);
  EXPECT_EQ(entries[0]["instruction_name"], "Grammar Fix");
  expect_kept_focus(target);
}

}  // namespace
}  // namespace vesk::test
