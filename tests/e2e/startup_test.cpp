// Starts the real program from an empty application folder on a private X server and closes
// it through the page's own close button.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/dictation_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoModelStatus = "No model installed \xE2\x80\x94 open settings to download one";

// The opening tag and the text up to the next tag of the element with `id`, from the page's
// serialised document; nothing when the element is missing.
struct Element {
  std::string tag;
  std::string text;
};

std::optional<Element> find_element(const std::string& html, const std::string& id) {
  const std::string needle = "id=\"" + id + "\"";
  const size_t at = html.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const size_t open = html.rfind('<', at);
  const size_t close = html.find('>', at);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  const size_t next = html.find('<', close);
  return Element{html.substr(open, close + 1 - open),
                 html.substr(close + 1, (next == std::string::npos ? html.size() : next) - close - 1)};
}

bool has_attribute(const std::string& tag, const std::string& name) {
  return std::regex_search(tag, std::regex("\\s" + name + "(=|\\s|>)"));
}

std::string attribute(const std::string& tag, const std::string& name) {
  std::smatch m;
  if (std::regex_search(tag, m, std::regex("\\s" + name + "=\"([^\"]*)\""))) return m[1];
  return "<absent>";
}

// The value of `KEY=value` in xdotool's --shell output.
int shell_value(const std::string& out, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(^|\\n)" + key + "=(-?\\d+)"))) {
    throw std::runtime_error("no " + key + " in: " + out);
  }
  return std::stoi(m[2]);
}

TEST(Startup, EmptyFolderShowsNoModelStatusAndClosesThroughThePage) {
  TempDir app_dir;   // holds only the program and its pages
  TempDir scratch;   // the page-state file, outside the application folder
  fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", app_dir / "vesk");
  fs::copy(fs::path(VESK_BINARY_DIR) / "ui", app_dir / "ui", fs::copy_options::recursive);
  const fs::path state = scratch / "page.html";

  XvfbDisplay display;
  const std::map<std::string, std::string> env{{"DISPLAY", display.name()},
                                               {"NO_AT_BRIDGE", "1"},
                                               {"VESK_TEST_PAGE_STATE", state.string()}};
  ChildProcess app({(app_dir / "vesk").string()}, env);

  // The page loads and the page-loaded sequence pushes the no-model status.
  std::string html;
  const bool shown = eventually(
      [&] {
        html = read_or_empty(state);
        auto text = find_element(html, "status-text");
        return text && text->text == kNoModelStatus;
      },
      30s);
  ASSERT_TRUE(shown) << "page state:\n" << html << "\nlog:\n" << read_or_empty(app_dir / "vesk.log");
  auto status = find_element(html, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ(attribute(status->tag, "data-color"), "");
  auto record = find_element(html, "record-btn");
  ASSERT_TRUE(record);
  EXPECT_FALSE(has_attribute(record->tag, "disabled")) << record->tag;

  // The window, by its title.
  CommandOutput search;
  ASSERT_TRUE(eventually(
      [&] {
        search = capture_command({"xdotool", "search", "--onlyvisible", "--name", "^VESK$"}, env);
        return search.status == 0 && !search.out.empty();
      },
      10s));
  const std::string window = search.out.substr(0, search.out.find('\n'));
  const CommandOutput geometry =
      capture_command({"xdotool", "getwindowgeometry", "--shell", window}, env);
  ASSERT_EQ(geometry.status, 0);
  EXPECT_EQ(shell_value(geometry.out, "WIDTH"), 480);
  EXPECT_EQ(shell_value(geometry.out, "HEIGHT"), 620);

  // Give the page a moment to paint before the picture is taken.
  std::this_thread::sleep_for(500ms);
  const fs::path shot = artifacts_dir() / "settings_no_model.png";
  fs::remove(shot);
  EXPECT_EQ(run_command({"import", "-window", window, shot.string()}, env), 0);
  EXPECT_TRUE(fs::exists(shot));

  // The close button sits centred in the right end of the 40-pixel title bar: 8 pixels from
  // the edge, 30 pixels wide.
  const int x = shell_value(geometry.out, "WIDTH") - 8 - 15;
  ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", window, std::to_string(x), "20",
                         "click", "1"},
                        env),
            0);
  const auto exit_status = app.wait_for(20s);
  ASSERT_TRUE(exit_status) << "the program did not end after the close button was clicked";
  EXPECT_EQ(*exit_status, 0);

  const std::string log = read_text(app_dir / "vesk.log");
  EXPECT_NE(log.find("INFO vesk.api: User closed window"), std::string::npos) << log;
  EXPECT_EQ(read_text(app_dir / "config.json"), "{\n  \"device_id\": -1\n}");
}

