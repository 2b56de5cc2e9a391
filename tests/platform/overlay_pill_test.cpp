// The web-view pill on a real X server: where it sits, what it shows, that it hides, and that
// it never takes the focus from the window that has it.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "app/page_and_pill.h"
#include "platform/webview_overlay.h"
#include "platform/x11_screen.h"
#include "tests/platform/page_harness.h"
#include "tests/support/screen_probe.h"
#include "tests/support/xvfb.h"

namespace vesk::test {
namespace {

const DisplayEnv kHere;  // the harness's display, from this process's environment

// The harness's X server is 1280 wide: (1280 - 260) / 2 = 510.
const Rect kPill{510, 10, 260, 44};

long focused_window() { return std::stol(command_output({"xdotool", "getwindowfocus"})); }

// One pill for the whole program, as in the application.
class WebviewPillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    on_gtk([] {
      pill_ = new _WebviewOverlayPill(fs::path(VESK_BINARY_DIR) / "ui" / "overlay.html");
    });
  }

  // The pill's X window once it exists (the toolkit may make it on the first show).
  static const std::string& pill_id() {
    if (pill_id_.empty()) pill_id_ = window_with_geometry(kHere, kPill);
    return pill_id_;
  }
  static bool pill_viewable() { return !pill_id().empty() && is_viewable(kHere, pill_id()); }

  Json page(const std::string& expression) { return eval(*pill_->window(), expression); }

  static inline _WebviewOverlayPill* pill_ = nullptr;  // lives as long as the program
  static inline std::string pill_id_;
};

TEST_F(WebviewPillTest, StartsHiddenAtTheTopCentreAndHidesAgain) {
  // Let the page load; the window must still be hidden.
  EXPECT_EQ(page("typeof setOverlay"), "function");
  EXPECT_FALSE(pill_viewable());
  pill_->update("Recording...", "red");
  pill_->show();
  ASSERT_TRUE(eventually([] { return pill_viewable(); }));
  pill_->hide();
  EXPECT_TRUE(eventually([] { return !is_viewable(kHere, pill_id()); }));
  // No window manager's frame around it: the top-level X window itself is 260 x 44 at (510, 10).
  EXPECT_EQ(window_with_geometry(kHere, kPill), pill_id());
  // Override-redirect: no window manager ever manages, focuses or lists it.
  EXPECT_NE(command_output({"xwininfo", "-id", pill_id()}).find("Override Redirect State: yes"), std::string::npos);
}

TEST_F(WebviewPillTest, TextsAndColourNamesReachThePageUnchanged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Recording...", "red"},
      {"it's a \\ backslash", "yellow"},
      {"two\nlines", "green"},
      {"\"quoted\" </script>", ""},
      {"Processing...", "mauve"},
  };
  for (const auto& [text, color] : cases) {
    SCOPED_TRACE(Json(text).dump() + " " + color);
    pill_->update(text, color);
    EXPECT_EQ(page("[document.getElementById('text').textContent, document.getElementById('dot').dataset.color]"),
              Json::array({text, color}));
  }
}

