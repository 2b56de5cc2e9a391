#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "app/api.h"
#include "app/commands.h"
#include "core/logging.h"
#include "core/jsstr.h"
#include "core/notices.h"
#include "dictation/devices.h"
#include "dictation/history.h"
#include "dictation/recording_file.h"
#include "postprocess/instructions.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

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
    media = std::make_shared<test::FakeMediaPlayers>(log);
    deps.media = media;
    api = std::make_unique<Api>(deps);
    api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
    api->_set_overlay_window(std::make_shared<test::RecordingOverlay>(log));
  }
  void TearDown() override {
    // Let any dictation worker finish before the host object goes.
    for (int i = 0; i < 500 && api && (api->_dictation._is_recording || api->_dictation._is_closing); ++i) {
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
  // A dictation of one second whose recognition waits until `release` is set: recorded,
  // stopped, and being recognised when this returns.
  void dictate_until_recognition(std::promise<void>& release, const std::string& words) {
    load_model();
    audio->recording = tone(16000);
    model->segments = {{words}};
    model->gate = release.get_future().share();
    api->toggle_recording();
    api->toggle_recording();
    ASSERT_TRUE(log.wait_for("recognise 16000"));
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
  std::shared_ptr<test::FakeMediaPlayers> media;  // no players unless a test adds them
  std::unique_ptr<Api> api;
};

// Without a model nothing records; the status says so, and so does the pill for a few seconds
// (the hotkey may be pressed in another application).
// Without a speech model the settings window comes too (hidden, or never shown after a start in
// the background), where one can be downloaded.
TEST_F(Controller, ToggleWithoutModelSetsTheStatusAndShowsANotice) {
  api->toggle_recording();
  EXPECT_EQ(log.events(), (std::vector<std::string>{kNoModel, "overlay.update " + kNoSpeechModelNotice + " ", "overlay.show",
                                                    "page.show"}));
  EXPECT_FALSE(api->_dictation._is_recording);
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  EXPECT_EQ(api->_windows.pill_text(), "");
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
                                                R"(pasted with ctrl\+v \(clipboard \d+ ms, keystroke \d+ ms\), )"
                                                R"(paste not confirmed\n)")))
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
  const std::string check =
      "). Check that a microphone is connected and not muted, that the sound server (PipeWire or PulseAudio) is "
      "running, and the Microphone choice on the Dictate tab.";
  const auto ev = log.events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 3], "setStatus(" + js_str("No microphone could be opened (Invalid sample rate" + check) + ", 'red')");
  EXPECT_EQ(ev[ev.size() - 2], "overlay.update " + kNoMicrophoneNotice + " ");
  EXPECT_EQ(ev.back(), "overlay.show");
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_EQ(api->_dictation._stream, nullptr);

  audio->fail_open = false;
  audio->fail_start = true;
  api->toggle_recording();
  EXPECT_TRUE(log.wait_for("setStatus(" + js_str("No microphone could be opened (Device unavailable" + check) + ", 'red')"));
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_EQ(api->_dictation._stream, nullptr);
  EXPECT_NE(log_text().find("ERROR vesk.api: Mic error: Device unavailable"), std::string::npos);

  // The next toggle starts a recording normally.
  audio->fail_start = false;
  api->toggle_recording();
  EXPECT_TRUE(api->_dictation._is_recording);
}

// Quiet media, once switched on: a playing player is paused while recording and played again
// after the paste, or after a cancel; switched off (the default), it is left alone.
TEST_F(Controller, QuietMediaPausesThePlayersFromTheStartToThePaste) {
  const std::string player = "org.mpris.MediaPlayer2.music";
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"quiet please"}};
  media->set(player, "Playing");
  dictate();
  api->_dictation._quiet.settle();
  EXPECT_EQ(media->status(player), "Playing");

  ASSERT_EQ(api->set_dictation_option("quiet_media", true)["quiet_media"], Json(true));
  ASSERT_TRUE(api->_dictation.start());
  api->_dictation._quiet.settle();
  EXPECT_EQ(media->status(player), "Paused");
  ASSERT_TRUE(api->_dictation.stop());
  ASSERT_TRUE(log.wait_for("overlay.hide", 2));
  api->_dictation._quiet.settle();
  EXPECT_EQ(media->status(player), "Playing");
  const auto ev = events_from("pause " + player);
  const auto paste = std::find(ev.begin(), ev.end(), "keys ctrl+v");
  ASSERT_NE(paste, ev.end()) << "paused, then pasted";
  EXPECT_NE(std::find(paste, ev.end(), "play " + player), ev.end()) << "played again after the paste";

  ASSERT_TRUE(api->_dictation.start());
  api->_dictation._quiet.settle();
  EXPECT_EQ(media->status(player), "Paused");
  ASSERT_TRUE(api->_dictation.cancel());
  api->_dictation._quiet.settle();
  EXPECT_EQ(media->status(player), "Playing");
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
  std::promise<void> release;
  dictate_until_recognition(release, "first");
  // The worker is recognising; a new recording starts with different audio.
  audio->recording = tone(8000);
  api->toggle_recording();
  EXPECT_TRUE(api->_dictation._is_recording);
  release.set_value();
  ASSERT_TRUE(log.wait_for("clipboard first"));
  model->gate = {};
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("recognise 8000"));
  // The first one's end left the second's pill up: the pill hides once, at the second's end.
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  EXPECT_TRUE(log.wait_for("clipboard first"));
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

