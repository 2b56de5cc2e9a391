#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "app/api.h"
#include "core/logging.h"
#include "postprocess/instructions.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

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
    keyboard = std::make_shared<test::RecordingKeyboard>(log);
    deps.keyboard = keyboard;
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
  // Another whole dictation, after earlier ones: waits for one more "overlay.hide".
  void dictate_again() {
    const auto ev = log.events();
    const int hides = static_cast<int>(std::count(ev.begin(), ev.end(), std::string("overlay.hide")));
    api->toggle_recording();
    api->toggle_recording();
    ASSERT_TRUE(log.wait_for("overlay.hide", hides + 1));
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
  std::shared_ptr<test::RecordingKeyboard> keyboard;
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
  // One line for the whole dictation.
  const std::string text = log_text();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(INFO vesk\.api: Dictation: \d+\.\d s of audio at 16000 Hz, )"
                                                R"(recognition \d+ ms \(stream close \d+ ms\), 13 chars, )"
                                                R"(pasted with ctrl\+v \(clipboard \d+ ms, keystroke \d+ ms\)\n)")))
      << text;
  EXPECT_EQ(count_of(text, "INFO vesk.api: Dictation: "), 1u) << text;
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

TEST_F(Controller, CancelDiscardsTheRecordingAndStartStopSayWhatTheyDid) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"never said"}};
  EXPECT_FALSE(api->_dictation.stop());
  EXPECT_FALSE(api->_dictation.cancel());
  ASSERT_TRUE(api->_dictation.start());
  EXPECT_FALSE(api->_dictation.start());
  const size_t before = log.events().size();
  ASSERT_TRUE(api->_dictation.cancel());
  const auto ev = log.events();
  EXPECT_EQ(std::vector<std::string>(ev.begin() + static_cast<long>(before), ev.end()),
            (std::vector<std::string>{"stream.stop", "stream.close", "setRecordingState(false)",
                                      "setStatus('Cancelled', '')", "overlay.hide"}));
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_EQ(api->get_history(), Json::array());
  // A later dictation works and carries none of the cancelled audio.
  model->segments = {{"said"}};
  ASSERT_TRUE(api->_dictation.start());
  ASSERT_TRUE(api->_dictation.stop());
  ASSERT_TRUE(log.wait_for("overlay.hide", 2));
  const auto all = log.events();
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("recognise 16000")), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("clipboard said")), 1);
  ASSERT_EQ(api->get_history().size(), 1u);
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

// Each fault ends the dictation cleanly: the pill hidden, the button off, a status that says
// what happened, the text kept wherever it got, and the next dictation works.
TEST_F(Controller, FaultsEndTheDictationCleanly) {
  const std::string kDash = "\xE2\x80\x94";
  struct Fault {
    const char* name;
    std::function<void(bool)> set;  // on, then off
    std::string status;                          // the last status
    bool in_history;
    bool on_clipboard;
  };
  const Fault faults[] = {
      {"recognition throws", [this](bool on) { model->fail = on; },
       "setStatus('Transcription failed " + kDash + " recogniser failed', 'red')", false, false},
      {"clipboard throws", [this](bool on) { clipboard->fail = on; },
       "setStatus('Paste failed " + kDash + " clipboard unavailable; the text is in the history', 'red')", true, false},
      {"keystroke throws", [this](bool on) { keyboard->fail = on; },
       "setStatus('Paste failed " + kDash + " keystroke refused; the text is in the history and on the clipboard', 'red')",
       true, true},
  };
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"kept words"}};
  // Every dictation here goes to the same window: without the space between them the text
  // on the clipboard is each dictation as spoken.
  api->set_dictation_option("space_between_dictations", false);
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    api->clear_history();
    const size_t before = log.events().size();
    f.set(true);
    dictate_again();
    auto ev = log.events();
    ev.erase(ev.begin(), ev.begin() + static_cast<long>(before));
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.back(), "overlay.hide");
    std::string last_status;
    for (const auto& e : ev) if (e.rfind("setStatus(", 0) == 0) last_status = e;
    EXPECT_EQ(last_status, f.status);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string("setRecordingState(false)")), 1);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string("clipboard kept words")), f.on_clipboard ? 1 : 0);
    const Json h = api->get_history();
    EXPECT_EQ(h.size(), f.in_history ? 1u : 0u);
    if (f.in_history) {
      EXPECT_EQ(h[0]["raw"], "kept words");
    }
    EXPECT_FALSE(api->_dictation._is_recording);
    EXPECT_FALSE(api->_dictation._is_closing);
    EXPECT_EQ(log_text().find("CRITICAL"), std::string::npos);
    // The fault gone, the next dictation goes through.
    f.set(false);
    dictate_again();
    EXPECT_EQ(log.events().back(), "overlay.hide");
    EXPECT_EQ(api->get_history()[0]["raw"], "kept words");
  }
}

// A desktop that lets no program paste: the text goes on the clipboard, no keystroke is
// pressed, and the pill and status ask the user to paste; that is no failure. A recording
// started while that pill is up keeps its own pill.
// A keyboard that waits for the desktop's approval (the portal's): until it has it, the user
// pastes and is told so; once it has it, the same session pastes by itself.
TEST_F(Controller, KeyboardWaitingForApprovalLeavesThePasteToTheUserUntilApproved) {
  const std::string copied = "Copied \xE2\x80\x94 press Ctrl+V";
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"before approval"}};
  keyboard->typing = false;
  dictate();
  auto ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "setStatus('" + copied + "', 'green')"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("clipboard before approval")), ev.end());
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("keys ", 0) == 0; }), 0);

  keyboard->typing = true;
  model->segments = {{"after approval"}};
  dictate_again();
  ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("keys ctrl+v")), ev.end());
  EXPECT_EQ(ev[ev.size() - 2], "setStatus('Ready', 'green')");
  ASSERT_EQ(api->get_history().size(), 2u);
}

