// The command line, and the running program's answers to the commands of the command socket:
// each command against a real host object whose sound card and speech model are fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/api.h"
#include "app/commands.h"
#include "core/desktop_session.h"
#include "dictation/catalogue.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Each row feeds one argument list to the parser and checks all the fields it returns. Repeating
// an option is accepted, so `--toggle --toggle` gives a single "toggle". Two different ones are
// refused and named in the order they were typed, while `-h` wins over `--status`. The code after
// `--language` joins the option in one command, "language de".
TEST(CommandLineParse, Table) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Kind kind;
    std::string command;
    // Only a part of the message is compared, so the list of known language codes can grow without
    // touching these rows. An empty part is stricter: the error must then be empty too.
    std::string error_part;
    // The rows that mix `--background` with another option leave this at false, so a refused
    // command line must not report background even though the option was given.
    bool background = false;
  };
  // Control characters must come back as '?': the byte 1 in `--tog\x01gle` is quoted as
  // '--tog?gle'. The newline row shows that "de\nstop" is refused as one unknown code and never
  // becomes a second command line "stop".
  const Case cases[] = {
      {{}, CommandLine::Kind::Run, "", ""},
      {{"--background"}, CommandLine::Kind::Run, "", "", true},
      {{"--background", "--background"}, CommandLine::Kind::Run, "", "", true},
      {{"--background", "--toggle"}, CommandLine::Kind::Bad, "", "--background and --toggle cannot be combined"},
      {{"--status", "--background"}, CommandLine::Kind::Bad, "", "--status and --background cannot be combined"},
      {{"--background", "--language", "de"}, CommandLine::Kind::Bad, "", "--background and --language cannot be combined"},
      {{"--toggle"}, CommandLine::Kind::Remote, "toggle", ""},
      {{"--start"}, CommandLine::Kind::Remote, "start", ""},
      {{"--stop"}, CommandLine::Kind::Remote, "stop", ""},
      {{"--cancel"}, CommandLine::Kind::Remote, "cancel", ""},
      {{"--status"}, CommandLine::Kind::Remote, "status", ""},
      {{"--toggle", "--toggle"}, CommandLine::Kind::Remote, "toggle", ""},
      {{"--help"}, CommandLine::Kind::Help, "", ""},
      {{"--status", "-h"}, CommandLine::Kind::Help, "", ""},
      {{"--start", "--stop"}, CommandLine::Kind::Bad, "", "--start and --stop cannot be combined"},
      {{"toggle"}, CommandLine::Kind::Bad, "", "unknown option 'toggle'"},
      {{"--show"}, CommandLine::Kind::Bad, "", "unknown option '--show'"},
      {{"--tog\x01gle"}, CommandLine::Kind::Bad, "", "unknown option '--tog?gle'"},
      {{"--language", "de"}, CommandLine::Kind::Remote, "language de", ""},
      {{"--language", "auto"}, CommandLine::Kind::Remote, "language auto", ""},
      {{"--language"}, CommandLine::Kind::Bad, "", "--language needs a language code, such as de"},
      {{"--language", "xx"}, CommandLine::Kind::Bad, "", "unknown language code 'xx' (known: auto, en, es,"},
      {{"--language", "de\nstop"}, CommandLine::Kind::Bad, "", "unknown language code 'de?stop'"},
      {{"--language", "de", "--toggle"}, CommandLine::Kind::Bad, "", "--language and --toggle cannot be combined"},
      {{"--status", "--language", "de"}, CommandLine::Kind::Bad, "", "--status and --language cannot be combined"},
  };
  for (const auto& c : cases) {
    // The expectations below do not say which row they belong to, so the trace prints its
    // arguments on failure.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine cl = parse_command_line(c.args);
    EXPECT_EQ(cl.kind, c.kind);
    EXPECT_EQ(cl.command, c.command);
    EXPECT_EQ(cl.background, c.background);
    if (c.error_part.empty()) {
      EXPECT_EQ(cl.error, "");
    } else {
      EXPECT_NE(cl.error.find(c.error_part), std::string::npos) << cl.error;
    }
  }
}