// A keystroke goes only where the user dictates: while a window of the program holds the
// keyboard focus (a pill that a desktop focused, the settings window), none is sent; the text
// is on the clipboard and the user is told to paste. When the desktop hands the focus back in
// time, the paste goes ahead.
TEST_F(Controller, NoKeystrokeIntoTheProgramsOwnWindowsTheUserIsToldToPaste) {
  const std::string copied = "Copied \xE2\x80\x94 press Ctrl+V";
  auto page = std::make_shared<test::RecordingPage>(log);
  auto pill = std::make_shared<test::RecordingOverlay>(log);
  api->_set_settings_window(page);
  api->_set_overlay_window(pill);
  load_model();
  audio->recording = tone(16000);

  for (const bool pill_has_it : {true, false}) {
    SCOPED_TRACE(pill_has_it ? "the pill" : "the settings window");
    (pill_has_it ? pill->focused : page->focused) = true;
    model->segments = {{"kept on the clipboard"}};
    const auto ev0 = log.events();
    const int hides = static_cast<int>(std::count(ev0.begin(), ev0.end(), std::string("overlay.hide")));
    const auto began = std::chrono::steady_clock::now();
    api->toggle_recording();
    api->toggle_recording();
    ASSERT_TRUE(log.wait_for("overlay.hide", hides + 1));
    EXPECT_GE(std::chrono::steady_clock::now() - began, kFocusReturnWait);
    const auto ev = log.events();
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("keys ", 0) == 0; }), 0);
    EXPECT_NE(std::find(ev.begin() + ev0.size(), ev.end(), "setStatus('" + copied + "', 'green')"), ev.end());
    EXPECT_NE(std::find(ev.begin() + ev0.size(), ev.end(), std::string("clipboard kept on the clipboard")), ev.end());
    pill->focused = page->focused = false;
  }
  EXPECT_NE(log_text().find("a window of VESK holds the keyboard focus"), std::string::npos) << log_text();

  // The focus comes back to the user's window a moment after ours had it: the paste goes on.
  page->focused = true;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    page->focused = false;
  });
  model->segments = {{"pasted after all"}};
  dictate_again();
  release.join();
  const auto ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("keys ctrl+v")), ev.end());
  EXPECT_EQ(ev[ev.size() - 2], "setStatus('Ready', 'green')");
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

// The user's words shape the recognised text before the language model sees it: what the
// model rewrites, the page's "Recognised" text and the history all hold the commands'
// characters and the replacements; with post-processing off that text is pasted.
TEST_F(Controller, YourWordsApplyBeforeTheRewrite) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"Dear team, new paragraph. Please open vs code, period."}};
  api->save_your_words(Json::array(), Json::parse(R"([{"heard": "VS code", "written": "VS Code"}])"));
  api->set_dictation_option("spoken_commands", true);
  const std::string shaped = "Dear team\n\nPlease open VS Code.";
  dictate();
  auto ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "clipboard " + shaped), ev.end());
  EXPECT_EQ(api->get_history()[0]["raw"], shaped);

  api->save_llm_instruction("default", "Grammar Fix", "Fix it.");
  api->set_process_enabled(true);
  api->_processing._llm_obj.store(llm);
  llm->answer = "Rewritten.";
  dictate_again();
  ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "llm " + shaped + " | Fix it."), ev.end());
  EXPECT_EQ(api->get_history()[0]["raw"], shaped);
  EXPECT_EQ(api->get_history()[0]["processed"], "Rewritten.");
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
  api->_config.set("max_recording_minutes", 1.0 / 60);  // the shortest: 1 s
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  const auto ev = log.events();
  const auto warn = std::find(ev.begin(), ev.end(), std::string("overlay.update Recording... stops in 1 s red"));
  const auto stop = std::find(ev.begin(), ev.end(), std::string("stream.stop"));
  EXPECT_NE(warn, ev.end());
  EXPECT_LT(warn, stop);
  EXPECT_EQ(api->get_history()[0]["raw"], "long talk");
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_NE(log_text().find("Recording reached its limit of 0.0166"), std::string::npos) << log_text();
  // A recording stopped by hand before its limit is not stopped again by the timer.
  const size_t before = log.events().size();
  dictate_again();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  const auto after = log.events();
  EXPECT_EQ(std::count(after.begin() + static_cast<long>(before), after.end(), std::string("stream.stop")), 1);
}

// A recording that stopped by itself (its limit here, or the silence after speech) was often
// about to be stopped by the user: a press of the hotkey in the next moments is that stop, not
// the start of a new recording that would run on in the silence. The pill says so. One such
// press is taken; a later one, or one after the moment, starts a recording.
TEST_F(Controller, APressRightAfterTheRecordingStoppedItselfIsTheStopTheUserMeant) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"long talk"}};
  api->_config.set("max_recording_minutes", 1.0 / 60);  // the shortest: 1 s
  std::atomic<std::chrono::steady_clock::time_point> clock{std::chrono::steady_clock::now()};
  api->_dictation.now = [&clock] { return clock.load(); };
  const auto settled = [&] {
    for (int i = 0; i < 500 && api->_dictation._is_closing; ++i) std::this_thread::sleep_for(10ms);
  };
  const auto started = [&] {
    const auto ev = log.events();
    return std::count(ev.begin(), ev.end(), std::string("stream.start"));
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds after;  // from the stop to the press
    bool starts;
    bool command = false;  // `vesk --toggle` instead of the hotkey
  };
  const Case cases[] = {
      {"at_once", 0ms, false},
      {"a_moment_later", 1200ms, false},
      {"after_the_moment", 1600ms, true},
      {"the_toggle_command", 300ms, false, true},
  };
  int stops = 0, starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->toggle_recording();
    ++starts;
    ASSERT_TRUE(api->_dictation._is_recording);
    ASSERT_TRUE(log.wait_for("stream.stop", ++stops));
    settled();
    clock = clock.load() + c.after;
    const size_t before = log.events().size();
    if (c.command) {
      EXPECT_EQ(answer_command(*api, "toggle"), "ok Already stopped; transcribing");
    } else {
      api->toggle_recording();
    }
    if (c.starts) {
      ++starts;
      EXPECT_TRUE(api->_dictation._is_recording);
      api->cancel_recording();
      ++stops;
    } else {
      EXPECT_FALSE(api->_dictation._is_recording) << "a new recording started";
      const auto ev = log.events();
      const bool told = std::any_of(ev.begin() + static_cast<long>(before), ev.end(), [](const std::string& e) {
        return e.rfind("overlay.update Already stopped", 0) == 0;
      });
      EXPECT_TRUE(told) << "the pill did not say what became of the press";
      // The press after it is the user's next recording.
      api->toggle_recording();
      ++starts;
      EXPECT_TRUE(api->_dictation._is_recording);
      api->cancel_recording();
      ++stops;
    }
    EXPECT_EQ(started(), starts);
    // The recording that stopped itself is recognised and kept.
    for (int i = 0; i < 500 && api->get_history().size() < static_cast<size_t>(&c - cases + 1); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(api->get_history().size(), static_cast<size_t>(&c - cases + 1));
  }
  // A stop by hand gives no such moment: the next press records.
  api->_config.set("max_recording_minutes", 5);
  api->toggle_recording();
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("stream.stop", ++stops));
  settled();
  api->toggle_recording();
  EXPECT_TRUE(api->_dictation._is_recording);
  api->cancel_recording();
}

