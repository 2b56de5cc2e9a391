// VESK on the real GNOME and KDE Plasma desktops, headless, each with its own desktop portal:
// installed as the package lays it out, approved once through the portal's two dialogs, clicked
// as a user clicks them, the hotkey pressed on the desktop's keyboard, real speech from the
// virtual microphone recognised by the trained tiny.en model, and the text read back from a
// focused text field of a real GTK 4 client. The second start asks nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/dictation/speech_eval.h"
#include "tests/e2e/dictation_fixture.h"
#include "tests/e2e/real_desktop.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

const std::string kReady = "Ready \xE2\x80\x94 tiny on cpu (int8)";
const std::string kShortcutBound = "Global shortcut bound through the desktop portal";
const std::string kKeyboardReady = "Paste through the desktop portal's remote desktop keyboard";

struct Dialogs {
  std::string shortcut, keyboard;
};
Dialogs dialogs_of(DesktopKind kind) {
  if (kind == DesktopKind::Gnome) return {"Add Keyboard Shortcuts", "Remote Desktop"};
  return {"Global Shortcuts Requested", "Remote Control"};
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The desktop card as the page was last told it (setDesktopMethods), parsed.
nlohmann::json last_desktop_methods(const std::vector<PageCall>& calls) {
  nlohmann::json last;
  for (const auto& c : calls) {
    if (c.name == "setDesktopMethods" && !c.args.empty() && c.args[0]) {
      last = nlohmann::json::parse(*c.args[0], nullptr, false);
    }
  }
  return last;
}

// The speech model "tiny" (the trained tiny.en) and the VAD model where the installed program
// keeps its models, chosen in its settings.
void install_models(const fs::path& data_dir) {
  const fs::path tiny = data_dir / "models" / "tiny";
  fs::create_directories(tiny);
  for (const auto& e : fs::directory_iterator(trained_tiny_en())) {
    if (e.is_regular_file()) fs::copy_file(e.path(), tiny / e.path().filename());
  }
  std::ofstream(tiny / ".complete").close();
  fs::copy_file(test_data("silero-v6.2.0-ggml.bin"), data_dir / "models" / "ggml-silero-v6.2.0.bin");
  std::ofstream(data_dir / "config.json") << "{\"model\": \"tiny\"}";
}

// A real GTK 4 client: one window titled "Target" whose text field has the focus in it.
class TextClient {
 public:
  TextClient(const RealDesktop& desktop, const fs::path& dir) : text_(dir / "text"), focus_(dir / "focus") {
    auto env = desktop.env();
    env["GDK_BACKEND"] = "wayland";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", (fs::path(VESK_SOURCE_DIR) / "tests" / "e2e" / "text_client.py").string(),
                                 text_.string(), focus_.string()},
        env, (dir / "client.log").string());
  }
  std::string text() const { return read_or_empty(text_); }
  std::string focus_log() const { return read_or_empty(focus_); }
  bool focused() const { return focus_log().ends_with("in\n"); }

 private:
  fs::path text_, focus_;
  std::unique_ptr<ChildProcess> process_;
};

// The client's window shown and its field focused (clicked into when the desktop did not
// give it the focus).
void focus_field(const RealDesktop& desktop, const TextClient& client) {
  auto target = desktop.wait_window("Target", 30s);
  ASSERT_TRUE(target) << desktop.log();
  if (!eventually([&] { return client.focused(); }, 5s)) {
    desktop.click(target->x + target->width / 2, target->y + target->height / 2);
  }
  ASSERT_TRUE(eventually([&] { return client.focused(); }, 10s)) << client.focus_log();
}