TEST_F(WebviewPillTest, PageGivesEachColourNameItsDotColour) {
  const std::vector<std::pair<std::string, std::string>> palette = {
      {"red", "rgb(249, 115, 22)"},
      {"yellow", "rgb(96, 165, 250)"},
      {"green", "rgb(59, 130, 246)"},
      {"", "rgb(68, 68, 68)"},
      {"blue", "rgb(68, 68, 68)"},
  };
  for (const auto& [name, rgb] : palette) {
    SCOPED_TRACE(name);
    pill_->update("Recording...", name);
    EXPECT_EQ(page("getComputedStyle(document.getElementById('dot')).backgroundColor"), rgb);
  }
  EXPECT_EQ(page("getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)");
}

TEST_F(WebviewPillTest, ShowsAboveTheFocusedWindowWithoutTakingTheFocus) {
  // A normal window across the top of the screen, focused the way a window manager would.
  GtkWidget* target = nullptr;
  on_gtk([&] {
    target = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(target), "overlay-focus-target");
    gtk_window_move(GTK_WINDOW(target), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(target), 1280, 120);
    gtk_widget_show_all(target);
  });
  std::string target_id;
  ASSERT_TRUE(eventually([&] {
    const auto r = capture_command({"xdotool", "search", "--onlyvisible", "--name", "^overlay-focus-target$"});
    std::istringstream first(r.out);
    std::getline(first, target_id);
    return r.status == 0 && !target_id.empty();
  }));
  ASSERT_EQ(run_command({"xdotool", "windowraise", target_id}), 0);
  ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", target_id}), 0);
  const long focused = focused_window();
  ASSERT_EQ(focused, std::stol(target_id));

  const struct {
    std::string text, color, dot, file;
  } states[] = {
      {"Recording...", "red", "#f97316", "overlay_recording.png"},
      {"Transcribing...", "yellow", "#60a5fa", "overlay_transcribing.png"},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.text);
    pill_->update(s.text, s.color);
    pill_->show();
    ASSERT_TRUE(eventually([] { return pill_viewable(); }));
    ASSERT_TRUE(eventually([&] {
      return page("document.getElementById('text').textContent") == s.text;
    }));
    // Let WebKit paint the new state.
    fs::path shot;
    ASSERT_TRUE(eventually([&] {
      shot = screenshot(kHere, s.file);
      return pixel(shot, 510 + 24, 10 + 22) == s.dot;
    }, std::chrono::seconds(10))) << "dot at the pill's left end: " << pixel(shot, 534, 32);
    // The light text; right of it the dark capsule, or while recording the light cross of
    // the cancel button at the right end.
    EXPECT_GE(brightest(shot, Rect{510 + 38, 10 + 12, 110, 20}), 180);
    if (s.color == "red") {
      EXPECT_LE(brightest(shot, Rect{510 + 150, 10 + 12, 60, 20}), 60);
      EXPECT_GE(brightest(shot, Rect{510 + 219, 10 + 11, 22, 22}), 150);
    } else {
      EXPECT_LE(channel_distance(pixel(shot, 510 + 235, 10 + 22), "#0c1117"), 10) << pixel(shot, 745, 32);
      EXPECT_LE(brightest(shot, Rect{510 + 170, 10 + 12, 70, 20}), 60);
    }
    EXPECT_EQ(focused_window(), focused);
  }
  pill_->hide();
  ASSERT_TRUE(eventually([] { return !is_viewable(kHere, pill_id()); }));
  EXPECT_EQ(focused_window(), focused);
  on_gtk([&] { gtk_widget_destroy(target); });
}

// While recording the pill shows the elapsed time, the input level and a cancel button whose
// click, a real pointer click on the pill, reaches the program; other states show none.
TEST_F(WebviewPillTest, RecordingShowsTimeLevelAndACancelButtonThatCancels) {
  std::atomic<int> cancels{0};
  pill_->on_cancel([&] { ++cancels; });
  pill_->update("Recording...", "red");
  pill_->show();
  ASSERT_TRUE(eventually([] { return pill_viewable(); }));
  const struct {
    double seconds, level;
    const char* elapsed;
    const char* width;
  } meters[] = {{0.2, 0, "0:00", "0%"}, {7.9, 0.5, "0:07", "50%"}, {65.0, 1.4, "1:05", "100%"}, {601, -1, "10:01", "0%"}};
  for (const auto& m : meters) {
    SCOPED_TRACE(m.elapsed);
    pill_->meter(m.seconds, m.level);
    EXPECT_EQ(page("[document.getElementById('elapsed').textContent, document.getElementById('level-fill').style.width, "
                   "document.getElementById('meter').hidden]"),
              Json::array({m.elapsed, m.width, false}));
  }
  const Json box = page("(function(){const r=document.getElementById('cancel').getBoundingClientRect();"
                        "return document.getElementById('cancel').hidden ? null : [r.x + r.width / 2, r.y + r.height / 2];})()");
  ASSERT_TRUE(box.is_array()) << box.dump();
  ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(kPill.x + box[0].get<int>()),
                         std::to_string(kPill.y + box[1].get<int>()), "click", "1"}),
            0);
  EXPECT_TRUE(eventually([&] { return cancels == 1; }, std::chrono::seconds(10)));

  // Past the recording: no meter, no button.
  pill_->update("Transcribing...", "yellow");
  EXPECT_EQ(page("[document.getElementById('meter').hidden, document.getElementById('cancel').hidden]"),
            Json::array({true, true}));
  pill_->hide();
  pill_->on_cancel(nullptr);
}