// Two dictations under way at once: the earlier one's end neither hides the later one's pill
// nor overwrites its status, and the command line's status tells the later one.
TEST_F(Controller, AnEarlierDictationsEndLeavesTheLaterOnesPillAndStatus) {
  std::promise<void> release;
  dictate_until_recognition(release, "first words");
  audio->recording = tone(8000);
  api->toggle_recording();  // the second recording runs while the first is recognised
  ASSERT_TRUE(api->_dictation._is_recording);
  const size_t second_began = log.events().size();
  release.set_value();
  ASSERT_TRUE(log.wait_for("clipboard first words"));
  for (int i = 0; i < 200 && api->get_history().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  auto ev = log.events();
  const std::vector<std::string> after(ev.begin() + static_cast<long>(second_began), ev.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), std::string("overlay.hide")), 0);
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& e) { return e.rfind("setStatus(", 0) == 0; }),
            0);
  EXPECT_EQ(api->get_history()[0]["raw"], "first words");
  EXPECT_EQ(answer_command(*api, "status"), "ok recording \xE2\x80\x94 Recording...");
  EXPECT_TRUE(api->_windows.pill_text().rfind("Recording...", 0) == 0) << api->_windows.pill_text();

  // The later one ends as usual.
  model->gate = {};
  model->segments = {{"second words"}};
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  ev = log.events();
  EXPECT_EQ(ev[ev.size() - 2], "setStatus('Ready', 'green')");
  EXPECT_EQ(answer_command(*api, "status"), "ok idle \xE2\x80\x94 Ready");
}

// The other order: a later dictation that ends first hands the pill and the status back to
// the earlier one that is still being recognised.
TEST_F(Controller, ALaterDictationThatEndsFirstGivesThePillBackToTheEarlierOne) {
  std::promise<void> release;
  dictate_until_recognition(release, "first");
  // The second dictation records and is cancelled: the first one's pill comes back.
  api->toggle_recording();
  ASSERT_TRUE(api->_dictation.cancel());
  auto ev = log.events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ev.end() - 3, ev.end()),
            (std::vector<std::string>{"overlay.update Transcribing... yellow", "overlay.show",
                                      "setStatus('Transcribing...', 'yellow')"}));
  EXPECT_EQ(answer_command(*api, "status"), "ok transcribing \xE2\x80\x94 Transcribing...");
  release.set_value();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  ev = log.events();
  EXPECT_EQ(ev[ev.size() - 2], "setStatus('Ready', 'green')");
}

// A dictation that has told how it ended but not yet tidied up (its recording file, its
// players) is over for the user: a later one's end never brings its pill or status back.
TEST_F(Controller, ADictationThatHasEndedIsNotShownAgainWhenALaterOneEnds) {
  DictationSession& s = api->_dictation;
  const auto earlier = s.begin_dictation();
  s.announce_pill(*earlier, "Transcribing...", "yellow");
  s.announce_outcome(*earlier, "Ready", "green");
  const auto later = s.begin_dictation();
  s.announce_pill(*later, "Recording...", "red");
  const size_t before = log.events().size();
  s.announce_outcome(*later, "Cancelled", "");
  s.end_dictation(*later);
  s.end_dictation(*earlier);
  const auto ev = log.events();
  const std::vector<std::string> after(ev.begin() + static_cast<long>(before), ev.end());
  // The pill may be hidden again when the earlier one finally goes; nothing else is shown.
  std::vector<std::string> shown;
  std::unique_copy(after.begin(), after.end(), std::back_inserter(shown));
  EXPECT_EQ(shown, (std::vector<std::string>{"setStatus('Cancelled', '')", "overlay.hide"}));
}

// A recogniser whose text says which recording it got (by its length), so that overlapping
// dictations can be told apart.
class TextBySize : public SpeechModel {
 public:
  explicit TextBySize(test::EventLog& log) : log_(log) {}
  std::vector<Segment> transcribe(const std::vector<float>& samples, const RecognizeOptions&) override {
    log_.add("recognise " + std::to_string(samples.size()));
    if (gate.valid()) gate.wait();
    return {{"said " + std::to_string(samples.size())}};
  }
  std::shared_future<void> gate;

 private:
  test::EventLog& log_;
};

// The application that receives the keystroke reads the clipboard a moment later, as a
// real one does when it handles the key.
class SlowTarget : public test::RecordingKeyboard {
 public:
  SlowTarget(test::EventLog& log, test::RecordingClipboard& clipboard) : RecordingKeyboard(log), clipboard_(clipboard) {}
  void paste_chord(const std::string& mod, const std::string& key) override {
    RecordingKeyboard::paste_chord(mod, key);
    readers.emplace_back([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto text = clipboard_.get_text();
      std::lock_guard l(mu);
      got.push_back(text.value_or("(nothing)"));
    });
  }
  ~SlowTarget() override {
    for (auto& t : readers) t.join();
  }
  std::vector<std::string> pasted() {
    for (auto& t : readers) t.join();
    readers.clear();
    std::lock_guard l(mu);
    return got;
  }

 private:
  test::RecordingClipboard& clipboard_;
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::thread> readers;
};

