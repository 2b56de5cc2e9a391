// The real program on a headless sway, with no X server at all: `vesk --toggle`, run twice as
// a program of its own, dictates from the PulseAudio microphone into a GTK text field that has
// the focus, and the text is read back from that field.
#include <gtest/gtest.h>

#include "tests/e2e/dictation_fixture.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

const std::string kReadyStatus = "Ready \xE2\x80\x94 tiny on cpu (int8)";

// The text of the last transcription shown on the page after the first `from` calls.
std::string last_transcription(const std::vector<PageCall>& calls, size_t from) {
  std::string text;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].name == "setTranscription" && calls[i].args.size() > 1) text = calls[i].args[1].value_or("");
  }
  return text;
}

TEST(WaylandCommandLine, ToggleTwiceOnSwayDictatesIntoTheFocusedField) {
  const auto desktop = VirtualDesktop::sway();
  RunningApp app(*desktop, AppSetup{});
  ASSERT_TRUE(app.wait_status(kReadyStatus, 0, 120s)) << app.diagnostics() << desktop->compositor()->log();
  // Opened after the program's own window, so sway gives it the focus.
  TempDir scratch;
  TextEntryClient entry(*desktop->compositor(), scratch / "entry");
  ASSERT_TRUE(entry.wait_focused(20s)) << desktop->compositor()->log();

  // As a user's shell runs it: the desktop's environment and nothing else of the program's.
  auto vesk = [&](const std::string& option) {
    return capture_command({"/bin/sh", "-c", "\"$0\" \"$1\" 2>&1; echo \"status=$?\"",
                            (app.dir() / "vesk").string(), option},
                           desktop->env())
        .out;
  };
  const size_t from = app.calls().size();
  EXPECT_EQ(vesk("--toggle"), "Recording\nstatus=0\n");
  ASSERT_TRUE(app.wait_status("Recording...", from, 20s)) << app.diagnostics();
  desktop->microphone().play(test_data("jfk.wav"));
  EXPECT_EQ(vesk("--toggle"), "Stopped; transcribing\nstatus=0\n");
  // A guard against a hang only: the random-weight model may decode to its token budget and
  // start again, which takes minutes on a busy machine.
  ASSERT_TRUE(app.wait_status("Ready", from, 400s)) << app.diagnostics();

  const std::string text = last_transcription(app.calls(), from);
  ASSERT_FALSE(text.empty()) << app.diagnostics();
  EXPECT_TRUE(entry.wait_text(text, 10s)) << "field: '" << entry.text() << "' shown: '" << text << "'";
  EXPECT_EQ(vesk("--status"), "idle \xE2\x80\x94 Ready\nstatus=0\n");
  // The program chose the compositor's own keyboard and clipboard: it ran on Wayland.
  EXPECT_NE(app.log().find("Paste method: Ctrl+V keystroke (Wayland virtual keyboard)"), std::string::npos)
      << app.log();
}

}  // namespace
}  // namespace vesk::test
