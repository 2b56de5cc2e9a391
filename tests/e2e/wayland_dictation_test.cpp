// A dictation on Wayland desktops through the real host object: the PulseAudio virtual
// microphone through PortAudio, a scripted recogniser, the paste facility that start-up
// chooses for the desktop, and a real GTK text field whose text is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/api.h"
#include "core/desktop_session.h"
#include "platform/paste_choice.h"
#include "tests/support/fakes.h"
#include "tests/support/pulse.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland.h"
#include "tests/support/xvfb.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;


class WaylandDictation : public ::testing::Test {
 protected:
  void start(CompositorKind kind) {
    mic_ = std::make_unique<VirtualMicrophone>(dir_ / "run");
    desktop_ = std::make_unique<HeadlessCompositor>(kind, dir_ / "run");
    // Start-up reads the session from the environment, as the program does.
    for (const auto& [k, v] : desktop_->env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("DISPLAY");
    std::filesystem::create_directories(dir_ / "app");
    use_app_dir(dir_ / "app");
    records_ = std::make_unique<LogCapture>(dir_ / "vesk.log");
    paste_ = choose_paste(detect_desktop_session(process_environment()) == DesktopSession::Wayland);
    ApiDeps deps;
    deps.keyboard = paste_.keyboard;
    deps.clipboard = paste_.clipboard;
    deps.clipboard_only = paste_.clipboard_only;
    complete_core_deps(deps);  // the real PortAudio
    api_ = std::make_unique<Api>(deps);
    api_->_set_settings_window(std::make_shared<RecordingPage>(log_));
    api_->_set_overlay_window(std::make_shared<RecordingOverlay>(log_));
    model_ = std::make_shared<ScriptedSpeechModel>(log_);
    api_->_speech._model_obj.store(model_);
  }
  void TearDown() override {
    for (int i = 0; api_ && i < 500 && (api_->_dictation._is_recording || api_->_dictation._is_closing); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // What starts and stops a dictation: the host object's toggle, which the page's button,
  // the hotkey and the command line all reach.
  std::function<void()> trigger = [this] { api_->toggle_recording(); };

  // One dictation of about a second from the microphone that the recogniser hears as `text`;
  // returns once the dictation has ended.
  void dictate(const std::string& text) {
    model_->segments = {{text}};
    trigger();
    ASSERT_TRUE(log_.wait_for("setStatus('Recording...', 'red')"));
    std::this_thread::sleep_for(1200ms);
    trigger();
    ASSERT_TRUE(log_.wait_for("overlay.hide"));
  }
  std::string last_status() const {
    std::string last;
    for (const auto& e : log_.events()) if (e.rfind("setStatus(", 0) == 0) last = e;
    return last;
  }
  // The samples the recogniser got.
  size_t heard() const {
    for (const auto& e : log_.events()) if (e.rfind("recognise ", 0) == 0) return std::stoul(e.substr(10));
    return 0;
  }

  TempDir dir_;
  EventLog log_;
  std::unique_ptr<VirtualMicrophone> mic_;
  std::unique_ptr<HeadlessCompositor> desktop_;
  std::unique_ptr<LogCapture> records_;
  PasteSetup paste_;
  std::shared_ptr<ScriptedSpeechModel> model_;
  std::unique_ptr<Api> api_;
};

TEST_F(WaylandDictation, OnSwayTheTextIsPastedIntoTheFocusedField) {
  start(CompositorKind::Sway);
  ASSERT_EQ(paste_.method, PasteMethod::VirtualKeyboard);
  TextEntryClient entry(*desktop_, dir_ / "entry");
  ASSERT_TRUE(entry.wait_focused(20s)) << desktop_->log();
  const std::string text = "Dictated on sway \xE2\x80\x94 ünïcode.";
  dictate(text);
  EXPECT_TRUE(entry.wait_text(text, 10s)) << "field has: " << entry.text();
  EXPECT_EQ(last_status(), "setStatus('Ready', 'green')");
  EXPECT_GE(heard(), 16000u * 8 / 10);  // the microphone's second, at 16 kHz
  const Json history = api_->get_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["raw"], text);
  EXPECT_NE(records_->text().find("Paste method: Ctrl+V keystroke (Wayland virtual keyboard)"), std::string::npos)
      << records_->text();
}

// Headless weston offers neither protocol and, without input devices, no seat: there is no
// clipboard to put the text on. The status says so, the text is kept, nothing crashes.
TEST_F(WaylandDictation, OnWestonWithoutASeatTheStatusSaysWhereTheTextIs) {
  start(CompositorKind::Weston);
  ASSERT_EQ(paste_.method, PasteMethod::NoClipboard);
  const std::string text = "Dictated on weston.";
  dictate(text);
  EXPECT_EQ(last_status(),
            "setStatus('Paste failed \xE2\x80\x94 No clipboard available; the text is in the history', 'red')");
  EXPECT_EQ(api_->get_history()[0]["raw"], text);
  EXPECT_NE(records_->text().find("Paste method: None: the desktop has no seat (the compositor lists no seat)"),
            std::string::npos)
      << records_->text();
}

}  // namespace
}  // namespace vesk::test