// Two dictations that deliver at the same moment: each target gets its own dictation's text,
// never the user's earlier clipboard; that comes back once both are done (when asked for).
TEST_F(Controller, OverlappingDeliveriesPasteEachTheirOwnText) {
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restore on" : "restore off");
    auto target = std::make_shared<SlowTarget>(log, *clipboard);
    auto speech = std::make_shared<TextBySize>(log);
    ApiDeps deps;
    deps.audio = audio;
    deps.clipboard = clipboard;
    deps.keyboard = target;
    api = std::make_unique<Api>(deps);
    api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
    api->_set_overlay_window(std::make_shared<test::RecordingOverlay>(log));
    api->_speech._model_obj.store(speech);
    api->_config.set("restore_clipboard", restore);
    // Each target's text exactly as recognised (the space between dictations is tested on its own).
    api->set_dictation_option("space_between_dictations", false);
    clipboard->held = "my password";
    std::promise<void> release;
    speech->gate = release.get_future().share();
    audio->recording = tone(16000);
    const int round = restore ? 1 : 2;
    api->toggle_recording();
    api->toggle_recording();
    ASSERT_TRUE(log.wait_for("recognise 16000", round));
    audio->recording = tone(8000);
    api->toggle_recording();
    api->toggle_recording();
    ASSERT_TRUE(log.wait_for("recognise 8000", round));
    release.set_value();  // both deliver at once
    for (int i = 0; i < 500 && api->get_history().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(api->get_history().size(), 2u);
    std::this_thread::sleep_for(700ms);  // the restore delay has passed
    auto got = target->pasted();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"said 16000", "said 8000"}));
    // With the option off the clipboard keeps the text delivered last.
    const std::optional<std::string> now = clipboard->get_text();
    if (restore) {
      EXPECT_EQ(now, std::optional<std::string>("my password"));
    } else {
      EXPECT_TRUE(now == got[0] || now == got[1]) << now.value_or("(nothing)");
    }
    api->clear_history();
  }
}

// What happens when the history cannot take the entry: the text is still pasted and shown,
// and the status and the log say that it was not saved, and why.
TEST_F(Controller, ADictationTheHistoryCannotTakeSaysSo) {
  const fs::path file = dir / "history.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;  // in the status
  };
  const Case cases[] = {
      {"read-only file",
       [&] {
         test::write_text(file, "[]");
         ::chmod(file.c_str(), 0444);
       },
       "Permission denied"},
      {"a folder in its place", [&] { fs::create_directory(file); }, "is not a file"},
      {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is not a file"},
      {"a link to nowhere", [&] { fs::create_symlink(dir / "nowhere" / "history.json", file); }, "is not a file"},
      {"damaged, and no name free to move it aside",
       [&] {
         test::write_text(file, "[{\"raw\": ");
         test::write_text(dir / "history.json.bad", "x");
         for (int i = 1; i < 1000; ++i) test::write_text(dir / ("history.json.bad." + std::to_string(i)), "x");
       },
       "could not be moved aside"},
  };
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"kept words"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    dictate_again();
    const auto ev = log.events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("keys ctrl+v")), ev.end());
    EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("setTranscription('kept words', 'kept words', null)")),
              ev.end());
    const std::string status = ev[ev.size() - 2];
    EXPECT_EQ(status.rfind("setStatus('Pasted, but not saved in the history \xE2\x80\x94 ", 0), 0u) << status;
    EXPECT_NE(status.find(c.why), std::string::npos) << status;
    EXPECT_NE(log_text().find("ERROR vesk.api: Dictation not saved in the history: "), std::string::npos);
    if (c.name == std::string("damaged, and no name free to move it aside")) {
      EXPECT_EQ(test::read_text(file), "[{\"raw\": ");  // left as it was
    }
    std::error_code ec;
    ::chmod(file.c_str(), 0644);
    fs::remove_all(file, ec);
  }
}

// A stream that fails to stop: what it captured is still recognised and delivered, and the
// status tells of the microphone's failure too.
TEST_F(Controller, AStreamThatFailsToStopStillGivesItsWords) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"words before the fault"}};
  audio->fail_stop = "Device lost";
  dictate();
  const auto ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("clipboard words before the fault")), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("keys ctrl+v")), ev.end());
  EXPECT_EQ(ev[ev.size() - 2], "setStatus('Pasted (the microphone failed to stop: Device lost)', 'yellow')");
  EXPECT_EQ(api->get_history()[0]["raw"], "words before the fault");
  EXPECT_NE(log_text().find("ERROR vesk.api: Mic error while stopping: Device lost"), std::string::npos);
  // The next recording works.
  audio->fail_stop.clear();
  dictate_again();
  EXPECT_EQ(log.events()[log.events().size() - 2], "setStatus('Ready', 'green')");
}

// A cancel while the words are recognised or rewritten: nothing is pasted or saved, the pill
// goes at once and the status says "Cancelled".
TEST_F(Controller, CancelWhileTranscribingOrProcessingPastesNothing) {
  struct Case {
    const char* name;
    bool rewrite;
    const char* waits_at;  // the event after which the dictation waits
    bool by_command;
  };
  for (const Case& c : {Case{"transcribing, by the pill", false, "recognise 16000", false},
                        Case{"processing, by vesk --cancel", true, "llm spoken words | Fix it.", true}}) {
    SCOPED_TRACE(c.name);
    load_model();
    audio->recording = tone(16000);
    model->segments = {{"spoken words"}};
    if (c.rewrite) {
      api->save_llm_instruction("default", "Grammar Fix", "Fix it.");
      api->set_process_enabled(true);
      api->_processing._llm_obj.store(llm);
      llm->answer = "Rewritten words.";
    }
    std::promise<void> release;
    (c.rewrite ? llm->gate : model->gate) = release.get_future().share();
    const size_t before = log.events().size();
    api->toggle_recording();
    api->toggle_recording();
    ASSERT_TRUE(log.wait_for(c.waits_at));
    if (c.by_command) {
      EXPECT_EQ(answer_command(*api, "cancel"), "ok Cancelled");
    } else {
      EXPECT_TRUE(api->_dictation.cancel());
    }
    auto ev = log.events();
    EXPECT_EQ(std::vector<std::string>(ev.end() - 2, ev.end()),
              (std::vector<std::string>{"setStatus('Cancelled', '')", "overlay.hide"}));
    EXPECT_FALSE(api->_dictation.cancel());  // nothing left to cancel
    // The rewrite stops by itself, without its answer.
    if (c.rewrite) {
      EXPECT_TRUE(log.wait_for("llm stopped"));
    }
    release.set_value();
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(10ms);
    ev = log.events();
    const std::vector<std::string> after(ev.begin() + static_cast<long>(before), ev.end());
    for (const auto& e : after) {
      EXPECT_FALSE(e.rfind("clipboard ", 0) == 0 && e != "clipboard read") << e;
      EXPECT_NE(e.rfind("keys ", 0), 0u) << e;
      EXPECT_NE(e.rfind("setTranscription", 0), 0u) << e;
    }
    // Nothing is shown after the cancel (the rewrite's own stop may come after the pill went).
    const auto shown = std::find_if(after.rbegin(), after.rend(), [](const std::string& e) { return e != "llm stopped"; });
    ASSERT_NE(shown, after.rend());
    EXPECT_EQ(*shown, "overlay.hide");
    EXPECT_EQ(api->get_history(), Json::array());
    EXPECT_EQ(answer_command(*api, "status"), "ok idle \xE2\x80\x94 Cancelled");
    model->gate = {};
    llm->gate = {};
    api->set_process_enabled(false);
  }
  // A dictation after them goes through.
  dictate_again();
  EXPECT_EQ(api->get_history()[0]["raw"], "spoken words");
}

