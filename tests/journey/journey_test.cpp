// A newcomer's first run of the installed program, driven through its real page with the
// pointer and the keyboard on a virtual desktop: no model at first, the first downloads from
// a local imitation of the model hub, dictation with the hotkey, post-processing, feedback to
// a local service, closing the window; then a restart that must keep everything, and the
// package's removal, which must leave the user's data alone.
//
// Runs inside a root where the built package was installed and nothing else of the program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/platform_name.h"
#include "dictation/catalogue.h"
#include "models/downloads.h"
#include "postprocess/llm_catalogue.h"
#include "tests/dictation/speech_eval.h"
#include "tests/e2e/dictation_fixture.h"
#include "tests/support/gguf_builder.h"
#include "tests/support/http_server.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kDash = "\xE2\x80\x94";
const std::string kNoModel = "No model installed " + kDash + " open settings to download one";
const std::string kReady = "Ready " + kDash + " tiny on cpu (int8)";
const std::string kInstalledProgram = "/usr/bin/vesk";
const char kLanguageModel[] = "qwen2.5-1.5b";
const char kLanguageModelAnswer[] = "Fixed now.";
const char kFeedbackComment[] = "first run went fine";

std::string file_bytes(const fs::path& p) { return read_or_empty(p); }

// Text as the page's markup writes it.
std::string html_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The product web service: answers the feedback and keeps what it was sent.
class FeedbackService {
 public:
  FeedbackService()
      : server_([this](const ServerRequest& r) {
          std::lock_guard lock(mu_);
          requests_.push_back(r);
          ServerReply reply;
          reply.status = r.method == "POST" && r.path == "/api/feedback" ? 200 : 404;
          reply.body = "{}";
          return reply;
        }) {}
  std::string base() const { return server_.base_url(); }
  std::vector<ServerRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<ServerRequest> requests_;
  TestHttpServer server_;
};

// Everything the three steps share: the desktop, the hub, the service and the user's home.
struct World {
  World() {
    // The speech model "tiny": the trained tiny.en weights of the shared test data (read
    // only), every file of its folder in its repository, so the dictations give jfk.wav's
    // words; the first speech download also fetches the real VAD model.
    const fs::path tiny = trained_tiny_en();
    const std::string repo = find_speech_model("tiny")->repo;
    for (const auto& e : fs::recursive_directory_iterator(tiny)) {
      if (!e.is_regular_file()) continue;
      HubFile f{file_bytes(e.path())};
      // Slow enough that the page shows the bar on its way.
      if (e.path().filename() == "model.bin") f.pause_ms_per_chunk = 4;
      hub.add(repo, fs::relative(e.path(), tiny).generic_string(), f);
    }
    hub.add(VAD_REPO, VAD_FILE, HubFile{file_bytes(test_data("silero-v6.2.0-ggml.bin"))});
    // The small language model: one that always answers the same short text.
    const LlmModelEntry* llm = find_llm_model(kLanguageModel);
    GgufModelSpec spec;
    spec.answer_text = kLanguageModelAnswer;
    write_gguf_model(scratch / "llm.gguf", spec);
    hub.add(llm->repo, llm->filename, HubFile{file_bytes(scratch / "llm.gguf")});
    fs::create_directories(home);
  }

  std::unique_ptr<RunningApp> start() {
    return std::make_unique<RunningApp>(
        desktop, std::vector<std::string>{"vesk"},
        std::map<std::string, std::string>{{"HOME", home.string()},
                                           {"HF_ENDPOINT", hub.endpoint()},
                                           {"VESK_API_BASE", service.base()}},
        data_dir);
  }

  TempDir scratch;
  VirtualDesktop desktop;
  FakeHub hub;
  FeedbackService service;
  fs::path home = scratch / "home";
  fs::path data_dir = home / ".local" / "share" / "vesk";
  // What the first run chose, for the restart to find again.
  std::map<std::string, json> chosen;
  std::vector<std::string> dictated;  // the final texts, oldest first
};

class JourneyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  const std::map<std::string, std::string>& env() const { return world_->desktop.env(); }

  // ---- the page, as the user sees it -------------------------------------------------------

  json state() {
    const std::string text = app_->page_boxes();
    if (text.empty()) return json::object();
    try {
      return json::parse(text);
    } catch (const std::exception&) {
      return json::object();  // caught between two writes
    }
  }
  json value(const std::string& id) {
    const json s = state();
    return s.contains("values") && s["values"].contains(id) ? s["values"][id] : json();
  }
  bool visible(const std::string& key) {
    const json s = state();
    return s.contains("boxes") && s["boxes"].contains(key);
  }
  bool page_shows(const std::string& text) { return app_->page().find(text) != std::string::npos; }

  std::string window() {
    CommandOutput out;
    eventually(
        [&] {
          out = capture_command({"xdotool", "search", "--onlyvisible", "--name", "^VESK$"}, env());
          return out.status == 0 && !out.out.empty();
        },
        20s);
    return out.out.substr(0, out.out.find('\n'));
  }

  // Moves the pointer onto the control and clicks it, once it is on screen.
  void click(const std::string& key) {
    const json box = box_of(key);
    if (box.is_null()) return;
    click_at(box[0].get<int>() + box[2].get<int>() / 2, box[1].get<int>() + box[3].get<int>() / 2);
  }

  // The control's box [x, y, width, height] once it is on the page, scrolled into the window
  // with the mouse wheel where it lies outside; null (and a failure) if there is none.
  json box_of(const std::string& key) {
    json box;
    for (int step = 0; step < 40; ++step) {
      json s;
      const bool found = eventually(
          [&] {
            s = state();
            return s.contains("boxes") && s["boxes"].contains(key) && s.contains("viewport");
          },
          step == 0 ? 20s : 2s);
      if (!found) break;
      box = s["boxes"][key];
      const int top = box[1].get<int>();
      const int bottom = top + box[3].get<int>();
      const int height = s["viewport"][1].get<int>();
      if (top >= 0 && bottom <= height) return box;
      // Wheel down (button 5) or up (button 4) over the middle of the window.
      const std::string wheel = bottom > height ? "5" : "4";
      run_command({"xdotool", "mousemove", "--window", window(), "240", std::to_string(height / 2), "click", wheel},
                  env());
      const std::string before = app_->page_boxes();
      eventually([&] { return app_->page_boxes() != before; }, 1s);
    }
    ADD_FAILURE() << "no control '" << key << "' in the window\n" << app_->page_boxes();
    return json();
  }

  void click_at(int x, int y) {
    ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", window(), std::to_string(x), std::to_string(y),
                           "click", "1"},
                          env()),
              0);
  }

  void press(const std::string& keys) { ASSERT_EQ(run_command({"xdotool", "key", keys}, env()), 0); }

  void type(const std::string& text) {
    ASSERT_EQ(run_command({"xdotool", "type", "--delay", "30", text}, env()), 0);
  }

  // Chooses the option after the current one in a drop-down list with the keyboard: a click
  // on the list's label (left of it) gives it the focus, the arrow key moves on.
  json choose_next(const std::string& id) {
    json before;
    EXPECT_TRUE(eventually([&] { return (before = value(id)).is_string(); }, 20s));
    const json box = box_of(id);
    if (box.is_null()) return before;
    click_at(box[0].get<int>() - 30, box[1].get<int>() + box[3].get<int>() / 2);
    std::this_thread::sleep_for(300ms);
    press("Down");
    json after;
    EXPECT_TRUE(eventually([&] { return (after = value(id)).is_string() && after != before; }, 10s))
        << id << " stayed " << before << "\n" << select_markup(id);
    return after;
  }

  std::string select_markup(const std::string& id) {
    const std::string html = app_->page();
    const size_t at = html.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "(no " + id + ")";
    return html.substr(at, html.find("</select>", at) - at);
  }

  void tab(const std::string& name) {
    click(name);
    ASSERT_TRUE(eventually([&] { return page_shows("class=\"tab active\" data-tab=\"" + lower(name) + "\""); }, 10s))
        << name;
  }
  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  void screenshot(const std::string& name) {
    std::this_thread::sleep_for(300ms);  // let the engine paint
    const fs::path file = artifacts_dir() / ("journey_" + name + ".png");
    EXPECT_EQ(run_command({"import", "-window", "root", file.string()}, env()), 0) << file;
  }

  // The width of a model's progress bar in percent, or nothing while it is not shown.
  std::optional<int> bar_of(const std::string& model) {
    const std::string html = app_->page();
    const size_t row = html.find("data-name=\"" + model + "\"");
    if (row == std::string::npos) return std::nullopt;
    const size_t progress = html.find("class=\"progress\"", row);
    const size_t fill = html.find("class=\"fill\" style=\"width: ", row);
    if (progress == std::string::npos || fill == std::string::npos) return std::nullopt;
    // A hidden bar reads class="progress" hidden="".
    if (html.compare(progress + 16, 10, " hidden=\"\"") == 0) return std::nullopt;
    return std::atoi(html.c_str() + fill + 27);
  }

  // ---- dictation ---------------------------------------------------------------------------

  // One dictation of jfk.wav into a fresh focused text field with the hotkey `keys`; returns
  // what the page showed.
  PageCall dictate(const std::string& keys = "ctrl+space") {
    auto target = std::make_unique<TargetWindow>(world_->desktop);
    const size_t from = app_->calls().size();
    press(keys);
    EXPECT_TRUE(app_->wait_status("Recording...", from, 20s)) << app_->diagnostics();
    world_->desktop.microphone().play(test_data("jfk.wav"));
    press(keys);
    EXPECT_TRUE(app_->wait_status("Ready", from, 240s)) << app_->diagnostics();
    std::optional<PageCall> shown;
    for (const auto& c : app_->calls()) {
      if (c.name == "setTranscription") shown = c;
    }
    if (!shown || shown->args.size() != 3 || !shown->args[1]) {
      ADD_FAILURE() << "no transcription was shown\n" << app_->diagnostics();
      return PageCall{};
    }
    const std::string text = *shown->args[1];
    EXPECT_FALSE(text.empty());
    // After an earlier dictation of the same run of the program into a window of the same
    // class, a space comes first.
    EXPECT_TRUE(eventually([&] { return target->text() == text || target->text() == " " + text; }, 10s))
        << "field: '" << target->text() << "' shown: '" << text << "'";
    world_->dictated.push_back(text);
    return *shown;
  }

  // ---- the log -----------------------------------------------------------------------------

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Every log line that reads like a failure.
  static std::vector<std::string> failure_lines(const std::string& log) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(log)) {
      const std::string l = lower(line);
      for (const char* word : {" error ", " warning ", " critical ", "failed", "failure", "unavailable",
                               "exception", "traceback", "cannot", "not installed"}) {
        if (l.find(word) != std::string::npos) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }

  void close_by_page() {
    click("close-btn");
    const auto status = app_->wait_exit(20s);
    ASSERT_TRUE(status) << "the program did not end after its close control";
    EXPECT_EQ(*status, 0);
  }

  static World* world_;
  std::unique_ptr<RunningApp> app_;
};