// A dictation into `client`'s focused field, started and stopped with Control+Space: the
// words of jfk.wav arrive there, and the field keeps the focus. `while_recording` looks at the
// screen before the speech plays.
void dictate_into(RealDesktop& desktop, RunningApp& app, TextClient& client,
                  const std::function<void()>& while_recording = {}) {
  focus_field(desktop, client);
  if (::testing::Test::HasFatalFailure()) return;
  const size_t focus_before = client.focus_log().size();
  const size_t from = app.calls().size();
  desktop.press_ctrl_space();
  ASSERT_TRUE(app.wait_status("Recording...", from, 20s)) << app.diagnostics();
  std::this_thread::sleep_for(700ms);
  if (while_recording) {
    while_recording();
    if (::testing::Test::HasFatalFailure()) return;
  }
  desktop.microphone().play(test_data("jfk.wav"));
  desktop.press_ctrl_space();
  ASSERT_TRUE(app.wait_status("Ready", from, 120s)) << app.diagnostics();
  EXPECT_TRUE(eventually([&] { return lower(client.text()).find("what your country can do for you") !=
                                      std::string::npos; },
                         10s))
      << "field: '" << client.text() << "'\n" << app.diagnostics();
  EXPECT_EQ(client.focus_log().substr(focus_before), "") << "the field lost the focus during the dictation";
}

class RealDesktopTest : public ::testing::TestWithParam<DesktopKind> {};

TEST_P(RealDesktopTest, ApprovedOnceTheHotkeyDictatesIntoTheFocusedFieldAndTheSecondStartAsksNothing) {
  const DesktopKind kind = GetParam();
  const Dialogs dialogs = dialogs_of(kind);
  RealDesktop desktop(kind);
  const fs::path artifacts = artifacts_dir();
  const std::string prefix = "desktop_" + desktop.name() + "_";
  install_models(desktop.data_dir());
  TempDir scratch;

  // ---- first start: the page says what the desktop will ask, then the desktop asks, one
  // dialog after the other, each clicked as a user would.
  auto app = std::make_unique<RunningApp>(desktop.env(), std::vector<std::string>{desktop.program().string()},
                                          desktop.data_dir());
  auto shortcut_dialog = desktop.wait_window(dialogs.shortcut, 60s);
  ASSERT_TRUE(shortcut_dialog) << app->diagnostics() << desktop.log();
  desktop.screenshot(artifacts / (prefix + "1_shortcut_dialog.png"));
  {
    const auto calls = app->calls();
    // In the words of this desktop's own dialogs, and of no other desktop's.
    const std::string other = kind == DesktopKind::Gnome ? "Approve" : "Allow Remote Interaction";
    bool explained = false;
    for (const auto& c : calls) {
      if (c.name == "setDesktopMethods" && c.args.size() == 1 && c.args[0]) {
        const std::string& said = *c.args[0];
        EXPECT_EQ(said.find(other), std::string::npos) << said;
        if (said.find(dialogs.shortcut) != std::string::npos && said.find(dialogs.keyboard) != std::string::npos) {
          explained = true;
        }
      }
    }
    EXPECT_TRUE(explained) << "the page did not say what the desktop asks before its dialog\n" << app->diagnostics();
  }
  EXPECT_FALSE(desktop.window(dialogs.keyboard)) << "two dialogs at once";
  ASSERT_TRUE(desktop.accept_dialog(dialogs.shortcut, 10s)) << desktop.log();
  ASSERT_TRUE(desktop.wait_window(dialogs.keyboard, 30s)) << app->diagnostics() << desktop.log();
  desktop.screenshot(artifacts / (prefix + "2_keyboard_dialog.png"));
  ASSERT_TRUE(desktop.accept_dialog(dialogs.keyboard, 10s)) << desktop.log();

  ASSERT_TRUE(eventually([&] { return app->log().find(kKeyboardReady) != std::string::npos; }, 30s))
      << app->diagnostics();
  EXPECT_NE(app->log().find(kShortcutBound), std::string::npos) << app->log();
  // The dialogs belonged to the settings window: its handle exported through xdg-foreign.
  EXPECT_NE(app->log().find("the dialogs' parent window wayland:"), std::string::npos) << app->log();
  ASSERT_TRUE(app->wait_status(kReady, 0, 120s)) << app->diagnostics();
  // The About tab's card follows the desktop: approved, nothing more to ask.
  EXPECT_TRUE(eventually(
      [&] {
        const auto m = last_desktop_methods(app->calls());
        return m.is_object() && m.value("asking", "?").empty() &&
               m.value("paste", "").find("waiting") == std::string::npos &&
               m.value("hotkey", "").find("waiting") == std::string::npos;
      },
      10s))
      << last_desktop_methods(app->calls()).dump();
  if (kind == DesktopKind::Kde) {
    // Frameless there too: the page's title bar only, none of KWin's.
    const auto settings = desktop.window("VESK");
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->decorated) << "KWin decorates the settings window";
  }

  // ---- a dictation into a real client's focused field, started and stopped with the hotkey.
  TextClient client(desktop, scratch.path());
  dictate_into(desktop, *app, client, [&] {
    desktop.screenshot(artifacts / (prefix + "3_recording.png"));
    if (kind != DesktopKind::Gnome) return;
    // The pill: at the top centre, above everything, and not the focused window.
    std::optional<RealDesktop::Window> pill;
    for (const auto& w : desktop.windows()) {
      if (w.width == 260 && w.height == 44) pill = w;
    }
    ASSERT_TRUE(pill) << "no pill on screen";
    EXPECT_EQ(pill->x, (1280 - 260) / 2);
    // Below the top bar, not over its clock.
    const auto bar = desktop.eval("Main.panel.height");
    ASSERT_TRUE(bar && !bar->empty()) << "the shell did not tell its top bar's height";
    EXPECT_EQ(pill->y, std::stoi(*bar) + 10) << "top bar " << *bar;
    EXPECT_FALSE(pill->focused);
  });
  ASSERT_FALSE(HasFatalFailure());
  desktop.screenshot(artifacts / (prefix + "4_pasted.png"));

  // ---- the second start asks nothing: the approvals were kept.
  EXPECT_TRUE(fs::exists(desktop.data_dir() / "portal-restore-token"));
  app.reset();
  const std::string log_before = read_or_empty(desktop.data_dir() / "vesk.log");
  app = std::make_unique<RunningApp>(desktop.env(), std::vector<std::string>{desktop.program().string()},
                                     desktop.data_dir());
  bool asked = false;
  const bool ready = eventually(
      [&] {
        const std::string log = app->log();
        if (desktop.window(dialogs.shortcut) || desktop.window(dialogs.keyboard)) asked = true;
        return count_of(log, kKeyboardReady) > count_of(log_before, kKeyboardReady) &&
               count_of(log, kShortcutBound) > count_of(log_before, kShortcutBound);
      },
      40s);
  EXPECT_TRUE(ready) << app->diagnostics();
  EXPECT_FALSE(asked) << "the second start showed a dialog";
  EXPECT_FALSE(desktop.window(dialogs.shortcut) || desktop.window(dialogs.keyboard));
}