// The recording cap takes a stated range: a value beyond it is clamped and logged, one that
// is no positive number gives the default.
TEST_F(Controller, RecordingCapIsClampedToItsRange) {
  struct Case {
    const char* name;
    Json value;
    double minutes;
    const char* logged;  // "" for nothing
  };
  for (const Case& c : {Case{"absent", nullptr, 10, ""}, Case{"in range", 2.5, 2.5, ""},
                        Case{"1e9", 1e9, 1440, "max_recording_minutes 1000000000.0 is outside"},
                        Case{"too short", 0.001, 1.0 / 60, "max_recording_minutes 0.001 is outside"},
                        Case{"negative", -3, 10, "max_recording_minutes -3 is not a positive number"},
                        Case{"text", "ten", 10, "max_recording_minutes \"ten\" is not a positive number"}}) {
    SCOPED_TRACE(c.name);
    api->_config.set("max_recording_minutes", c.value);
    EXPECT_DOUBLE_EQ(api->_dictation.cap_minutes(), c.minutes);
    if (*c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
  }
  // A huge cap no longer stops the recording at once.
  load_model();
  audio->recording = tone(16000);
  api->_config.set("max_recording_minutes", 1e9);
  api->toggle_recording();
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(api->_dictation._is_recording);
  api->_dictation.cancel();
}

// The recording on disk: written while it is captured, kept for Retry once its text is in the
// history (or removed, as the user chooses), never left behind by a cancel.
TEST_F(Controller, TheRecordingIsOnDiskWhileCapturedAndKeptOrRemovedAfter) {
  const fs::path folder = dir / "recordings";
  const fs::path last = folder / "last-recording.wav";
  auto wavs = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    return out;
  };
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"kept on disk"}};
  api->toggle_recording();
  std::this_thread::sleep_for(kSpoolInterval + 500ms);
  auto files = wavs();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("recording-", 0), 0u);
  EXPECT_EQ(fs::file_size(files[0]), 44u + 2 * 16000);  // on disk before the stop
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  EXPECT_EQ(wavs(), std::vector<fs::path>{last});
  EXPECT_EQ(fs::file_size(last), 44u + 2 * 16000);
  EXPECT_EQ(api->get_last_recording(), (Json{{"kept", true}}));

  // Cancelled: nothing stays, the kept one neither changes.
  api->toggle_recording();
  ASSERT_TRUE(api->_dictation.cancel());
  EXPECT_EQ(wavs(), std::vector<fs::path>{last});

  // The setting off: the recording goes once its text is in the history, and so does the
  // one kept before.
  api->set_dictation_option("keep_last_recording", false);
  dictate_again();
  EXPECT_EQ(wavs(), std::vector<fs::path>{});
  EXPECT_EQ(api->get_last_recording(), (Json{{"kept", false}}));
}

// Recordings a crash left behind: recognised at the next start, their words added to the
// history (marked, never pasted) with a notice; one that cannot be read is kept aside.
TEST_F(Controller, RecordingsACrashLeftAreRecoveredIntoTheHistory) {
  const fs::path folder = dir / "recordings";
  // A recording as a killed program leaves it: made by another process, header not yet
  // counting its last samples.
  {
    RecordingFile file(folder, 16000, 1u << 30);
    const std::vector<float> samples(16000, 0.25f);
    file.append(samples.data(), samples.size() / 2);
    file.flush();
    file.append(samples.data(), samples.size() / 2);
    fs::rename(file.path(), folder / "recording-20261215-104200-1-0.wav");
  }
  test::write_text(folder / "recording-20261215-110500-1-1.wav", "not a sound");
  (void)take_damaged_file_notice();
  load_model();
  model->segments = {{"words before the crash"}};
  api->_dictation.recover_recordings();

  const Json h = api->get_history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["raw"], "words before the crash");
  EXPECT_EQ(h[0]["recovered"], true);
  const auto ev = log.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("recognise 16000")), ev.end());  // all of it
  for (const auto& e : ev) {
    EXPECT_NE(e.rfind("keys ", 0), 0u) << e;
    EXPECT_FALSE(e.rfind("clipboard ", 0) == 0 && e != "clipboard read") << e;
  }
  const auto notice = take_damaged_file_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("Recovered a dictation from 10:42 on 2026-12-15"), std::string::npos) << *notice;
  EXPECT_NE(notice->find("A dictation from 11:05 on 2026-12-15 could not be recovered"), std::string::npos) << *notice;
  EXPECT_TRUE(fs::exists(folder / "last-recording.wav"));
  EXPECT_TRUE(fs::exists(folder / "unrecovered-recording-20261215-110500-1-1.wav"));
  EXPECT_EQ(leftover_recordings(folder), std::vector<fs::path>{});
  // Nothing is recovered twice.
  api->_dictation.recover_recordings();
  EXPECT_EQ(api->get_history().size(), 1u);
}