// The first word decides the status: "ok" gives 0, "error" gives 1, and the rest of the line is
// the text. The word has to match whole, so "okay" is an unexpected answer with status 1, and so
// is an empty one. A bare "ok" is a success with no text.
TEST(CommandLineParse, AnswerOutcomes) {
  struct Case {
    std::string answer;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"ok Recording", 0, "Recording"},
      {"ok", 0, ""},
      {"error Not started: No model", 1, "Not started: No model"},
      {"okay", 1, "unexpected answer 'okay'"},
      {"", 1, "unexpected answer ''"},
  };
  for (const auto& c : cases) {
    const AnswerOutcome o = answer_outcome(c.answer);
    EXPECT_EQ(o.status, c.status) << c.answer;
    EXPECT_EQ(o.text, c.text) << c.answer;
  }
}

// The fakes share one event log, so a test can count and await what the sound card, recogniser,
// keyboard, page and pill were asked to do. The host object starts without a speech model; a test
// that needs one stores `model` itself.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the host object is built, so that it works in the temporary folder from the
    // start.
    test::use_app_dir(dir.path());
    audio = std::make_shared<test::FakeAudio>(log);
    // One second of sound at 16 kHz, at a constant level that is not silence.
    audio->recording = std::vector<float>(16000, 0.25f);
    model = std::make_shared<test::ScriptedSpeechModel>(log);
    model->segments = {{" Hello."}};
    ApiDeps deps;
    deps.audio = audio;
    deps.clipboard = std::make_shared<test::RecordingClipboard>(log);
    deps.keyboard = std::make_shared<test::RecordingKeyboard>(log);
    // The fixture keeps its own pointers to the fakes, so a test can still steer the model after
    // the host object is running.
    api = std::make_unique<Api>(deps);
    api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
    api->_set_overlay_window(std::make_shared<test::RecordingOverlay>(log));
  }
  void TearDown() override {
    // Recognition goes on after a command has been answered, so a test can end while work is still
    // under way. This waits until nothing records or closes and the pill is empty, for at most 500
    // steps of 10 ms, about 5 s. Running out of time is not reported as a failure.
    for (int i = 0; i < 500 && (api->_dictation._is_recording || api->_dictation._is_closing ||
                                !api->_windows.pill_text().empty());
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Skips the socket: the line goes straight to the function that answers it, and the whole answer
  // comes back, with its leading "ok" or "error".
  std::string ask(const std::string& line) { return answer_command(*api, line); }
  int count(const std::string& event) {
    // One snapshot, so that begin and end belong to the same list while other threads may still
    // add events.
    const auto ev = log.events();
    return static_cast<int>(std::count(ev.begin(), ev.end(), event));
  }

  test::TempDir dir;
  test::EventLog log;
  // Built from `dir`, so it has to be declared after it.
  test::LogCapture records{dir / "vesk.log"};
  std::shared_ptr<test::FakeAudio> audio;
  std::shared_ptr<test::ScriptedSpeechModel> model;
  // Declared last and therefore destroyed first, while the log and the fakes it uses still exist.
  std::unique_ptr<Api> api;
};

TEST_F(Commands, WithoutAModelNothingStartsAndTheAnswerSaysWhy) {
  EXPECT_EQ(ask("status"), "ok idle");
  for (const char* c : {"start", "toggle"}) {
    EXPECT_EQ(ask(c), "error Not started: No model loaded \xE2\x80\x94 install one first") << c;
  }
  // Having nothing to stop or cancel is no error, unlike a start that cannot happen.
  EXPECT_EQ(ask("stop"), "ok Not recording");
  EXPECT_EQ(ask("cancel"), "ok Not recording");
  // The first status was a bare "idle". The refused start left its reason behind as the status
  // text, which is now added after the dash.
  EXPECT_EQ(ask("status"), "ok idle \xE2\x80\x94 No model loaded \xE2\x80\x94 install one first");
  EXPECT_EQ(count("stream.start"), 0);
}

TEST_F(Commands, ToggleStartStopAndStatusFollowOneDictation) {
  // Stored directly, so no model file is needed or loaded.
  api->_speech._model_obj.store(model);
  // Hold the recogniser, so the state in between can be asked.
  std::promise<void> release;
  model->gate = release.get_future().share();

  EXPECT_EQ(ask("toggle"), "ok Recording");
  EXPECT_EQ(ask("start"), "ok Recording");  // already: no second stream
  EXPECT_EQ(count("stream.open default 16000"), 1);
  EXPECT_EQ(ask("status"), "ok recording \xE2\x80\x94 Recording...");
  // The same word that started the recording now ends it, because toggle acts on the current
  // state.
  EXPECT_EQ(ask("toggle"), "ok Stopped; transcribing");
  // The stop is answered before the recogniser is reached. Waiting for this event makes sure it is
  // held at the gate when the status is asked.
  ASSERT_TRUE(log.wait_for("recognise 16000"));
  EXPECT_EQ(ask("status"), "ok transcribing \xE2\x80\x94 Transcribing...");
  // The recording is already over while its text is being made, so there is nothing left to stop.
  EXPECT_EQ(ask("stop"), "ok Not recording");
  release.set_value();
  // Opening the gate only lets the recogniser go on. Asking for the status without these waits
  // could still find it transcribing.
  ASSERT_TRUE(log.wait_for("overlay.hide"));
  EXPECT_TRUE(log.wait_for("keys ctrl+v"));
  EXPECT_EQ(ask("status"), "ok idle \xE2\x80\x94 Ready");

  // The explicit halves, then a cancelled one.
  model->gate = {};
  EXPECT_EQ(ask("start"), "ok Recording");
  EXPECT_EQ(ask("stop"), "ok Stopped; transcribing");
  // Waits for the second hide. The first dictation already logged one, so a plain wait would
  // return at once.
  ASSERT_TRUE(log.wait_for("overlay.hide", 2));
  EXPECT_EQ(ask("start"), "ok Recording");
  EXPECT_EQ(ask("cancel"), "ok Cancelled");
  EXPECT_EQ(ask("cancel"), "ok Not recording");
  EXPECT_EQ(ask("status"), "ok idle \xE2\x80\x94 Cancelled");
  EXPECT_EQ(count("recognise 16000"), 2);  // the cancelled one was not recognised
}

// Lines are matched whole and by case, so "TOGGLE" and "toggle " are both unknown. The refusal
// quotes the line with its escape byte turned into '?', and cuts long input: 300 letters come back
// as 40 and "...".
TEST_F(Commands, ShowRaisesTheWindowAndUnknownLinesAreRefusedSafely) {
  EXPECT_EQ(ask("show"), "ok Settings window shown");
  EXPECT_EQ(count("page.show"), 1);
  struct Case {
    std::string line;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"TOGGLE", "'TOGGLE'"},
      {"toggle ", "'toggle '"},
      {"status\x1b[2J", "'status?[2J'"},
      {std::string(300, 'x'), "'" + std::string(40, 'x') + "...'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.line), "error Unknown command " + c.quoted +
                               " (known: toggle, start, stop, cancel, status, language, show)");
  }
  EXPECT_EQ(count("stream.start"), 0);
}