// The spoken language shows beside a dictation's phase when it is not automatic, fits the pill
// with the meter and the cancel button, and never shows with a notice.
TEST_F(WebviewPillTest, TheSpokenLanguageShowsBesideTheDictationsPhase) {
  Windows windows;
  windows.set_pill(std::shared_ptr<OverlayPill>(pill_, [](OverlayPill*) {}));  // the suite owns the pill
  const std::string badge =
      "(function(){const b=document.getElementById('lang'), p=document.getElementById('pill').getBoundingClientRect(),"
      "r=b.getBoundingClientRect(), t=document.getElementById('text');"
      "return [b.hidden ? '' : b.textContent, b.hidden || (r.width > 0 && r.right <= p.right),"
      " t.scrollWidth <= t.clientWidth];})()";
  const struct {
    const char* code;
    const char* text;
    const char* color;
    Json shown;
  } steps[] = {
      {"de", "Recording...", "red", Json::array({"DE", true, true})},
      {"de", "Transcribing...", "yellow", Json::array({"DE", true, true})},
      {"", "Recording...", "red", Json::array({"", true, true})},          // automatic
      {"fr", "Language: French", "", Json::array({"", true, true})},       // a notice
      {"fr", "Recording...", "red", Json::array({"FR", true, true})},
      {"fr", "Copied \xE2\x80\x94 press Ctrl+V", "green", Json::array({"", true, true})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.text) + " " + s.code);
    windows.pill_language(s.code);
    ASSERT_TRUE(windows.show_pill(s.text, s.color));
    if (std::string(s.color) == "red") pill_->meter(12, 0.4);
    ASSERT_TRUE(eventually([] { return pill_viewable(); }));
    EXPECT_EQ(page(badge), s.shown);
    if (std::string(s.code) == "de" && std::string(s.color) == "red") {
      EXPECT_EQ(run_command({"import", "-window", "root", "-crop", "260x44+510+10",
                             (artifacts_dir() / "pill_recording_language.png").string()}),
                0);
    }
  }
  windows.hide_pill();
  EXPECT_TRUE(eventually([] { return !is_viewable(kHere, pill_id()); }));
}

