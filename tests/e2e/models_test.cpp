// Speech models put into the models folder by hand while the real program runs: taken without
// a restart, listed on the Models tab, and given the voice-activity model they need.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/json_text.h"
#include "models/downloads.h"
#include "tests/dictation/speech_eval.h"
#include "tests/e2e/dictation_fixture.h"
#include "tests/support/http_server.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

const std::string kNoModelStatus = "No model installed \xE2\x80\x94 open settings to download one";
const std::string kReadyPrefix = "Ready \xE2\x80\x94 ";

// `vesk --status` of the running program: its first line.
std::string status_line(const RunningApp& app, const VirtualDesktop& desktop) {
  const CommandOutput r = capture_command({(app.dir() / "vesk").string(), "--status"}, desktop.env());
  return r.out.substr(0, r.out.find('\n'));
}

// The first setStatus call whose text starts with `prefix`, within `timeout`.
std::optional<std::string> wait_status_prefix(RunningApp& app, const std::string& prefix, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  eventually(
      [&] {
        for (const auto& c : app.calls()) {
          if (c.name == "setStatus" && !c.args.empty() && c.args[0] && c.args[0]->rfind(prefix, 0) == 0) {
            found = *c.args[0];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// The boxes of the page's visible elements and controls (see RunningApp::page_boxes).
Json page_boxes(const RunningApp& app) {
  const Json state = Json::parse(app.page_boxes(), nullptr, false);
  return state.is_object() && state.contains("boxes") ? state["boxes"] : Json::object();
}

// Clicks the centre of the page's element or control `key` as a user would.
void click(const RunningApp& app, const VirtualDesktop& desktop, const std::string& key) {
  std::string window;
  ASSERT_TRUE(eventually(
      [&] {
        const CommandOutput out =
            capture_command({"xdotool", "search", "--onlyvisible", "--name", "^VESK$"}, desktop.env());
        window = out.status == 0 ? out.out.substr(0, out.out.find('\n')) : std::string();
        return !window.empty();
      },
      20s));
  Json box;
  ASSERT_TRUE(eventually(
      [&] {
        const Json boxes = page_boxes(app);
        if (!boxes.contains(key)) return false;
        box = boxes[key];
        return true;
      },
      20s))
      << "no " << key << " on the page: " << app.page_boxes();
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", window,
                         std::to_string(box[0].get<int>() + box[2].get<int>() / 2),
                         std::to_string(box[1].get<int>() + box[3].get<int>() / 2), "click", "1"},
                        desktop.env()),
            0);
}

std::string file_bytes(const fs::path& p) { return read_or_empty(p); }

bool page_shows(const RunningApp& app, const std::string& text) {
  return app.page_html().find(text) != std::string::npos;
}

// Writes `from` to `to` in `pieces` parts with a pause after each, as a slow copy does.
void copy_slowly(const fs::path& from, const fs::path& to, int pieces, std::chrono::milliseconds pause) {
  const std::string bytes = read_text(from);
  std::ofstream out(to, std::ios::binary);
  const size_t step = bytes.size() / pieces + 1;
  for (size_t at = 0; at < bytes.size(); at += step) {
    out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(step, bytes.size() - at)));
    out.flush();
    std::this_thread::sleep_for(pause);
  }
}

TEST(HandPlacedModels, AFolderCopiedInIsTakenWithoutARestartListedAndDeleted) {
  VirtualDesktop desktop;
  AppSetup setup;
  setup.speech_model = false;
  RunningApp app(desktop, setup);
  ASSERT_TRUE(app.wait_status(kNoModelStatus, 0, 60s)) << app.diagnostics();

  const fs::path models = app.dir() / "models";
  const fs::path tiny = trained_tiny_en();
  fs::create_directories(models);
  fs::copy_file(test_data("silero-v6.2.0-ggml.bin"), models / VAD_FILE);
  // A folder of the user's own name without its vocabulary.
  fs::create_directories(models / "broken");
  fs::copy_file(tiny / "config.json", models / "broken" / "config.json");
  fs::create_symlink(tiny / "model.bin", models / "broken" / "model.bin");
  // The trained tiny.en under a name of the user's own, copied in as a file manager does: the
  // small files first, then model.bin, slowly.
  fs::create_directories(models / "my-tiny");
  for (const char* f : {"config.json", "vocabulary.json", "preprocessor_config.json", "tokenizer.json"}) {
    fs::copy_file(tiny / f, models / "my-tiny" / f);
  }
  copy_slowly(tiny / "model.bin", models / "my-tiny" / "model.bin", 12, 250ms);

  const auto ready = wait_status_prefix(app, kReadyPrefix + "my-tiny on ", 60s);
  ASSERT_TRUE(ready) << app.diagnostics();
  // A half-written model.bin was never loaded.
  for (const auto& c : app.calls()) {
    if (c.name == "setStatus" && !c.args.empty() && c.args[0]) {
      EXPECT_EQ(c.args[0]->rfind("Could not load", 0), std::string::npos) << *c.args[0];
    }
  }
  EXPECT_EQ(status_line(app, desktop), "idle \xE2\x80\x94 " + *ready);
  // The folder that cannot be used is told in the log with its reason.
  EXPECT_NE(app.log().find("The folder broken in the models folder cannot be used as a speech model: the model "
                           "folder has no vocabulary (vocabulary.json or vocabulary.txt)"),
            std::string::npos)
      << app.log();

  // The Models tab lists both, with Delete, the one that cannot be used with what is wrong,
  // and the way to the folder.
  click(app, desktop, "Models");
  ASSERT_TRUE(eventually(
      [&] {
        const Json boxes = page_boxes(app);
        return boxes.contains("my-tiny/Delete") && boxes.contains("broken/Delete") &&
               boxes.contains("open-models-folder");
      },
      20s))
      << app.page_boxes();
  EXPECT_TRUE(page_shows(app, "The folder broken in the models folder cannot be used: the model folder has no "
                              "vocabulary (vocabulary.json or vocabulary.txt)."))
      << app.page_html();

  click(app, desktop, "my-tiny/Delete");
  EXPECT_TRUE(eventually([&] { return !fs::exists(models / "my-tiny"); }, 20s));
  EXPECT_TRUE(eventually([&] { return !page_boxes(app).contains("my-tiny/Delete"); }, 20s)) << app.page_boxes();
  EXPECT_TRUE(fs::exists(models / "broken"));
  EXPECT_FALSE(app.wait_exit(0ms)) << "the program ended";
}