World* JourneyTest::world_ = nullptr;

TEST_F(JourneyTest, FirstRunFromNothingToDictationPostProcessingAndFeedback) {
  // The installed layout: the program on the PATH, its pages and marker in the shared folder.
  ASSERT_TRUE(fs::exists(kInstalledProgram));
  ASSERT_TRUE(fs::exists(installed_resource_dir(fs::path(kInstalledProgram).parent_path()) / INSTALLED_MARKER));
  ASSERT_FALSE(fs::exists(world_->data_dir));

  app_ = world_->start();
  ASSERT_TRUE(app_->wait_status(kNoModel, 0, 60s)) << app_->diagnostics();
  ASSERT_TRUE(eventually([&] { return page_shows(html_text(kNoModel)); }, 10s));
  screenshot("01_no_model");

  // The catalogue: five speech models, none installed.
  tab("Models");
  for (const auto& m : speech_models()) {
    EXPECT_TRUE(eventually([&] { return visible(m.name + "/Download"); }, 10s)) << m.name;
  }
  EXPECT_EQ(count_of(app_->page(), "data-kind=\"speech\""), speech_models().size());
  screenshot("02_models");

  // Download "tiny": the bar moves, reaches the end, and the model is taken into use.
  const size_t before_download = app_->calls().size();
  click("tiny/Download");
  std::set<int> widths;
  bool mid_shot = false;
  eventually(
      [&] {
        if (auto w = bar_of("tiny")) {
          widths.insert(*w);
          if (*w > 10 && *w < 90 && !mid_shot) {
            mid_shot = true;
            screenshot("03_downloading");
          }
        }
        return page_shows("tiny installed");
      },
      180s);
  ASSERT_TRUE(page_shows("tiny installed")) << app_->diagnostics();
  std::vector<int> moving;
  for (int w : widths) {
    if (w > 0 && w < 100) moving.push_back(w);
  }
  EXPECT_GE(moving.size(), 2u) << "the bar did not move";
  EXPECT_TRUE(widths.count(100)) << "the bar did not reach the end";
  EXPECT_TRUE(mid_shot);
  ASSERT_TRUE(app_->wait_status(kReady, before_download, 120s)) << app_->diagnostics();
  EXPECT_TRUE(fs::exists(world_->data_dir / "models" / "tiny" / ".complete"));
  EXPECT_TRUE(fs::exists(world_->data_dir / "models" / VAD_FILE));
  screenshot("04_ready");

  // Dictation with the hotkey into another window.
  tab("Dictate");
  const PageCall plain = dictate();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(plain.args[2], std::nullopt);
  std::cout << "recognised: " << *plain.args[1] << "\n";
  // The sentence, give or take a word: it comes through the desktop's sound server, resampled,
  // and recognised while it plays ("asked not" for "ask not" has been seen).
  EXPECT_LE(word_errors(reference_transcript("jfk.wav"), *plain.args[1]), 2u) << *plain.args[1];
  tab("History");
  EXPECT_TRUE(eventually([&] { return page_shows("class=\"history-text\">" + html_text(*plain.args[1]) + "<"); }, 10s))
      << app_->page();
  screenshot("05_history");

  // The small language model: download, switch post-processing on, dictate again.
  tab("Models");
  click(std::string(kLanguageModel) + "/Download");
  ASSERT_TRUE(eventually([&] { return page_shows(std::string(kLanguageModel) + " installed"); }, 180s))
      << app_->diagnostics();
  ASSERT_TRUE(eventually([&] { return app_->log().find("LLM " + std::string(kLanguageModel) + " loaded") != std::string::npos; }, 120s))
      << app_->diagnostics();
  tab("Processing");
  ASSERT_TRUE(eventually([&] { return value("process-switch") == json(false); }, 10s));
  click("process-switch");
  ASSERT_TRUE(eventually([&] { return value("process-switch") == json(true); }, 10s));
  ASSERT_TRUE(eventually([&] { return file_bytes(world_->data_dir / "config.json").find("\"process_enabled\": true") != std::string::npos; }, 10s));
  screenshot("06_processing");

  tab("Dictate");
  const PageCall processed = dictate();
  ASSERT_FALSE(HasFailure());
  // The language model's answer, pasted and shown with the instruction that wrote it.
  EXPECT_EQ(processed.args[1], kLanguageModelAnswer);
  EXPECT_EQ(processed.args[2], "Grammar Fix");
  tab("History");
  EXPECT_TRUE(eventually([&] { return page_shows("class=\"badge\">Grammar Fix<") && page_shows(kLanguageModelAnswer); }, 10s))
      << app_->page();
  screenshot("07_history_processed");

  // Delete the language model again.
  tab("Models");
  click(std::string(kLanguageModel) + "/Delete");
  ASSERT_TRUE(eventually([&] { return page_shows(std::string(kLanguageModel) + " deleted"); }, 20s)) << app_->page();
  EXPECT_FALSE(fs::exists(world_->data_dir / "llm_models" / (std::string(kLanguageModel) + ".gguf")));
  EXPECT_TRUE(visible(std::string(kLanguageModel) + "/Download"));
  screenshot("08_llm_deleted");

  // Choices the restart must keep: a language, a microphone, an instruction of the user's own.
  tab("Dictate");
  world_->chosen["language-select"] = choose_next("language-select");
  world_->chosen["device-select"] = choose_next("device-select");
  tab("Processing");
  click("add-instruction");
  ASSERT_TRUE(eventually([&] { return value("instruction-name-input") == json("New instruction"); }, 10s));
  click("instruction-name-input");
  press("ctrl+a");
  type("Short");
  click("instruction-text");
  type("Make it short.");
  click("save-instruction");
  ASSERT_TRUE(eventually([&] { return page_shows("class=\"instruction-label\">Short<"); }, 10s)) << app_->page();
  click("activate-instruction");
  ASSERT_TRUE(eventually([&] { return page_shows("In use"); }, 10s));
  ASSERT_FALSE(HasFailure());
  screenshot("09_choices");

  // Feedback to the product's service, with the end of the log.
  tab("About");
  click("4 stars");
  click("feedback-comment");
  type(kFeedbackComment);
  click("send-feedback");
  ASSERT_TRUE(eventually([&] { return page_shows("Thank you! Your feedback was sent."); }, 30s)) << app_->page();
  const auto requests = world_->service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/feedback");
  const json sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["stars"], 4);
  EXPECT_EQ(sent["comment"], kFeedbackComment);
  // The end of the log as it stood: part of the log file, with this run's dictations in it.
  const std::string tail = sent["log_file"].get<std::string>();
  EXPECT_FALSE(tail.empty());
  EXPECT_NE(file_bytes(world_->data_dir / "vesk.log").find(tail), std::string::npos);
  EXPECT_NE(tail.find(", rewritten to "), std::string::npos) << tail;
  screenshot("10_feedback");

  close_by_page();

  // The log of the run tells the story, and nothing in it reads like a failure.
  const std::string log = file_bytes(world_->data_dir / "vesk.log");
  for (const std::string& line :
       {"INFO vesk: Starting vesk v" + std::string(VERSION) + " on linux", std::string("Model tiny loaded"),
        "LLM " + std::string(kLanguageModel) + " loaded", std::string("INFO vesk.api: Dictation: "),
        std::string(", rewritten to "), std::string(", pasted with ctrl+v"), std::string("Feedback sent (stars=4)"),
        std::string("User closed window")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(count_of(log, "INFO vesk.api: Dictation: "), 2u) << log;
  EXPECT_EQ(failure_lines(log), std::vector<std::string>{}) << log;
}

TEST_F(JourneyTest, RestartKeepsEverySettingAndTheHistory) {
  ASSERT_EQ(world_->dictated.size(), 2u) << "the first run did not complete";
  const json config_before = json::parse(file_bytes(world_->data_dir / "config.json"));
  const std::string history_before = file_bytes(world_->data_dir / "history.json");
  const size_t log_lines_before = lines_of(file_bytes(world_->data_dir / "vesk.log")).size();

  app_ = world_->start();
  ASSERT_TRUE(app_->wait_status(kReady, 0, 120s)) << app_->diagnostics();
  screenshot("11_restarted");
  // "Last transcription" shows the newest dictation of the first run.
  EXPECT_TRUE(eventually(
      [&] { return page_shows("<div id=\"final-text\" class=\"text-box\" data-no-drag=\"\">" + html_text(world_->dictated[1]) + "</div>"); },
      10s))
      << app_->page();
  // The speech model, the language and the microphone.
  EXPECT_TRUE(eventually([&] { return value("model-select") == json("tiny"); }, 10s));
  for (const auto& [id, chosen] : world_->chosen) {
    EXPECT_TRUE(eventually([&] { return value(id) == chosen; }, 10s)) << id << " is " << value(id) << ", was " << chosen;
  }
  // Post-processing: the switch, no language model (it was deleted), the user's instruction
  // in use.
  tab("Processing");
  EXPECT_TRUE(eventually([&] { return value("process-switch") == json(true); }, 10s));
  EXPECT_TRUE(eventually([&] { return value("llm-select") == json(""); }, 10s)) << value("llm-select");
  EXPECT_TRUE(eventually([&] { return page_shows("class=\"instruction-item selected active\""); }, 10s));
  EXPECT_TRUE(page_shows("<span class=\"instruction-label\">Short</span><span class=\"badge\">Active</span>")) << app_->page();
  // The models.
  tab("Models");
  EXPECT_TRUE(eventually([&] { return visible("tiny/Delete") && visible(std::string(kLanguageModel) + "/Download"); }, 10s));
  // The history, newest first.
  tab("History");
  EXPECT_TRUE(eventually([&] { return count_of(app_->page(), "class=\"history-item\"") == 2; }, 10s)) << app_->page();
  const std::string page = app_->page();
  const size_t newest = page.find(html_text(world_->dictated[1]));
  const size_t oldest = page.find("class=\"history-text\">" + html_text(world_->dictated[0]) + "<");
  EXPECT_TRUE(newest != std::string::npos && oldest != std::string::npos && newest < oldest);
  screenshot("12_restarted_history");
  close_by_page();

  // The files on disk are the same as before the restart.
  EXPECT_EQ(json::parse(file_bytes(world_->data_dir / "config.json")), config_before);
  EXPECT_EQ(file_bytes(world_->data_dir / "history.json"), history_before);
  for (const char* key : {"model", "language", "device_id", "process_enabled", "llm_instructions_list", "llm_active_id"}) {
    EXPECT_TRUE(config_before.contains(key)) << key << " missing from " << config_before.dump();
  }
  EXPECT_FALSE(config_before.contains("llm_model")) << config_before.dump();
  const auto after = lines_of(file_bytes(world_->data_dir / "vesk.log"));
  ASSERT_GT(after.size(), log_lines_before);
  const std::vector<std::string> second_run(after.begin() + static_cast<long>(log_lines_before), after.end());
  std::string second;
  for (const auto& l : second_run) second += l + "\n";
  EXPECT_NE(second.find("Starting vesk"), std::string::npos) << second;
  EXPECT_NE(second.find("Model tiny loaded"), std::string::npos) << second;
  EXPECT_EQ(failure_lines(second), std::vector<std::string>{}) << second;
}

TEST_F(JourneyTest, OwnHotkeyChosenInThePageDictatesAndStays) {
  ASSERT_TRUE(fs::exists(world_->data_dir / "config.json")) << "the first run did not complete";
  app_ = world_->start();
  ASSERT_TRUE(app_->wait_status(kReady, 0, 120s)) << app_->diagnostics();
  tab("Dictate");
  // "Change", then the new combination pressed in the page.
  click("hotkey-change");
  ASSERT_TRUE(eventually([&] { return page_shows("Press the new combination"); }, 10s)) << app_->page();
  press("ctrl+alt+h");
  ASSERT_TRUE(eventually([&] { return page_shows("The hotkey is now Ctrl+Alt+H"); }, 10s)) << app_->page();
  // The About tab names it.
  EXPECT_TRUE(eventually([&] { return page_shows("<dd id=\"hotkey-method\">X11 key grab (Control+Alt+H)</dd>"); }, 10s))
      << app_->page();
  EXPECT_TRUE(page_shows("<span id=\"hotkey-label\" class=\"keys\"><kbd>Ctrl</kbd><kbd>Alt</kbd><kbd>H</kbd></span>"))
      << app_->page();
  EXPECT_NE(file_bytes(world_->data_dir / "config.json").find("\"hotkey\": \"ctrl+alt+h\""), std::string::npos);
  screenshot("13_own_hotkey");

  // The old combination does nothing now; the new one dictates.
  const size_t from = app_->calls().size();
  press("ctrl+space");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(app_->wait_status("Recording...", from, 1s)) << "Control+Space still records";
  const PageCall shown = dictate("ctrl+alt+h");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(shown.args[1] && !shown.args[1]->empty());
  close_by_page();

  // The next start grabs the chosen one.
  app_ = world_->start();
  ASSERT_TRUE(app_->wait_status(kReady, 0, 120s)) << app_->diagnostics();
  EXPECT_TRUE(eventually([&] { return page_shows("<kbd>Alt</kbd><kbd>H</kbd>"); }, 10s)) << app_->page();
  EXPECT_TRUE(eventually([&] { return page_shows("<dd id=\"hotkey-method\">X11 key grab (Control+Alt+H)</dd>"); }, 10s))
      << app_->page();
  const size_t again = app_->calls().size();
  press("ctrl+alt+h");
  EXPECT_TRUE(app_->wait_status("Recording...", again, 20s)) << app_->diagnostics();
  press("Escape");
  EXPECT_TRUE(app_->wait_status("Cancelled", again, 20s)) << app_->diagnostics();
  close_by_page();
  EXPECT_EQ(failure_lines(file_bytes(world_->data_dir / "vesk.log")), std::vector<std::string>{});
}

TEST_F(JourneyTest, RemovingThePackageLeavesTheUsersData) {
  ASSERT_TRUE(fs::exists(world_->data_dir / "config.json")) << "the first run did not complete";
  std::set<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(world_->data_dir)) before.insert(e.path().string());
  ASSERT_EQ(run_command({"dpkg", "--purge", "vesk"}), 0);
  EXPECT_FALSE(fs::exists(kInstalledProgram));
  EXPECT_FALSE(fs::exists(installed_resource_dir(fs::path(kInstalledProgram).parent_path())));
  std::set<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(world_->data_dir)) after.insert(e.path().string());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vesk::test