// `vesk --language CODE`: the language changes from the next recognition on, the page's list
// and the pill follow; a code the table lacks, or one the loaded English-only model cannot
// take, is refused with the reason and changes nothing.
TEST_F(Commands, LanguageChangesTheSpokenLanguageOrSaysWhyNot) {
  // Replaces the overlay from SetUp, to which the fixture kept no pointer; this test has to ask it
  // which language it shows.
  auto overlay = std::make_shared<test::RecordingOverlay>(log);
  api->_set_overlay_window(overlay);
  EXPECT_EQ(ask("language de"), "ok Language: German (de)");
  EXPECT_EQ(api->_speech.language(), "de");
  EXPECT_EQ(api->_config.get("language"), "de");
  EXPECT_EQ(count("setLanguage('de')"), 1);
  EXPECT_EQ(count("overlay.update Language: German "), 1);
  EXPECT_EQ(ask("language auto"), "ok Language: Auto-detect (auto)");
  EXPECT_EQ(ask("language xx"), "error There is no language with the code xx");
  // With the space but no code this still counts as a language command, and the empty code fails
  // the lookup like any other unknown one.
  EXPECT_EQ(ask("language "), "error There is no language with the code ");
  EXPECT_EQ(api->_speech.language(), "auto");

  // A recording in that language: the pill shows it beside "Recording...".
  api->_speech._model_obj.store(model);
  // The changes further up worked with no model loaded; from here on there is one that takes many
  // languages.
  EXPECT_EQ(ask("language fr"), "ok Language: French (fr)");
  EXPECT_EQ(ask("start"), "ok Recording");
  EXPECT_EQ(overlay->shown_language(), "fr");
  EXPECT_EQ(ask("language de"), "ok Language: German (de)");
  EXPECT_EQ(overlay->shown_language(), "de");
  EXPECT_EQ(ask("status"), "ok recording \xE2\x80\x94 Recording...");
  EXPECT_EQ(ask("cancel"), "ok Cancelled");

  model->english_only = true;
  EXPECT_EQ(ask("language fr"),
            "error The speech model recognises English only; choose a multilingual one on the Dictate tab to switch "
            "languages");
  // The refusal leaves German chosen, although this model could not take German either. Only a new
  // choice is checked.
  EXPECT_EQ(api->_speech.language(), "de");
  EXPECT_EQ(ask("language en"), "ok Language: English (en)");
}