// The trained tiny.en put in place by hand under the name "own", its files linked.
void place_own_model(const fs::path& data_dir) {
  fs::create_directories(data_dir / "models" / "own");
  for (const auto& e : fs::directory_iterator(trained_tiny_en())) {
    fs::create_symlink(e.path(), data_dir / "models" / "own" / e.path().filename());
  }
}

TEST(HandPlacedModels, ADamagedVoiceActivityModelIsToldAndFetchedAgain) {
  VirtualDesktop desktop;
  FakeHub hub;  // without the voice-activity model at first
  AppSetup setup;
  setup.speech_model = false;
  setup.env["HF_ENDPOINT"] = hub.endpoint();
  setup.prepare = [](const fs::path& dir) {
    place_own_model(dir);
    write_text(dir / "models" / VAD_FILE, "not a voice-activity model");
  };
  RunningApp app(desktop, setup);
  ASSERT_TRUE(wait_status_prefix(app, kReadyPrefix + "own on ", 60s)) << app.diagnostics();
  const fs::path models = app.dir() / "models";

  // The page says what does not work, and the failure of the fetch that the program tried.
  const std::string stops = "auto-stop, the live words and the checks of every word do not work.";
  const std::string damaged = std::string("The voice-activity model (") + VAD_FILE + ") is damaged: " + stops;
  ASSERT_TRUE(eventually([&] { return page_boxes(app).contains("vad-warning") && page_shows(app, damaged); }, 30s))
      << app.page_html();
  EXPECT_TRUE(eventually([&] { return page_boxes(app).contains("vad-get") && page_shows(app, ">Retry<"); }, 30s))
      << app.page_html();

  hub.add(VAD_REPO, VAD_FILE, HubFile{file_bytes(test_data("silero-v6.2.0-ggml.bin"))});
  click(app, desktop, "vad-get");
  EXPECT_TRUE(eventually([&] { return file_bytes(models / VAD_FILE) == file_bytes(test_data("silero-v6.2.0-ggml.bin")); },
                         30s));
  EXPECT_TRUE(eventually([&] { return !page_boxes(app).contains("vad-warning"); }, 30s)) << app.page_html();
  EXPECT_EQ(hub.gets(VAD_REPO, VAD_FILE), 1);
}

// A model placed by hand brings no voice-activity model: it is fetched as with a download, or
// taken from beside the model when the user put it there.
TEST(HandPlacedModels, TheVoiceActivityModelIsProvidedForAModelPlacedByHand) {
  const std::string silero = file_bytes(test_data("silero-v6.2.0-ggml.bin"));
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "a copy beside the model" : "fetched");
    VirtualDesktop desktop;
    FakeHub hub;
    hub.add(VAD_REPO, VAD_FILE, HubFile{silero});
    AppSetup setup;
    setup.speech_model = false;
    setup.env["HF_ENDPOINT"] = hub.endpoint();
    RunningApp app(desktop, setup);
    ASSERT_TRUE(app.wait_status(kNoModelStatus, 0, 60s)) << app.diagnostics();
    // Put in place while the program runs: the copy beside it first.
    fs::create_directories(app.dir() / "models" / "own");
    if (beside) fs::copy_file(test_data("silero-v6.2.0-ggml.bin"), app.dir() / "models" / "own" / VAD_FILE);
    place_own_model(app.dir());
    ASSERT_TRUE(wait_status_prefix(app, kReadyPrefix + "own on ", 60s)) << app.diagnostics();
    EXPECT_TRUE(eventually([&] { return file_bytes(app.dir() / "models" / VAD_FILE) == silero; }, 30s));
    EXPECT_EQ(hub.gets(VAD_REPO, VAD_FILE), beside ? 0 : 1);
    EXPECT_TRUE(eventually([&] { return !page_boxes(app).contains("vad-warning"); }, 30s)) << app.page_html();
  }
}

}  // namespace
}  // namespace vesk::test