// The words so far take the text's place while recording: a few in full, many with the oldest
// left out (the newest always show, and all that shows fits the pill); the next text replaces
// them, and no words bring back the text they had replaced.
TEST_F(WebviewPillTest, WordsSoFarShowTheNewestThatFitAndGiveWayToTheNextText) {
  pill_->update("Recording...", "red");
  pill_->meter(3, 0.5);
  pill_->show();
  ASSERT_TRUE(eventually([] { return pill_viewable(); }));
  const std::string state =
      "(() => { const t = document.getElementById('text');"
      " return [t.textContent, t.scrollHeight <= t.clientHeight + 1,"
      " getComputedStyle(document.getElementById('elapsed')).display !== 'none']; })()";
  std::string many;
  for (int i = 1; i <= 60; ++i) many += "word" + std::to_string(i) + " ";
  pill_->words("And so my fellow");
  // The elapsed time gives the words its room.
  EXPECT_EQ(page(state), Json::array({"And so my fellow", true, false}));
  pill_->words(many);
  const Json shown = page(state);
  const std::string text = shown[0].get<std::string>();
  EXPECT_EQ(text.rfind("\u2026", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(" word59 word60")) << text;
  EXPECT_EQ(text.find("word1 "), std::string::npos) << text;
  EXPECT_TRUE(shown[1].get<bool>()) << text;
  // No words (yet): the text they replaced.
  pill_->words("");
  EXPECT_EQ(page(state), Json::array({"Recording...", true, true}));
  pill_->words("ask not");
  pill_->update("Stopping in 0.6 s", "red");
  EXPECT_EQ(page(state)[0], "Stopping in 0.6 s");
  pill_->hide();
}

// A notice (the hotkey pressed without a speech model) shows in the real pill in full, on two
// lines where one is too short, and goes after its time; a recording that takes the pill
// meanwhile keeps it.
TEST_F(WebviewPillTest, ANoticeShowsInFullAndGoesAfterItsTime) {
  using namespace std::chrono_literals;
  Windows windows;
  windows.set_pill(std::shared_ptr<OverlayPill>(pill_, [](OverlayPill*) {}));  // the suite owns the pill
  const std::string text = "No speech model \xE2\x80\x94 open VESK to download one";
  const std::string fits =
      "(function(){const t=document.getElementById('text');"
      "return [t.textContent, t.scrollHeight <= t.clientHeight, t.scrollWidth <= t.clientWidth];})()";
  ASSERT_TRUE(windows.pill_notice(text, "", 2500ms));
  ASSERT_TRUE(eventually([] { return pill_viewable(); }));
  EXPECT_TRUE(eventually([&] { return page(fits) == Json::array({text, true, true}); })) << page(fits);
  EXPECT_EQ(page("document.getElementById('cancel').hidden"), true);
  EXPECT_EQ(windows.pill_text(), "");  // no dictation's phase
  EXPECT_EQ(run_command({"import", "-window", "root", "-crop", "260x44+510+10",
                         (artifacts_dir() / "pill_no_speech_model.png").string()}),
            0);
  EXPECT_TRUE(eventually([] { return !is_viewable(kHere, pill_id()); }, std::chrono::seconds(10)));

  // A recording starts while a notice shows: the pill stays with the recording.
  ASSERT_TRUE(windows.pill_notice(text, "", 300ms));
  ASSERT_TRUE(windows.show_pill("Recording...", "red"));
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(pill_viewable());
  EXPECT_EQ(page(fits), Json::array({"Recording...", true, true}));
  EXPECT_EQ(windows.pill_text(), "Recording...");
  windows.hide_pill();
  EXPECT_TRUE(eventually([] { return !is_viewable(kHere, pill_id()); }));
}

TEST(X11ScreenWidth, ReadsTheServersScreenWidth) {
  XvfbDisplay narrow("1024x768x24");
  const auto width = platform::x11_screen_width(narrow.name().c_str());
  ASSERT_EQ(width, 1024);
  EXPECT_EQ(_top_center_pos(260, width).first, 382);
  EXPECT_EQ(platform::x11_screen_width(":4999"), std::nullopt);  // no server there
  EXPECT_EQ(_top_center_pos(260, platform::x11_screen_width(":4999")).first, 590);
}

// A panel along the top edge (GNOME's top bar) is told by the work area: the pill goes below it.
TEST(X11WorkArea, ThePillGoesBelowAPanelAlongTheTop) {
  XvfbDisplay display("1024x768x24");
  const std::string display_name = display.name();
  const char* name = display_name.c_str();
  // A client for the test's whole length, as the desktop's window manager is: the server
  // forgets the root window's properties when its last client goes.
  Display* holder = XOpenDisplay(name);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(platform::x11_work_area_top(name), 0);  // no window manager tells one
  const auto set = [&](const std::string& area) {
    ASSERT_EQ(run_command({"xprop", "-display", name, "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", area}), 0);
  };
  set("0, 32, 1024, 736");
  EXPECT_EQ(platform::x11_work_area_top(name), 32);
  EXPECT_EQ(_top_center_pos(260, 1024, platform::x11_work_area_top(name)), std::make_pair(382, 42));
  // The current desktop's area, when the desktops' differ.
  set("0, 0, 1024, 768, 0, 27, 1024, 741");
  ASSERT_EQ(run_command({"xprop", "-display", name, "-root", "-f", "_NET_CURRENT_DESKTOP", "32c", "-set",
                         "_NET_CURRENT_DESKTOP", "1"}),
            0);
  EXPECT_EQ(platform::x11_work_area_top(name), 27);
  set("0, 600, 1024, 168");  // not a panel's
  EXPECT_EQ(platform::x11_work_area_top(name), 0);
  XCloseDisplay(holder);
}

}  // namespace
}  // namespace vesk::test