// With a language hotkey chosen, the desktop asks for its shortcut in a dialog of its own once
// the first two are answered. Its key reaches VESK (tiny.en has English alone, so VESK says
// so instead of switching), and the dictation shortcut still dictates beside it.
TEST_P(RealDesktopTest, TheLanguageShortcutIsAskedForAfterTheOthersAndBothKeysWork) {
  const DesktopKind kind = GetParam();
  const Dialogs dialogs = dialogs_of(kind);
  RealDesktop desktop(kind);
  install_models(desktop.data_dir());
  std::ofstream(desktop.data_dir() / "config.json")
      << R"({"model": "tiny", "language_hotkey": "ctrl+alt+l", "switch_languages": ["en", "de"]})";
  TempDir scratch;
  RunningApp app(desktop.env(), std::vector<std::string>{desktop.program().string()}, desktop.data_dir());
  ASSERT_TRUE(desktop.accept_dialog(dialogs.shortcut, 60s)) << app.diagnostics() << desktop.log();
  ASSERT_TRUE(desktop.accept_dialog(dialogs.keyboard, 30s)) << app.diagnostics() << desktop.log();
  ASSERT_TRUE(desktop.accept_dialog(dialogs.shortcut, 30s)) << app.diagnostics() << desktop.log();
  const std::string bound = "Shortcut \"Switch the dictation language\" bound through the desktop portal";
  ASSERT_TRUE(eventually([&] { return app.log().find(bound) != std::string::npos; }, 30s)) << app.diagnostics();
  ASSERT_TRUE(eventually([&] { return app.log().find(kShortcutBound) != std::string::npos; }, 10s)) << app.log();
  ASSERT_TRUE(app.wait_status(kReady, 0, 120s)) << app.diagnostics();

  const size_t log_from = app.log().size();
  desktop.press({"Control_L", "Alt_L", "l"});
  EXPECT_TRUE(eventually(
      [&] { return app.log().find("Language not changed: The speech model tiny recognises English only", log_from) !=
                   std::string::npos; },
      20s))
      << app.log().substr(log_from);

  TextClient client(desktop, scratch.path());
  dictate_into(desktop, app, client);
}