// Ticking a language that the loaded English-only model cannot take: the options the page
// gets back say so at once, with a multilingual model of the catalogue to download instead.
// English alone, or a model of many languages, brings no such words.
TEST_F(Commands, TickingALanguageTheModelCannotTakeSaysSoWithTheModelToGet) {
  api->_speech._model_obj.store(model);
  model->english_only = true;
  EXPECT_EQ(api->set_dictation_option("switch_languages", Json::array({"en"}))["switch_languages_problem"], "");
  const std::string problem =
      api->set_dictation_option("switch_languages", Json::array({"en", "de", "fr"}))["switch_languages_problem"];
  const std::string lead =
      "The speech model recognises English only: the language hotkey cannot switch to German and French. Download ";
  // An assertion, because the name is cut out from behind this lead; on a shorter text substr
  // would throw. English is ticked too but not named, as the model can take it.
  ASSERT_EQ(problem.rfind(lead, 0), 0u) << problem;
  // The advised model is the single word after "Download ", up to the next space. It is looked up
  // in the catalogue and not compared with a fixed name, so the catalogue may change its advice.
  const std::string advised = problem.substr(lead.size(), problem.find(' ', lead.size()) - lead.size());
  const SpeechModelEntry* entry = find_speech_model(advised);
  ASSERT_TRUE(entry) << problem;
  EXPECT_NE(entry->languages, "English only") << problem;
  EXPECT_NE(problem.find("on the Models tab"), std::string::npos) << problem;
  EXPECT_EQ(api->get_dictation_options()["switch_languages_problem"], problem);

  model->english_only = false;
  // The ticks are the same as before and only the model differs, so the words must be worked out
  // at each call and not kept with the option.
  EXPECT_EQ(api->get_dictation_options()["switch_languages_problem"], "");
}