// Retry recognises the kept recording again and adds the new text; Paste again pastes an
// entry into the application under the settings window, which steps aside for it.
TEST_F(Controller, RetryAndPasteAgain) {
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"first try"}};
  dictate();
  EXPECT_EQ(api->get_history()[0]["raw"], "first try");
  model->segments = {{"second try"}};
  auto ev = log.events();
  const auto keys_before = std::count(ev.begin(), ev.end(), std::string("keys ctrl+v"));
  EXPECT_EQ(api->retry_last_recording(), (Json{{"ok", true}}));
  for (int i = 0; i < 500 && api->get_history().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  Json h = api->get_history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["raw"], "second try");
  ASSERT_TRUE(log.wait_for("setStatus('Recognised again \xE2\x80\x94 the new text is in the history', 'green')"));
  ASSERT_TRUE(log.wait_for("overlay.hide", 2));  // the retry is over
  ev = log.events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string("keys ctrl+v")), keys_before);

  // Pasted again into the window the first try went to: it follows that text like a dictation.
  const size_t before = ev.size();
  EXPECT_EQ(api->paste_history_entry(h[1]["timestamp"].get<std::string>()), (Json{{"ok", true}}));
  ASSERT_TRUE(log.wait_for("setStatus('Pasted again', 'green')"));
  ev = log.events();
  EXPECT_EQ(std::vector<std::string>(ev.begin() + static_cast<long>(before), ev.end()),
            (std::vector<std::string>{"page.minimize", "clipboard  first try", "keys ctrl+v", "setStatus('Pasted again', 'green')"}));
  EXPECT_EQ(api->paste_history_entry("1999-01-01T00:00:00"), (Json{{"error", "That entry is no longer in the history"}}));

  // Without a kept recording there is nothing to retry.
  api->clear_history();
  EXPECT_EQ(api->retry_last_recording(), (Json{{"error", "There is no kept recording to recognise again"}}));
}

// A recording file as a killed program leaves it, named as made at 10:42 on 2026-12-15 by
// another process: `seconds` of a tone at 16 kHz.
fs::path leave_recording(const fs::path& folder, double seconds, const std::string& name = "recording-20261215-104200-1-0.wav") {
  fs::path made;
  {
    RecordingFile file(folder, 16000, 1ull << 32);
    const std::vector<float> second(16000, 0.25f);
    for (double left = seconds; left > 0; left -= 1) {
      file.append(second.data(), static_cast<size_t>(std::min(left, 1.0) * 16000));
    }
    file.flush();
    made = file.path();
  }
  fs::rename(made, folder / name);
  return folder / name;
}

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A dictation whose pill lingers after its text reached the history: a kill while it lingers
// leaves nothing for the next start to recover a second time.
TEST_F(Controller, ADictationInTheHistoryLeavesNoRecordingWhileItsPillLingers) {
  struct Case {
    const char* name;
    bool user_pastes;  // the text is only copied: "Copied — press Ctrl+V"
    bool live_text;    // the pill shows the pasted words
    std::string lingering;
  };
  for (const Case& c : {Case{"copied only", true, false, kCopiedOnly}, Case{"words shown", false, true, "lingering words"}}) {
    SCOPED_TRACE(c.name);
    api->clear_history();
    load_model();
    audio->recording = tone(16000);
    model->segments = {{"lingering words"}};
    keyboard->typing = !c.user_pastes;
    api->set_dictation_option("live_text", c.live_text);
    const auto ev = log.events();
    const int hides = static_cast<int>(std::count(ev.begin(), ev.end(), std::string("overlay.hide")));
    api->toggle_recording();
    api->toggle_recording();
    for (int i = 0; i < 500 && api->get_history().empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(api->get_history().size(), 1u);
    // The program may end here, the pill still up.
    const std::vector<fs::path> left = leftover_recordings(dir / "recordings");
    EXPECT_EQ(api->_windows.pill_text(), c.lingering);
    EXPECT_EQ(left, std::vector<fs::path>{});
    ASSERT_TRUE(log.wait_for("overlay.hide", hides + 1));
  }
  keyboard->typing = true;
}

// What the next start does with each kind of recording a crash or kill left behind.
TEST_F(Controller, LeftoverRecordingsAreRecoveredOnceOrRemovedOrSetAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> leave;
    std::vector<std::string> files_after;  // in the recordings folder
    size_t entries;                        // in the history after the start
    const char* notice;                    // "" for none
  };
  const std::string file = "recording-20261215-104200-1-0.wav";
  const Case cases[] = {
      {"killed before the header was written",
       [&](const fs::path& f) { test::write_text(f / file, ""); }, {}, 0, ""},
      {"killed before the first samples were written",
       [&](const fs::path& f) { leave_recording(f, 0, file); }, {}, 0, ""},
      {"header cut short", [&](const fs::path& f) { test::write_text(f / file, std::string("RIFF\x24\0\0\0WAVEfmt ", 16)); }, {}, 0, ""},
      {"its text is in the history already",
       [&](const fs::path& f) {
         leave_recording(f, 1, file);
         test::write_text(app_paths().history_file,
                          "[{\"timestamp\": \"2026-12-15T10:42:05\", \"raw\": \"words\", \"processed\": \"words\", "
                          "\"instruction_name\": null, \"recording\": \"" + file + "\"}]");
       },
       {}, 1, ""},
      {"longer than the recording limit",
       [&](const fs::path& f) {
         api->_config.set("max_recording_minutes", 0.05);  // 3 s
         leave_recording(f, 20, file);
       },
       {"unrecovered-" + file}, 0, "A dictation from 10:42 on 2026-12-15 was not recovered: its recording is longer than"},
      {"words", [&](const fs::path& f) { leave_recording(f, 1, file); }, {"last-recording.wav"}, 1,
       "Recovered a dictation from 10:42 on 2026-12-15"},
  };
  load_model();
  model->segments = {{"words"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api->clear_history();
    api->_config.set("max_recording_minutes", nullptr);
    std::error_code ec;
    fs::remove_all(dir / "recordings", ec);
    fs::create_directories(dir / "recordings");
    c.leave(dir / "recordings");
    (void)take_damaged_file_notice();
    api->_dictation.recover_recordings();
    EXPECT_EQ(file_names(dir / "recordings"), c.files_after);
    EXPECT_EQ(api->get_history().size(), c.entries);
    const auto notice = take_damaged_file_notice();
    if (*c.notice) {
      ASSERT_TRUE(notice);
      EXPECT_NE(notice->find(c.notice), std::string::npos) << *notice;
    } else {
      EXPECT_FALSE(notice) << *notice;
    }
  }
}

// A long recording is recognised as it is read, piece by piece, with its progress in the status.
TEST_F(Controller, ALongLeftoverRecordingIsReadInPiecesWithItsProgress) {
  leave_recording(dir / "recordings", 180);
  load_model();
  model->segments = {{"a long dictation"}};
  api->_dictation.recover_recordings();
  const Json h = api->get_history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["recovered"], true);
  const std::string progress = "setStatus('Recovering a dictation from 10:42 on 2026-12-15 ... ";
  std::vector<std::string> statuses;
  bool recognised_before_the_end_was_read = false;
  bool recognised = false;
  for (const std::string& e : log.events()) {
    if (e.rfind("recognise ", 0) == 0) recognised = true;
    if (e.rfind(progress, 0) == 0) {
      statuses.push_back(e);
      if (recognised && e.find("100 %") == std::string::npos) recognised_before_the_end_was_read = true;
    }
  }
  EXPECT_GE(statuses.size(), 3u);
  EXPECT_TRUE(recognised_before_the_end_was_read);
  // The status says so no longer once it is done.
  const auto ev = log.events();
  const auto last = std::find_if(ev.rbegin(), ev.rend(), [](const std::string& e) { return e.rfind("setStatus(", 0) == 0; });
  ASSERT_NE(last, ev.rend());
  EXPECT_EQ(last->find("Recovering"), std::string::npos) << *last;
}