// The tray icon with KDE's own StatusNotifierWatcher (kded6's module, as a Plasma session
// runs it): the watcher takes VESK's item, the item answers as VESK, and its menu's Quit ends
// the program.
TEST(RealKdeTray, TheTrayIconRegistersWithKdesWatcherAndItsMenuQuits) {
  RealDesktop desktop(DesktopKind::Kde);
  install_models(desktop.data_dir());
  TempDir scratch;
  ChildProcess kded({"kded6"}, desktop.env(), (scratch.path() / "kded.log").string());
  const auto gdbus = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"gdbus", "call", "--session"});
    return capture_command(args, desktop.env());
  };
  const auto registered = [&] {
    return gdbus({"-d", "org.kde.StatusNotifierWatcher", "-o", "/StatusNotifierWatcher", "-m",
                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                  "RegisteredStatusNotifierItems"});
  };
  ASSERT_TRUE(eventually([&] { return registered().status == 0; }, 30s)) << read_or_empty(scratch.path() / "kded.log");

  RunningApp app(desktop.env(), std::vector<std::string>{desktop.program().string()}, desktop.data_dir());
  ASSERT_TRUE(eventually([&] { return app.log().find("Tray icon shown") != std::string::npos; }, 60s))
      << app.diagnostics();
  // The watcher lists the item by its bus name ("org.kde.StatusNotifierItem-PID-1").
  std::string item;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string out = registered().out;
        const size_t at = out.find("org.kde.StatusNotifierItem-");
        if (at == std::string::npos) return false;
        item = out.substr(at, out.find_first_of("/'\"", at) - at);
        return true;
      },
      10s))
      << registered().out;
  const auto title = gdbus({"-d", item, "-o", "/StatusNotifierItem", "-m", "org.freedesktop.DBus.Properties.Get",
                            "org.kde.StatusNotifierItem", "Title"});
  EXPECT_NE(title.out.find("'VESK'"), std::string::npos) << title.out;
  const auto menu = gdbus({"-d", item, "-o", "/StatusNotifierItem", "-m", "org.freedesktop.DBus.Properties.Get",
                           "org.kde.StatusNotifierItem", "Menu"});
  const size_t path_at = menu.out.find("objectpath '");
  ASSERT_NE(path_at, std::string::npos) << menu.out;
  const size_t from = path_at + std::string("objectpath '").size();
  const std::string menu_path = menu.out.substr(from, menu.out.find('\'', from) - from);
  const auto clicked = gdbus({"-d", item, "-o", menu_path, "-m", "com.canonical.dbusmenu.Event", "4", "clicked",
                              "<''>", "0"});
  EXPECT_EQ(clicked.status, 0) << clicked.out;
  EXPECT_EQ(app.wait_exit(30s), 0) << app.diagnostics();
  EXPECT_NE(app.log().find("Tray menu: quit"), std::string::npos) << app.log();
}

INSTANTIATE_TEST_SUITE_P(Desktops, RealDesktopTest, ::testing::Values(DesktopKind::Gnome, DesktopKind::Kde),
                         [](const auto& info) { return info.param == DesktopKind::Gnome ? "Gnome" : "Kde"; });

}  // namespace
}  // namespace vesk::test
