// The whole dictation cycle on a virtual desktop: the global hotkey pressed with xdotool, the
// virtual microphone playing a recording, the real program recognising it with a random-weight
// model and pasting into a separate window that keeps the focus.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <iostream>
#include <optional>
#include <set>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "dictation/recording_file.h"
#include "dictation/wav_file.h"
#include "overlay/colors.h"
#include "tests/e2e/dictation_fixture.h"
#include "tests/support/terminal_target.h"
#include "tests/support/screen_probe.h"
#include "tests/support/gguf_builder.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kReadyStatus = "Ready \xE2\x80\x94 tiny on cpu (int8)";

class DictationTest : public ::testing::Test {
 protected:
  // An odd screen width, so the pill's position shows the rounding of the centring.
  static void SetUpTestSuite() { desktop_ = new VirtualDesktop("1365x768x24"); }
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

  // Starts the program with post-processing set up and waits until the language model, which
  // loads after the speech model without a status of its own, is there.
  std::unique_ptr<RunningApp> start_with_language_model(const AppSetup& setup) {
    auto app = start(setup, kReadyStatus);
    if (!HasFailure()) {
      EXPECT_TRUE(eventually([&] { return app->log().find("LLM qwen2.5-1.5b loaded") != std::string::npos; }, 60s))
          << app->diagnostics();
    }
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

  // The text of the latest setStatus call, or "".
  static std::string last_status(const std::vector<PageCall>& calls) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->name == "setStatus" && !it->args.empty()) return it->args[0].value_or("");
    }
    return "";
  }

  static std::optional<PageCall> last_transcription(const std::vector<PageCall>& calls, size_t from) {
    std::optional<PageCall> shown;
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].name == "setTranscription") shown = calls[i];
    }
    return shown;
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
  EXPECT_NE(app->log().find(", pasted with ctrl+v"), std::string::npos) << app->log();
}

// Dictation into real terminals: the shown text arrives in the terminal's shell byte for
// byte, through the paste each terminal really has (xterm and rxvt-unicode: Shift+Insert from
// the primary selection; st: Control+Shift+V), and the status says Ready, not "Copied".
TEST_F(DictationTest, SpeechDictatedIntoRealTerminalsArrives) {
  auto app = start(AppSetup{}, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  const std::pair<size_t, const char*> terminals[] = {{0, ", pasted with shift+Insert"},
                                                      {1, ", pasted with shift+Insert"},
                                                      {2, ", pasted with ctrl+shift+v"}};
  for (const auto& [index, logged] : terminals) {
    const Terminal& terminal = real_terminals()[index];
    SCOPED_TRACE(terminal.command[0]);
    TerminalTarget target(terminal, desktop_->env());
    ASSERT_TRUE(target.ready());
    target.focus();
    const size_t log_from = app->log().size();
    const size_t from = dictate(*app, test_data("jfk.wav"));
    ASSERT_TRUE(app->wait_status("Ready", from, 120s)) << app->diagnostics();
    const auto shown = last_transcription(app->calls(), from);
    ASSERT_TRUE(shown && shown->args.size() == 3u);
    const std::string text = shown->args[1].value_or("");
    ASSERT_FALSE(text.empty());
    // Each terminal is a new window class: no space before the text.
    EXPECT_TRUE(eventually([&] { return target.typed() == text; }, 10s))
        << "terminal: '" << target.typed() << "' shown: '" << text << "'";
    EXPECT_NE(app->log().find(logged, log_from), std::string::npos) << app->log().substr(log_from);
  }
}

// A kill during a recording, or during its recognition, loses nothing: the next start of the
// program on the same data folder recognises the recording it left on disk, puts the words in
// the history (marked recovered, never pasted) and says so. A kill once the words are in the
// history, while the pill still shows them, leaves nothing to recover: they are there once.
TEST_F(DictationTest, WordsSurviveAKillDuringRecordingOrRecognitionAndAreNeverDoubled) {
  enum Phase { kRecording, kRecognising, kPillShowsTheWords };
  struct Case {
    const char* name;
    Phase phase;
    size_t left_on_disk;  // recordings the kill leaves to recover
  };
  for (const Case& c : {Case{"killed while recording", kRecording, 1}, Case{"killed while recognising", kRecognising, 1},
                        Case{"killed while the pill shows the pasted words", kPillShowsTheWords, 0}}) {
    SCOPED_TRACE(c.name);
    AppSetup setup;
    setup.more_settings = R"({"recognise_while_speaking": false, "live_text": true})";
    auto first = start(setup, kReadyStatus);
    ASSERT_FALSE(HasFailure());
    const size_t from = first->calls().size();
    press_hotkey();
    ASSERT_TRUE(first->wait_status("Recording...", from, 20s)) << first->diagnostics();
    desktop_->microphone().play(test_data("jfk.wav"));
    if (c.phase == kRecording) {
      std::this_thread::sleep_for(2500ms);  // the last words reach the disk
    } else {
      press_hotkey();
      ASSERT_TRUE(first->wait_status("Transcribing...", from, 20s)) << first->diagnostics();
    }
    if (c.phase == kPillShowsTheWords) {
      ASSERT_TRUE(eventually([&] { return !history(*first).empty(); }, 120s)) << first->diagnostics();
    }
    first->kill_hard();
    ASSERT_EQ(history(*first).size(), c.phase == kPillShowsTheWords ? 1u : 0u)
        << "the dictation was not where the kill was meant to find it: nothing was tested";
    const fs::path recordings = first->dir() / "recordings";
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(recordings)) left += e.path().filename().string().rfind("recording-", 0) == 0;
    EXPECT_EQ(left, c.left_on_disk);

    RunningApp second(*desktop_, {(first->dir() / "vesk").string()}, {}, first->dir());
    if (c.phase == kPillShowsTheWords) {
      ASSERT_TRUE(second.wait_status(kReadyStatus, 0, 120s)) << second.diagnostics();
      EXPECT_EQ(history(second).size(), 1u);
      EXPECT_EQ(second.log().find("Recovering the dictation from"), std::string::npos) << second.log();
      second.kill_hard();
      continue;
    }
    ASSERT_TRUE(eventually([&] { return !history(second).empty(); }, 120s)) << second.diagnostics();
    const auto entries = history(second);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["recovered"], true);
    EXPECT_FALSE(entries[0]["raw"].get<std::string>().empty());
    std::cout << "recovered: " << entries[0]["raw"].get<std::string>() << "\n";
    EXPECT_NE(second.log().find("Recovering the dictation from"), std::string::npos) << second.log();
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& c : second.calls()) {
            if (c.name == "showNotice" && c.args.size() == 1 && c.args[0] &&
                c.args[0]->find("Recovered a dictation from ") == 0) {
              return true;
            }
          }
          return false;
        },
        10s))
        << second.diagnostics();
    // Kept for Retry, and nothing left to recover at the next start.
    EXPECT_TRUE(fs::exists(recordings / "last-recording.wav"));
    for (const auto& e : fs::directory_iterator(recordings)) {
      EXPECT_NE(e.path().filename().string().rfind("recording-", 0), 0u) << e.path();
    }
    second.kill_hard();
  }
}