// At start-up the recovery runs in the background, after the language model has loaded: its
// text gets the same rewrite as a dictation's.
TEST_F(Controller, RecoveryAtStartUpRunsInTheBackgroundAndIsRewritten) {
  leave_recording(dir / "recordings", 1);
  fs::create_directories(app_paths().models_dir / "base");
  test::write_text(app_paths().models_dir / "base" / ".complete", "");
  fs::create_directories(app_paths().llm_models_dir);
  test::write_text(app_paths().llm_models_dir / "qwen2.5-1.5b.complete", "");
  ApiDeps deps;
  deps.audio = audio;
  deps.clipboard = clipboard;
  deps.keyboard = keyboard;
  deps.media = media;
  deps.load_speech_model = [this](const std::string&, const std::string&, const std::string&) { return model; };
  deps.load_post_processor = [this](const std::string&, int, const std::string&) { return llm; };
  api = std::make_unique<Api>(deps);
  api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
  api->_set_overlay_window(std::make_shared<test::RecordingOverlay>(log));
  api->save_llm_instruction("default", "Grammar Fix", "Fix it.");
  api->set_process_enabled(true);
  llm->answer = "Words before the crash.";
  model->segments = {{"words before the crash"}};
  std::promise<void> release;
  model->gate = release.get_future().share();
  std::thread startup([&] {
    api->_load();
    log.add("start-up done");
  });
  ASSERT_TRUE(log.wait_for("recognise 16000"));
  // Start-up is over while the recording is still being recognised.
  EXPECT_TRUE(log.wait_for("start-up done"));
  release.set_value();
  startup.join();
  for (int i = 0; i < 500 && api->get_history().empty(); ++i) std::this_thread::sleep_for(10ms);
  const Json h = api->get_history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["raw"], "words before the crash");
  EXPECT_EQ(h[0]["processed"], "Words before the crash.");
  EXPECT_EQ(h[0]["instruction_name"], "Grammar Fix");
  EXPECT_EQ(h[0]["recovered"], true);
  model->gate = {};
}

// The program ends while a recovered text is being rewritten: the rewrite stops rather than
// hold the end up, and the recording stays for the next start, its words not in the history.
TEST_F(Controller, EndingDuringTheRewriteOfARecoveredTextStopsItAndKeepsTheRecording) {
  const fs::path left = leave_recording(dir / "recordings", 1);
  load_model();
  model->segments = {{"words before the crash"}};
  api->save_llm_instruction("default", "Grammar Fix", "Fix it.");
  api->set_process_enabled(true);
  api->_processing._llm_obj.store(llm);
  std::promise<void> release;
  llm->gate = release.get_future().share();
  api->_dictation.start_recovery();
  ASSERT_TRUE(log.wait_for("llm words before the crash | Fix it."));
  std::thread ending([&] {
    api.reset();
    log.add("ended");
  });
  EXPECT_TRUE(log.wait_for("ended"));
  release.set_value();
  ending.join();
  llm->gate = {};
  EXPECT_TRUE(fs::exists(left));
  EXPECT_EQ(History(app_paths().history_file).read(), Json::array());
}

// A recovered text gets the rewrite a dictation's gets; when the rewrite fails, the notice
// says the text is kept as spoken.
TEST_F(Controller, RecoveredTextIsRewrittenOrTheNoticeSaysItIsNot) {
  struct Case {
    const char* name;
    bool enabled;
    bool fails;
    std::string processed;
    Json instruction_name;
    const char* notice;
  };
  const Case cases[] = {
      {"rewritten", true, false, "Words before the crash.", "Grammar Fix", "its text is in the history."},
      {"the rewrite fails", true, true, "words before the crash", nullptr,
       "its text is in the history as spoken (the language model's rewrite failed)."},
      {"post-processing off", false, false, "words before the crash", nullptr, "its text is in the history."},
  };
  load_model();
  model->segments = {{"words before the crash"}};
  api->save_llm_instruction("default", "Grammar Fix", "Fix it.");
  api->_processing._llm_obj.store(llm);
  llm->answer = "Words before the crash.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api->clear_history();
    leave_recording(dir / "recordings", 1);
    api->set_process_enabled(c.enabled);
    llm->fail = c.fails;
    (void)take_damaged_file_notice();
    api->_dictation.recover_recordings();
    const Json h = api->get_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["raw"], "words before the crash");
    EXPECT_EQ(h[0]["processed"], c.processed);
    EXPECT_EQ(h[0]["instruction_name"], c.instruction_name);
    const auto notice = take_damaged_file_notice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find(std::string("Recovered a dictation from 10:42 on 2026-12-15 \xE2\x80\x94 ") + c.notice),
              std::string::npos)
        << *notice;
  }
}

// Writes beyond this size fail with EFBIG (as on a full disk) while it lives.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
  }
  rlimit before{};
  void (*old_handler)(int) = nullptr;
};