// With a sound server and no sound card, the audio library's probing of every ALSA device
// and of a JACK server used to fill standard error at each start. It goes to the log at DEBUG.
TEST(Startup, SoundLibraryProbingStaysOffStandardError) {
  VirtualDesktop desktop;  // a PulseAudio microphone, no sound card
  TempDir app_dir;
  TempDir scratch;
  fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", app_dir / "vesk");
  fs::copy(fs::path(VESK_BINARY_DIR) / "ui", app_dir / "ui", fs::copy_options::recursive);
  const fs::path state = scratch / "page.html";
  const fs::path output = scratch / "output.txt";
  auto env = desktop.env();
  env["NO_AT_BRIDGE"] = "1";
  env["VESK_TEST_PAGE_STATE"] = state.string();
  env["VESK_LOG_LEVEL"] = "debug";
  {
    ChildProcess app({(app_dir / "vesk").string()}, env, output.string());
    // The page is loaded and has listed the microphones once the status is shown.
    ASSERT_TRUE(eventually(
        [&] {
          const auto text = find_element(read_or_empty(state), "status-text");
          return text && text->text == kNoModelStatus;
        },
        30s))
        << read_or_empty(app_dir / "vesk.log");
    std::this_thread::sleep_for(1s);
  }
  const std::string printed = read_or_empty(output);
  EXPECT_EQ(printed.find("ALSA lib"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Cannot connect to server"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("jack server"), std::string::npos) << printed;
  // The probing did happen, and its lines are in the log for whoever asks for DEBUG.
  const std::string log = read_text(app_dir / "vesk.log");
  EXPECT_NE(log.find("DEBUG alsa: "), std::string::npos) << log;
}

// Two programs would rewrite the same settings and history over each other: a second start
// brings the first one's window to the front, says so and ends at once, before it writes
// anything, and the first goes on undisturbed.
TEST(Startup, SecondStartRaisesTheFirstAndLeavesTheFilesAlone) {
  TempDir app_dir;
  TempDir scratch;
  fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", app_dir / "vesk");
  fs::copy(fs::path(VESK_BINARY_DIR) / "ui", app_dir / "ui", fs::copy_options::recursive);
  const fs::path state = scratch / "page.html";
  XvfbDisplay display;
  const std::map<std::string, std::string> env{{"DISPLAY", display.name()},
                                               {"NO_AT_BRIDGE", "1"},
                                               {"XDG_RUNTIME_DIR", scratch.path().string()},
                                               {"VESK_TEST_PAGE_STATE", state.string()}};
  ChildProcess first({(app_dir / "vesk").string()}, env);
  ASSERT_TRUE(eventually(
      [&] {
        auto text = find_element(read_or_empty(state), "status-text");
        return text && text->text == kNoModelStatus && fs::exists(app_dir / "config.json");
      },
      30s))
      << read_or_empty(app_dir / "vesk.log");

  auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(app_dir.path())) {
      if (e.is_regular_file()) files[e.path().filename().string()] = read_or_empty(e.path());
    }
    return files;
  };
  const auto before = listing();
  std::map<std::string, std::string> second_env = env;
  second_env["VESK_TEST_PAGE_STATE"] = (scratch / "second.html").string();
  const CommandOutput second = capture_command(
      {"/bin/sh", "-c", "\"$0\" 2>&1; echo \"status=$?\"", (app_dir / "vesk").string()}, second_env);
  EXPECT_EQ(second.out, "VESK is already running; its settings window was brought to the front\nstatus=0\n");
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(fs::exists(scratch / "second.html"));
  EXPECT_FALSE(first.wait_for(0ms)) << "the first program ended";

  // Once the first has ended, the next start runs.
  ::kill(first.pid(), SIGTERM);
  ASSERT_TRUE(first.wait_for(20s));
  fs::remove(state);
  ChildProcess third({(app_dir / "vesk").string()}, env);
  EXPECT_TRUE(eventually(
      [&] {
        auto text = find_element(read_or_empty(state), "status-text");
        return text && text->text == kNoModelStatus;
      },
      30s))
      << read_or_empty(app_dir / "vesk.log");
}

}  // namespace
}  // namespace vesk::test