// Recordings that earlier runs left, found by the real program at its start: one that holds
// only its header goes without a word, one longer than the recording limit is kept aside
// with a notice, and a long one is recognised in the background, read piece by piece with its
// progress in the status, its words added to the history once.
TEST_F(DictationTest, LeftoverRecordingsAtStartUpAreSortedOutInTheBackground) {
  AppSetup setup;
  setup.more_settings = R"({"max_recording_minutes": 1})";
  auto first = start(setup, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  first->kill_hard();
  const fs::path recordings = first->dir() / "recordings";
  // Made by other runs (their process ids are not the program's): header only; 80 s of a tone
  // (the limit is 60 s); the speech five times over (55 s).
  const auto leave = [&](const std::string& name, const std::function<void(RecordingFile&)>& fill, int rate) {
    fs::path made;
    {
      RecordingFile file(recordings, rate, 1ull << 32);
      fill(file);
      file.flush();
      made = file.path();
    }
    fs::rename(made, recordings / name);
  };
  leave("recording-20261215-104200-1-0.wav", [](RecordingFile&) {}, 16000);
  leave("recording-20261215-110000-1-1.wav", [](RecordingFile& f) {
    const std::vector<float> tone(16000 * 80, 0.2f);
    f.append(tone.data(), tone.size());
  }, 16000);
  WavReader speech(test_data("jfk.wav"));
  std::vector<float> samples;
  ASSERT_GT(speech.read(samples, speech.frames()), 0u);
  leave("recording-20261215-113000-1-2.wav", [&](RecordingFile& f) {
    for (int i = 0; i < 5; ++i) f.append(samples.data(), samples.size());
  }, speech.rate());

  RunningApp second(*desktop_, {(first->dir() / "vesk").string()}, {}, first->dir());
  ASSERT_TRUE(eventually([&] { return !history(second).empty(); }, 240s)) << second.diagnostics();
  const auto entries = history(second);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["recovered"], true);
  EXPECT_EQ(entries[0]["recording"], "recording-20261215-113000-1-2.wav");
  const std::string progress = "Recovering a dictation from 11:30 on 2026-12-15 ... ";
  std::set<std::string> shown;
  size_t last_progress = 0;
  bool notice_long = false, notice_failed = false;
  ASSERT_TRUE(eventually(
      [&] {
        const auto calls = second.calls();
        for (size_t i = 0; i < calls.size(); ++i) {
          const auto& c = calls[i];
          if (c.name == "setStatus" && !c.args.empty() && c.args[0] && c.args[0]->rfind(progress, 0) == 0) {
            shown.insert(c.args[0]->substr(progress.size()));
            last_progress = i;
          }
          if (c.name == "showNotice" && c.args.size() == 1 && c.args[0]) {
            notice_long = notice_long || c.args[0]->find("A dictation from 11:00 on 2026-12-15 was not recovered: its "
                                                         "recording is longer than the recording limit (1 minute)") !=
                                             std::string::npos;
            notice_failed = notice_failed || c.args[0]->find("could not be recovered") != std::string::npos;
          }
        }
        return notice_long;
      },
      20s))
      << second.diagnostics();
  EXPECT_FALSE(notice_failed) << second.diagnostics();
  std::string steps;
  for (const auto& s : shown) steps += s + ", ";
  EXPECT_GE(shown.size(), 3u) << steps;  // read a piece at a time, and said so
  // The status is the program's own again once the recovery is over.
  EXPECT_TRUE(second.wait_status(kReadyStatus, last_progress + 1, 20s)) << second.diagnostics();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(recordings)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"last-recording.wav", "unrecovered-recording-20261215-110000-1-1.wav"}));
  second.kill_hard();
}