TEST_F(Controller, ClipboardOnlyDesktopAsksTheUserToPaste) {
  const std::string copied = "Copied \xE2\x80\x94 press Ctrl+V";
  ApiDeps deps;
  deps.audio = audio;
  deps.clipboard = clipboard;
  deps.keyboard = keyboard;  // present, but this desktop's keystrokes reach no other window
  deps.clipboard_only = true;
  api = std::make_unique<Api>(deps);
  api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
  api->_set_overlay_window(std::make_shared<test::RecordingOverlay>(log));
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"copied words"}};
  api->toggle_recording();
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("setStatus('" + copied + "', 'green')"));
  // Up to the status; the pill follows it.
  auto delivered = events_from("recognise 16000");
  delivered.resize(std::min<size_t>(delivered.size(), 4));
  EXPECT_EQ(delivered, (std::vector<std::string>{
                                                "recognise 16000",
                                                "clipboard copied words",
                                                "setTranscription('copied words', 'copied words', null)",
                                                "setStatus('" + copied + "', 'green')",
                                            }));
  ASSERT_TRUE(log.wait_for("overlay.update " + copied + " green"));
  EXPECT_EQ(api->get_history()[0]["raw"], "copied words");

  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("setStatus('Recording...', 'red')", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto during = events_from("setStatus('" + copied + "', 'green')");
  const auto recording_at = std::find(during.begin(), during.end(), std::string("overlay.update Recording... red"));
  ASSERT_NE(recording_at, during.end());
  EXPECT_EQ(std::find(recording_at, during.end(), std::string("overlay.hide")), during.end());
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("setStatus('" + copied + "', 'green')", 2));
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  const auto ev = log.events();
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("keys ", 0) == 0; }), 0);
  EXPECT_NE(log_text().find(", copied to the clipboard"), std::string::npos) << log_text();
}

TEST_F(Controller, TextThatIsNotUtf8IsRepairedBeforeItIsDelivered) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"caf\xC3 ok \xFF"}};
  dictate();
  const std::string repaired = "caf\xEF\xBF\xBD ok \xEF\xBF\xBD";
  const auto ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "clipboard " + repaired), ev.end());
  EXPECT_EQ(api->get_history()[0]["raw"], repaired);
}

// A dictation that follows one in the same window is joined to it by a space, as the user
// would type it; not into another window, not after one whose paste failed, not when the
// setting is off. The history keeps each dictation as spoken.
TEST_F(Controller, ConsecutiveDictationsIntoOneWindowAreSpaced) {
  load_model();
  audio->recording = tone(16000);
  const auto clipboard_texts = [&] {
    std::vector<std::string> out;
    for (const std::string& e : log.events()) {
      if (e.rfind("clipboard ", 0) == 0) out.push_back(e.substr(10));
    }
    return out;
  };
  keyboard->window_class = "gedit\ngedit";
  model->segments = {{"for your country."}};
  dictate();
  model->segments = {{"If a rule"}};
  dictate_again();
  keyboard->window_class = "firefox\nNavigator";
  model->segments = {{"hello"}};
  dictate_again();
  api->set_dictation_option("space_between_dictations", false);
  model->segments = {{"And so my"}};
  dictate_again();
  api->set_dictation_option("space_between_dictations", true);
  model->segments = {{"again"}};
  dictate_again();
  keyboard->fail = true;  // on the clipboard, never pasted
  model->segments = {{"lost"}};
  dictate_again();
  keyboard->fail = false;
  model->segments = {{"found"}};
  dictate_again();
  EXPECT_EQ(clipboard_texts(), (std::vector<std::string>{"for your country.", " If a rule", "hello", "And so my",
                                                         " again", " lost", " found"}));
  EXPECT_EQ(api->get_history()[0]["raw"], "found");
}

TEST_F(Controller, RecordingStopsAtItsLimitAndIsTranscribed) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"long talk"}};
  api->_config.set("max_recording_minutes", 0.005);  // 0.3 s
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  const auto ev = log.events();
  const auto warn = std::find(ev.begin(), ev.end(), std::string("overlay.update Recording... stops in 1 s red"));
  const auto stop = std::find(ev.begin(), ev.end(), std::string("stream.stop"));
  EXPECT_NE(warn, ev.end());
  EXPECT_LT(warn, stop);
  EXPECT_EQ(api->get_history()[0]["raw"], "long talk");
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_NE(log_text().find("Recording reached its limit of 0.005 minutes"), std::string::npos);
  // A recording stopped by hand before its limit is not stopped again by the timer.
  api->_config.set("max_recording_minutes", 0.01);
  const size_t before = log.events().size();
  dictate_again();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  const auto after = log.events();
  EXPECT_EQ(std::count(after.begin() + static_cast<long>(before), after.end(), std::string("stream.stop")), 1);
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
  bool cut_short = false;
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
  llm->cut_short = c.cut_short;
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
                 nullptr},
        PostCase{"answer_cut_short", true, true, "Fix it.", "Send it", false, kRaw,
                 {kTrans, kProc,
                  "setStatus('LLM answer cut short \xE2\x80\x94 the text is kept as spoken (the answer reached its "
                  "limit of 512 tokens)', 'yellow')",
                  kReady},
                 nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