// A clear of the history while a leftover recording is being recovered: its words do not
// come back into the cleared history, nor its file onto the disk.
TEST_F(Controller, ClearingTheHistoryDuringARecoveryKeepsItsWordsOut) {
  leave_recording(dir / "recordings", 1);
  load_model();
  model->segments = {{"words cleared away"}};
  std::promise<void> release;
  model->gate = release.get_future().share();
  api->_dictation.start_recovery();
  ASSERT_TRUE(log.wait_for("recognise 16000"));
  EXPECT_EQ(api->clear_history(), (Json{{"ok", true}}));
  release.set_value();
  for (int i = 0; i < 500 && api->_dictation._recovering; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(api->_dictation._recovering);
  EXPECT_EQ(api->get_history(), Json::array());
  EXPECT_EQ(file_names(dir / "recordings"), std::vector<std::string>{});
  model->gate = {};
}

// The disk fills while recording, from its first write on or already when the file is made:
// the user is told at once, the recording goes on in memory and is delivered, and nothing is
// left behind to be recovered a second time.
TEST_F(Controller, ARecordingThatCannotBeWrittenIsToldAndLeavesNothingToRecover) {
  struct Case {
    const char* name;
    rlim_t room;  // bytes a file may hold
  };
  load_model();
  audio->recording = tone(16000);  // 32 kB on disk
  model->segments = {{"words kept in memory"}};
  for (const Case& c : {Case{"the first write fails", 20000}, Case{"the file cannot be made", 40}}) {
    SCOPED_TRACE(c.name);
    api->clear_history();
    (void)take_damaged_file_notice();
    const auto ev = log.events();
    const int hides = static_cast<int>(std::count(ev.begin(), ev.end(), std::string("overlay.hide")));
    const int told = static_cast<int>(std::count(ev.begin(), ev.end(), std::string("overlay.update Recording... not kept on disk red")));
    {
      FileSizeLimit full(c.room);
      api->toggle_recording();
      ASSERT_TRUE(log.wait_for("setStatus('Recording... not kept on disk \xE2\x80\x94 File too large', 'red')", told + 1));
      EXPECT_TRUE(log.wait_for("overlay.update Recording... not kept on disk red", told + 1));
      EXPECT_TRUE(api->_dictation._is_recording);
      EXPECT_EQ(leftover_recordings(dir / "recordings"), std::vector<fs::path>{});
    }
    api->toggle_recording();
    ASSERT_TRUE(log.wait_for("overlay.hide", hides + 1));
    const auto notice = take_damaged_file_notice();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(std::regex_search(*notice, std::regex("The recording that began at \\d\\d:\\d\\d could not be written to "
                                                      "disk \\(File too large\\)")))
        << *notice;
    // Delivered from memory.
    const auto after = log.events();
    EXPECT_NE(std::find(after.begin() + static_cast<long>(ev.size()), after.end(), "keys ctrl+v"), after.end());
    ASSERT_EQ(api->get_history().size(), 1u);
    EXPECT_EQ(api->get_history()[0]["raw"], "words kept in memory");
    // The next start finds nothing to recover.
    EXPECT_EQ(leftover_recordings(dir / "recordings"), std::vector<fs::path>{});
    api->_dictation.recover_recordings();
    EXPECT_EQ(api->get_history().size(), 1u);
  }
}

// Clearing the history removes the recordings of earlier runs too (recovered or not); a
// recording under way is not touched.
TEST_F(Controller, ClearingTheHistoryRemovesTheRecordingsOfEarlierRuns) {
  const fs::path folder = dir / "recordings";
  leave_recording(folder, 1, "recording-20261215-104200-1-0.wav");
  leave_recording(folder, 1, "unrecovered-recording-20261215-110500-1-1.wav");
  leave_recording(folder, 1, "last-recording.wav");
  load_model();
  audio->recording = tone(16000);
  model->segments = {{"after the clearing"}};
  api->toggle_recording();
  ASSERT_EQ(leftover_recordings(folder).size(), 2u);
  EXPECT_EQ(api->clear_history(), (Json{{"ok", true}}));
  const std::vector<fs::path> left = leftover_recordings(folder);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].filename().string().find("-" + std::to_string(::getpid()) + "-"), std::string::npos);
  api->toggle_recording();
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  EXPECT_EQ(api->get_history().size(), 1u);
  EXPECT_EQ(file_names(folder), std::vector<std::string>{"last-recording.wav"});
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

// A file VESK reads at start that is no regular file (a FIFO, which blocks whoever opens it
// until a writer comes, or a folder): the start goes on without it and the user is told which
// one. Each case holds a FIFO or a folder in place of one file.
TEST(StartUp, AFileThatIsNoRegularFileIsRefusedWithANoticeAndTheStartGoesOn) {
  struct Case {
    const char* file;
    bool fifo;  // else a folder
  };
  const Case cases[] = {
      {"config.json", true},       {"history.json", true}, {"dictionary.txt", true}, {"replacements.json", true},
      {"replacements.json", false}, {"dictionary.txt", false}, {"config.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.fifo ? " as a FIFO" : " as a folder"));
    TempDir dir;
    test::use_app_dir(dir.path());
    take_damaged_file_notice();
    const fs::path path = dir / c.file;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_directories(path / "inside");
    }
    EventLog log;
    std::unique_ptr<Api> api;
    auto started = std::async(std::launch::async, [&] {
      ApiDeps deps;
      deps.audio = std::make_shared<test::FakeAudio>(log);
      deps.clipboard = std::make_shared<test::RecordingClipboard>(log);
      deps.keyboard = std::make_shared<test::RecordingKeyboard>(log);
      deps.media = std::make_shared<test::FakeMediaPlayers>(log);
      api = std::make_unique<Api>(deps);
      return api->get_history();
    });
    if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Stuck in the FIFO's open: a writer lets it go, so that the test ends.
      ADD_FAILURE() << "the start waits on " << c.file;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    const Json history = started.get();
    EXPECT_EQ(history, Json::array());
    // Defaults and nothing of the user's words.
    EXPECT_EQ(api->_speech.your_words().terms(), std::vector<std::string>{});
    EXPECT_EQ(api->_speech.your_words().replacements().size(), 0u);
    const auto notice = take_damaged_file_notice();
    EXPECT_TRUE(notice) << "nobody was told";
    if (notice) {
      EXPECT_NE(notice->find(path.string()), std::string::npos) << *notice;
      EXPECT_NE(notice->find("is not a regular file"), std::string::npos) << *notice;
    }
    // The file stays what it was.
    EXPECT_EQ(c.fifo ? fs::is_fifo(path) : fs::is_directory(path), true);
    api.reset();
  }
}

}  // namespace
}  // namespace vesk