// The command line instead of the hotkey: `vesk --toggle` twice, each answering at once, and
// the text arrives in the focused window as with the hotkey.
TEST_F(DictationTest, ToggleCommandDictatesIntoTheFocusedWindow) {
  auto app = start(AppSetup{}, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  TargetWindow target(*desktop_);
  auto vesk = [&](const std::string& option) {
    return capture_command({"/bin/sh", "-c", "\"$0\" \"$1\" 2>&1; echo \"status=$?\"",
                            (app->dir() / "vesk").string(), option},
                           desktop_->env())
        .out;
  };

  const size_t from = app->calls().size();
  EXPECT_EQ(vesk("--toggle"), "Recording\nstatus=0\n");
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  EXPECT_EQ(vesk("--status"), "recording \xE2\x80\x94 Recording...\nstatus=0\n");
  desktop_->microphone().play(test_data("jfk.wav"));
  EXPECT_EQ(vesk("--toggle"), "Stopped; transcribing\nstatus=0\n");
  const auto done = app->wait_status("Ready", from, 120s);
  ASSERT_TRUE(done) << app->diagnostics();
  const auto shown = last_transcription(app->calls(), from);
  ASSERT_TRUE(shown);
  const std::string text = shown->args[1].value_or("");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(eventually([&] { return target.text() == text; }, 10s))
      << "field: '" << target.text() << "' shown: '" << text << "'";
  EXPECT_EQ(vesk("--status"), "idle \xE2\x80\x94 Ready\nstatus=0\n");
  // No key was grabbed or pressed: the focus never left the field.
  expect_kept_focus(target, 0);
}

// Hold-to-talk with the real program: recording runs while Control+Space is held, through
// seconds of speech, and stops on release; a tap and Escape drop it.
TEST_F(DictationTest, HoldToTalkDictatesWhileHeldAndATapOrEscapeDropsTheRecording) {
  AppSetup setup;
  setup.more_settings = R"({"hotkey_mode": "hold"})";
  auto app = start(setup, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  TargetWindow target(*desktop_);
  auto xdotool = [&](const std::string& action, const std::string& keys) {
    ASSERT_EQ(run_command({"xdotool", action, keys}, desktop_->env()), 0);
  };

  size_t from = app->calls().size();
  xdotool("keydown", "ctrl+space");
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  desktop_->microphone().play(test_data("jfk.wav"));
  // Still recording after seconds of key repeat.
  EXPECT_FALSE(app->wait_status("Transcribing...", from, 1ms)) << app->diagnostics();
  xdotool("keyup", "ctrl+space");
  ASSERT_TRUE(app->wait_status("Ready", from, 120s)) << app->diagnostics();
  const auto shown = last_transcription(app->calls(), from);
  ASSERT_TRUE(shown && shown->args.size() == 3 && shown->args[1]);
  EXPECT_TRUE(eventually([&] { return target.text() == *shown->args[1]; }, 10s)) << target.text();
  EXPECT_EQ(trace(app->calls(), from),
            (std::vector<std::string>{"status:Recording...|red", "recording:true", "status:Transcribing...|yellow",
                                      "recording:false", "transcription", "status:Ready|green"}));

  // A tap: nothing recognised, pasted or kept.
  from = app->calls().size();
  xdotool("key", "ctrl+space");
  EXPECT_TRUE(app->wait_status("Too short \xE2\x80\x94 hold Control+Space while you speak", from, 20s))
      << app->diagnostics();
  // Escape while holding: cancelled, and the release after it does nothing more.
  from = app->calls().size();
  xdotool("keydown", "ctrl+space");
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  desktop_->microphone().play(test_data("jfk.wav"));
  xdotool("key", "Escape");
  EXPECT_TRUE(app->wait_status("Cancelled", from, 20s)) << app->diagnostics();
  xdotool("keyup", "ctrl+space");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(last_status(app->calls()), "Cancelled");
  EXPECT_EQ(history(*app).size(), 1u);
  EXPECT_EQ(target.text(), *shown->args[1]);
  EXPECT_EQ(count_of(app->log(), "INFO vesk.api: Dictation: "), 1u) << app->log();
}

TEST_F(DictationTest, SilenceNoiseAndClicksGiveNoSpeechDetectedAndNothingElse) {
  auto app = start(AppSetup{}, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  TargetWindow target(*desktop_);

  // No words, no "Thank you.", no "(wind blowing)": silence, a fan (brown noise) and typing.
  const std::vector<fs::path> sounds = {
      desktop_->silence(3),
      desktop_->sox_sound("fan", {"synth", "5", "brownnoise", "vol", "0.5"}),
      desktop_->sox_sound("keyboard", {"synth", "0.15", "whitenoise", "vol", "0.8", "fade", "q", "0.001", "0.15",
                                       "0.145", "repeat", "26"}),
  };
  for (const auto& sound : sounds) {
    SCOPED_TRACE(sound.filename().string());
    const size_t from = dictate(*app, sound);
    ASSERT_TRUE(app->wait_status("No speech detected", from, 120s)) << app->diagnostics();
    EXPECT_EQ(trace(app->calls(), from),
              (std::vector<std::string>{"status:Recording...|red", "recording:true", "status:Transcribing...|yellow",
                                        "recording:false", "status:No speech detected|"}))
        << app->diagnostics();
  }
  // Give a stray paste the chance to show before looking.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(target.exists_text()) << target.text();
  EXPECT_FALSE(fs::exists(app->dir() / "history.json"));
  expect_kept_focus(target, 2 * static_cast<int>(sounds.size()));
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
  EXPECT_EQ(app->log().find("Dictation: "), std::string::npos);
  // Outside the settings window the pill says so for a few seconds, then goes.
  const DisplayEnv& env = desktop_->env();
  const Rect pill{(screen_width(env) - 260) / 2, 10, 260, 44};
  const auto pill_viewable = [&] {
    const std::string id = window_with_geometry(env, pill);
    return !id.empty() && is_viewable(env, id);
  };
  ASSERT_TRUE(eventually(pill_viewable, 10s)) << "no mapped " << pill.geometry() << " window";
  screenshot(env, "dictation_pill_no_speech_model.png");
  EXPECT_TRUE(eventually([&] { return !pill_viewable(); }, 15s));
}

TEST_F(DictationTest, PostProcessingPastesTheLanguageModelsAnswer) {
  AppSetup setup;
  setup.llm_answer = "Fixed now.";
  setup.process_enabled = true;
  auto app = start_with_language_model(setup);
  ASSERT_FALSE(HasFailure());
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
  // The model's whole answer, ended by the model.
  const std::string answer = "Fixed now.";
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

// The pill during a real dictation: where the X server has it, whether it is mapped, and what
// its pixels show in each state, while the target window keeps the focus.
TEST_F(DictationTest, PillShowsEachStateAtTheTopCentreAndHidesAfterReady) {
  auto app = start(AppSetup{}, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  TargetWindow target(*desktop_);
  const DisplayEnv& env = desktop_->env();
  const int width = screen_width(env);
  ASSERT_EQ(width % 2, 1) << "the centring is checked on an odd width";
  // Top centre, rounded down: floor((W - 260) / 2), 10 pixels from the top.
  const Rect pill{(width - 260) / 2, 10, 260, 44};
  const int dot_x = pill.x + 24, dot_y = pill.y + 22;  // the status dot at the pill's left end
  const Rect text_area{pill.x + 38, pill.y + 12, 110, 20};
  const auto pill_viewable = [&] {
    const std::string id = window_with_geometry(env, pill);
    return !id.empty() && is_viewable(env, id);
  };

  ASSERT_FALSE(pill_viewable());
  const fs::path before = screenshot(env, "dictation_pill_before.png");

  // Recording: the pill is mapped at the top centre with the red dot and light text.
  const size_t from = app->calls().size();
  press_hotkey();
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  ASSERT_TRUE(eventually(pill_viewable, 10s)) << "no mapped " << pill.geometry() << " window";
  fs::path recording;
  EXPECT_TRUE(eventually(
      [&] {
        recording = screenshot(env, "dictation_pill_recording.png");
        return pixel(recording, dot_x, dot_y) == COLORS.at("red");
      },
      10s))
      << "dot: " << pixel(recording, dot_x, dot_y);
  // The pill's own background, above the cancel button at its right end.
  EXPECT_LE(channel_distance(pixel(recording, pill.x + 235, pill.y + 5), "#0c1117"), 10);
  EXPECT_GE(brightest(recording, text_area), 180);
  EXPECT_GT(differing_pixels(before, recording, pill), 1000);
  EXPECT_TRUE(target.has_input_focus());

  desktop_->microphone().play(test_data("jfk.wav"));
  press_hotkey();

  // Transcribing: frames are taken while the page still shows "Transcribing..." (checked
  // after each frame), until one shows the yellow dot. Without post-processing no other
  // state has a yellow dot.
  ASSERT_TRUE(app->wait_status("Transcribing...", from, 20s)) << app->diagnostics();
  fs::path transcribing;
  bool seen = false;
  int frames = 0;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < give_up) {
    transcribing = screenshot(env, "dictation_pill_transcribing.png");
    ++frames;
    const bool still = last_status(app->calls()) == "Transcribing...";
    if (!still) break;
    if (pixel(transcribing, dot_x, dot_y) == COLORS.at("yellow")) {
      seen = pill_viewable();
      if (seen) break;
    }
  }
  ASSERT_TRUE(seen) << "recognition ended before a frame showed the pill's transcribing state (" << frames
                    << " frames)\n" << app->diagnostics();
  EXPECT_GE(brightest(transcribing, text_area), 180);
  // The text changed with the state.
  EXPECT_GT(differing_pixels(recording, transcribing, text_area), 50);
  EXPECT_TRUE(target.has_input_focus());

  // Ready: the pill is unmapped and the screen there is as it was before the first show.
  ASSERT_TRUE(app->wait_status("Ready", from, 120s)) << app->diagnostics();
  EXPECT_TRUE(eventually([&] { return !pill_viewable(); }, 10s));
  const fs::path after = screenshot(env, "dictation_pill_hidden.png");
  EXPECT_EQ(differing_pixels(before, after, pill), 0);
  EXPECT_TRUE(eventually([&] { return !target.text().empty(); }, 10s));
  expect_kept_focus(target);
}

// With an English-only model (the trained tiny.en) and German ticked for switching, the page
// says so beside the ticks once the model is loaded, naming a model of 99 languages to get,
// before the language hotkey is ever pressed.
TEST_F(DictationTest, AnEnglishOnlyModelIsToldBesideTheTickedLanguages) {
  AppSetup setup;
  setup.trained_speech_model = true;
  setup.more_settings = R"({"switch_languages": ["en", "de"], "language_hotkey": "ctrl+alt+l"})";
  auto app = start(setup, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  const std::string said = "<div id=\"switch-languages-problem\" class=\"result bad\" role=\"status\">The speech model "
                           "tiny recognises English only: the language hotkey cannot switch to German. Download ";
  EXPECT_TRUE(eventually([&] { return app->page().find(said) != std::string::npos; }, 20s)) << app->page();
}

// The pill's input meter follows the microphone: its bar is empty while the microphone hears
// silence and filled, and moving, while speech plays (screenshots of the real pill half a
// second apart).
TEST_F(DictationTest, PillMeterIsEmptyAtSilenceAndMovesWithSpeech) {
  auto app = start(AppSetup{}, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  TargetWindow target(*desktop_);
  const DisplayEnv& env = desktop_->env();
  const int width = screen_width(env);
  const Rect pill{(width - 260) / 2, 10, 260, 44};
  // Right of the status text: the elapsed time and the level bar (the red dot is at the left end).
  const Rect meter{pill.x + 120, pill.y + 12, 110, 20};
  const auto bar = [&](const std::string& name) {
    return colour_pixels(screenshot(env, "dictation_meter_" + name + ".png"), meter, COLORS.at("red"), 40);
  };

  const size_t from = app->calls().size();
  press_hotkey();
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  // The meter shows within a second; the microphone has heard nothing but silence.
  std::this_thread::sleep_for(1500ms);
  const long silent = bar("silence");
  EXPECT_LE(silent, 2);

  const pid_t player = desktop_->microphone().play_async(test_data("jfk.wav"));
  ASSERT_GT(player, 0);
  std::vector<long> speaking;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);
    speaking.push_back(bar("speech_" + std::to_string(i)));
  }
  int status = 0;
  ::waitpid(player, &status, 0);
  press_hotkey();
  ASSERT_TRUE(app->wait_status("Ready", from, 120s)) << app->diagnostics();

  std::string counts;
  for (long n : speaking) counts += std::to_string(n) + " ";
  // A full bar is 34 x 6 pixels; speech at a normal level fills well over a third of it.
  EXPECT_GE(*std::max_element(speaking.begin(), speaking.end()), 80) << counts;
  EXPECT_GT(std::set<long>(speaking.begin(), speaking.end()).size(), 1u) << "the bar never moved: " << counts;
}

// With the words shown while speaking, the real pill shows them during a real-time playback
// of real speech (the trained model): the text takes two lines in the pill where "Recording..."
// takes one, nothing reaches the target window before the stop, and the dictation is pasted
// after it.
TEST_F(DictationTest, PillShowsTheWordsSoFarWhileSpeaking) {
  AppSetup setup;
  setup.trained_speech_model = true;
  setup.more_settings = R"({"live_text": true})";
  auto app = std::make_unique<RunningApp>(*desktop_, setup);
  ASSERT_TRUE(app->wait_status(kReadyStatus, 0, 120s)) << app->diagnostics();
  TargetWindow target(*desktop_);
  const DisplayEnv& env = desktop_->env();
  const int width = screen_width(env);
  const Rect pill{(width - 260) / 2, 10, 260, 44};
  // Above and below the one centred line of "Recording..." (its glyphs take rows 16 to 28 of
  // the pill): only two lines of words reach there.
  const Rect above{pill.x + 28, pill.y + 9, 122, 6};
  const Rect below{pill.x + 28, pill.y + 29, 122, 4};
  const std::string text_colour = "#e0e0e0";
  const auto lines = [&](const std::string& name) {
    const auto png = screenshot(env, "dictation_words_" + name + ".png");
    return std::make_pair(colour_pixels(png, above, text_colour, 70), colour_pixels(png, below, text_colour, 70));
  };

  const size_t from = app->calls().size();
  press_hotkey();
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  std::this_thread::sleep_for(1000ms);
  const auto label = lines("label");
  EXPECT_LE(label.first + label.second, 2) << "\"Recording...\" already reaches above or below its line";

  const pid_t player = desktop_->microphone().play_async(test_data("jfk.wav"));
  ASSERT_GT(player, 0);
  std::vector<std::pair<long, long>> seen;
  for (int i = 0; i < 26; ++i) {
    std::this_thread::sleep_for(500ms);
    seen.push_back(lines("speech_" + std::to_string(i)));
  }
  int status = 0;
  ::waitpid(player, &status, 0);
  EXPECT_EQ(target.text(), "") << "pasted before the stop";
  press_hotkey();
  ASSERT_TRUE(app->wait_status("Ready", from, 120s)) << app->diagnostics();

  std::string counts;
  bool two_lines = false;
  for (const auto& [a, b] : seen) {
    counts += std::to_string(a) + "/" + std::to_string(b) + " ";
    two_lines = two_lines || (a >= 20 && b >= 20);
  }
  EXPECT_TRUE(two_lines) << "no screenshot shows two lines of words: " << counts;
  EXPECT_TRUE(eventually([&] { return target.text().find("what your country can do for you") != std::string::npos; }, 10s))
      << target.text();
}

// With auto-stop on, the hotkey is pressed once: the recording of real speech from the
// microphone stops by itself in the silence after it and the words are pasted.
TEST_F(DictationTest, AutoStopEndsTheRecordingInTheSilenceAfterSpeech) {
  AppSetup setup;
  setup.trained_speech_model = true;
  setup.more_settings = R"({"auto_stop": true, "auto_stop_seconds": 2})";
  auto app = std::make_unique<RunningApp>(*desktop_, setup);
  ASSERT_TRUE(app->wait_status(kReadyStatus, 0, 120s)) << app->diagnostics();
  TargetWindow target(*desktop_);
  const size_t from = app->calls().size();
  press_hotkey();
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  // Silence before the speech stops nothing.
  std::this_thread::sleep_for(3s);
  desktop_->microphone().play(test_data("jfk.wav"));
  ASSERT_TRUE(app->wait_status("Ready", from, 120s)) << app->diagnostics();
  EXPECT_NE(app->log().find("Recording stopped after 2 s without speech"), std::string::npos) << app->log();
  EXPECT_TRUE(eventually([&] { return target.text().find("what your country can do for you") != std::string::npos; }, 10s))
      << target.text();
}

// A language model whose answer cannot be used leaves the recognised text to be delivered:
// a blank answer silently, a failure with a yellow status before "Ready".
TEST_F(DictationTest, PostProcessingWithoutAUsableAnswerDeliversTheRawText) {
  const std::string failed = "LLM failed \xE2\x80\x94 ";
  const std::string cut = "LLM answer cut short \xE2\x80\x94 the text is kept as spoken (the answer reached its limit of 512 tokens)";
  const struct {
    std::string name;
    int favoured_token;
    std::optional<std::string> instruction;  // nothing: the built-in "Grammar Fix"
    std::string failure;                     // the start of the failure status; "" for none
  } cases[] = {
      // The most probable first token ends the generation: an empty answer.
      {"blank answer", kEosToken, std::nullopt, ""},
      // Every byte is a token: an instruction of 1100 bytes does not fit in the context.
      {"request longer than the context", byte_token('k'), std::string(1100, 'x'),
       failed + "instruction and transcription too long for the language model ("},
      // The answer never ends: cut at the limit, it does not replace the dictation.
      {"answer cut at the token limit", byte_token('k'), std::nullopt, cut},
  };
  // The first 4 s of jfk.wav, recognised by the trained tiny.en: a short text, the same in
  // every run, so the request leaves room for an answer of 512 tokens in the context of 1024
  // (a long text fails as too long for the context instead of being cut at the limit; the
  // random-weight recogniser's text of the same audio once ran to 336 characters).
  TempDir sounds;
  const fs::path clip = sounds / "jfk_4s.wav";
  {
    const std::vector<float> jfk = read_wav16(test_data("jfk.wav"));
    write_wav(clip, std::vector<float>(jfk.begin(), jfk.begin() + std::min<size_t>(jfk.size(), 4 * 16000)), 16000);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppSetup setup;
    setup.trained_speech_model = true;
    setup.llm_token = c.favoured_token;
    setup.process_enabled = true;
    setup.instruction_text = c.instruction;
    auto app = start_with_language_model(setup);
    ASSERT_FALSE(HasFailure());
    TargetWindow target(*desktop_);

    const size_t from = dictate(*app, clip);
    ASSERT_TRUE(app->wait_status("Ready", from, 180s)) << app->diagnostics();
    const auto calls = app->calls();
    std::vector<std::string> expected = {"status:Recording...|red", "recording:true", "status:Transcribing...|yellow",
                                         "recording:false", "status:Processing...|"};
    if (!c.failure.empty()) expected.push_back("<failure>");
    expected.insert(expected.end(), {"transcription", "status:Ready|green"});
    auto seen = trace(calls, from);
    // The failure's message carries token counts: its start is checked, then it is set aside.
    for (auto& entry : seen) {
      if (entry == "status:" + cut + "|yellow" && c.failure == cut) {
        entry = "<failure>";
      } else if (entry.starts_with("status:" + failed)) {
        EXPECT_TRUE(entry.starts_with("status:" + c.failure)) << entry;
        EXPECT_TRUE(entry.ends_with(" tokens, the context holds 1024)|yellow")) << entry;
        entry = "<failure>";
      }
    }
    EXPECT_EQ(seen, expected) << app->diagnostics();

    const auto shown = last_transcription(calls, from);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->args.size(), 3u);
    const std::string raw = shown->args[0].value_or("");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(shown->args[1], raw);
    EXPECT_EQ(shown->args[2], std::nullopt);
    EXPECT_TRUE(eventually([&] { return target.text() == raw; }, 10s)) << target.text();
    const auto entries = history(*app);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["raw"], raw);
    EXPECT_EQ(entries[0]["processed"], raw);
    EXPECT_TRUE(entries[0]["instruction_name"].is_null());

    const std::string log = app->log();
    EXPECT_EQ(log.find(", rewritten to "), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR vesk.api: LLM processing failed: instruction and transcription too long") !=
                  std::string::npos,
              c.failure.starts_with(failed))
        << log;
    EXPECT_EQ(log.find("WARNING vesk.api: LLM answer cut short") != std::string::npos, c.failure == cut) << log;
    expect_kept_focus(target);
  }
}

// Another program holds Control+Space before the app starts: the app says so, goes on, and
// its record button records.
TEST_F(DictationTest, HotkeyHeldByAnotherProgramLeavesTheRecordButton) {
  TempDir scratch;
  const fs::path holder_notes = scratch / "holder";
  ChildProcess holder({(fs::path(VESK_BINARY_DIR) / "tests" / "e2e" / "e2e_key_holder").string(),
                       holder_notes.string()},
                      desktop_->env());
  ASSERT_TRUE(eventually([&] { return read_or_empty(holder_notes) == "held\n"; }, 10s));

  auto app = start(AppSetup{}, kReadyStatus);
  ASSERT_FALSE(HasFailure());
  const std::string warning =
      "The global hotkey is off: Control+Space is already used by another program "
      "\xE2\x80\x94 use the record button";
  EXPECT_NE(app->log().find("WARNING vesk.api: Global hotkey unavailable: Control+Space is already used by "
                            "another program"),
            std::string::npos)
      << app->log();
  // The page shows it on a line of its own, which the statuses do not overwrite.
  const std::regex line(R"re(<div id="hotkey-warning"[^>]*>([^<]*)</div>)re");
  std::smatch m;
  std::string html = app->page_html();
  ASSERT_TRUE(std::regex_search(html, m, line)) << html;
  EXPECT_EQ(m[1], warning);
  // The hint to press the combination is gone.
  EXPECT_TRUE(std::regex_search(html, std::regex(R"re(<div class="hint" style="display: none;">or press)re")))
      << html;

  // The combination reaches the program that holds it, not the app.
  const size_t from = app->calls().size();
  press_hotkey();
  ASSERT_TRUE(eventually([&] { return read_or_empty(holder_notes) == "held\npress\n"; }, 10s))
      << read_or_empty(holder_notes);
  EXPECT_EQ(trace(app->calls(), from), std::vector<std::string>{});

  // The record button, clicked with the pointer: the round disc is found in a picture of
  // the settings window by its colour, left of the microphone drawn in its middle.
  const CommandOutput search =
      capture_command({"xdotool", "search", "--onlyvisible", "--name", "^VESK$"}, desktop_->env());
  ASSERT_EQ(search.status, 0);
  const std::string window = search.out.substr(0, search.out.find('\n'));
  const fs::path shot = artifacts_dir() / "settings_hotkey_taken.png";
  // The disc is 60 pixels wide and sits near the middle of the 480-pixel window. It fades in
  // when the model is ready, which a busy machine paints slowly: pictures are taken until
  // the fade has ended.
  const int disc_x = 240 - 20;
  std::optional<std::pair<int, int>> disc;
  ASSERT_TRUE(eventually([&] {
    if (run_command({"import", "-window", window, shot.string()}, desktop_->env()) != 0) return false;
    disc = colour_run(shot, disc_x, 60, "#8b87ff", 40);
    return disc && disc->second - disc->first >= 20;
  }, 10s)) << "no record disc in " << shot;
  const int disc_y = (disc->first + disc->second) / 2;
  const auto click = [&] {
    ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", window, std::to_string(disc_x + 16),
                           std::to_string(disc_y), "click", "1"},
                          desktop_->env()),
              0);
  };
  click();
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  desktop_->microphone().play(test_data("jfk.wav"));
  click();
  // The settings window keeps the keyboard focus (it was clicked): a Control+V would land in
  // VESK itself, so none is sent and the user is told to paste where they want the text.
  const std::string copied = "Copied \xE2\x80\x94 press Ctrl+V";
  ASSERT_TRUE(app->wait_status(copied, from, 120s)) << app->diagnostics();
  EXPECT_EQ(trace(app->calls(), from),
            (std::vector<std::string>{"status:Recording...|red", "recording:true", "status:Transcribing...|yellow",
                                      "recording:false", "transcription", "status:" + copied + "|green"}))
      << app->diagnostics();
  EXPECT_NE(app->log().find("a window of VESK holds the keyboard focus"), std::string::npos) << app->log();
  // The warning is still there after the statuses of the dictation.
  html = app->page_html();
  ASSERT_TRUE(std::regex_search(html, m, line));
  EXPECT_EQ(m[1], warning);
}

}  // namespace
}  // namespace vesk::test