TEST_F(Commands, AboutTabMethods) {
  // Start-up's words, as they are; a hotkey that could not be had says so instead.
  ApiDeps deps;
  deps.hotkey_method = "X11 key grab (Control+Space)";
  deps.paste_method = "Control+V through XTest";
  test::EventLog keys;
  // Captures `keys` by reference, which works because the log is declared before the host objects
  // that hold the hotkeys.
  deps.start_hotkey = [&keys](const std::string&, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
    return std::make_shared<test::FakeHotkey>(keys, std::move(events));
  };
  Api with(deps);
  with._start_hotkey();
  EXPECT_EQ(with.get_desktop_methods(),
            Json({{"hotkey", "X11 key grab (Control+Space)"}, {"paste", "Control+V through XTest"}, {"asking", ""}, {"ask_again", false}}));

  // A starter that throws must not stop the program: its message becomes the reason shown after
  // "Off:".
  deps.start_hotkey = [](const std::string&, HotkeyEvents) -> std::shared_ptr<GlobalHotkey> {
    throw std::runtime_error("no X display");
  };
  Api failed(deps);
  failed._start_hotkey();
  EXPECT_EQ(failed.get_desktop_methods()["hotkey"],
            "Off: no X display \xE2\x80\x94 bind `vesk --toggle` to a key instead");

  // The words name the combination the user chose, and the page is told when it changes.
  test::EventLog shown;
  deps.start_hotkey = [&keys](const std::string&, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
    return std::make_shared<test::FakeHotkey>(keys, std::move(events));
  };
  // The fixed words in hotkey_method still say Control+Space, so an answer naming F9 can only come
  // from this function.
  deps.hotkey_method_for = [](const std::string& combination) {
    return x11_input_methods(DesktopSession::X11, combination).hotkey;
  };
  Api chosen(deps);
  chosen._set_settings_window(std::make_shared<test::RecordingPage>(shown));
  chosen._start_hotkey();
  EXPECT_EQ(chosen.get_desktop_methods()["hotkey"], "X11 key grab (Control+Space)");
  ASSERT_EQ(chosen.set_hotkey("F9")["ok"], true);
  EXPECT_EQ(chosen.get_desktop_methods()["hotkey"], "X11 key grab (F9)");
  const auto told = [&shown](const std::string& words) {
    for (const auto& e : shown.events()) {
      if (e.rfind("setDesktopMethods(", 0) == 0 && e.find(words) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(told("X11 key grab (F9)"));
  chosen.set_hotkey("ctrl+shift+d");
  EXPECT_EQ(chosen.get_desktop_methods()["hotkey"], "X11 key grab (Control+Shift+D)");

  // With nothing supplied at all, the answers fall back to words of their own.
  Api bare{ApiDeps{}};
  EXPECT_EQ(bare.get_desktop_methods(),
            Json({{"hotkey", "None \xE2\x80\x94 bind `vesk --toggle` to a key"}, {"paste", "Unknown"}, {"asking", ""}, {"ask_again", false}}));

  // What the desktop asks now, and the page told again only when the words change.
  test::EventLog page;
  std::string asking = "The desktop asks now (1 of 2): the keyboard shortcut.";
  ApiDeps live;
  live.paste_method = "Clipboard only";
  // Reads the variable at each call, so the test changes what the desktop asks by changing the
  // string.
  live.live_desktop_asking = [&asking] { return asking; };
  Api portal(live);
  portal._set_settings_window(std::make_shared<test::RecordingPage>(page));
  EXPECT_EQ(portal.get_desktop_methods()["asking"], asking);
  // Three calls in all but two pushes: the first tells the page, the second finds the same words
  // and stays silent, and the third follows the cleared text. Reading the methods just before did
  // not count as telling the page.
  portal._desktop_changed();
  portal._desktop_changed();
  asking.clear();
  portal._desktop_changed();
  const auto pushed = page.events();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].rfind("setDesktopMethods('", 0), 0u) << pushed[0];
  EXPECT_NE(pushed[0].find("(1 of 2)"), std::string::npos) << pushed[0];
  EXPECT_EQ(pushed[1].find("(1 of 2)"), std::string::npos) << pushed[1];
}

}  // namespace
}  // namespace vesk
