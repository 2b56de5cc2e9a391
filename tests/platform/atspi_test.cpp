// The focused field from a real accessibility bus: a private session bus (dbus-daemon), the
// accessibility bus launcher on it with the registry that its bus starts, and real GTK 3 windows
// (tests/platform/atspi_target.cpp) on a private X server. The paste goes through the real
// XTest keyboard and GTK clipboard, as in the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "platform/atspi_focus.h"
#include "platform/gtk_clipboard.h"
#include "platform/x11_keyboard.h"
#include "tests/platform/page_harness.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One private session bus with the accessibility bus launcher for the whole suite; the
// program's environment names both, as a desktop session's does.
class AccessibilityBus {
 public:
  AccessibilityBus() {
    const fs::path address_file = dir_ / "session-address";
    session_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        std::map<std::string, std::string>{}, address_file.string());
    if (!eventually([&] { return file_text(address_file).find('\n') != std::string::npos; }, 10s)) {
      throw std::runtime_error("the session bus did not start");
    }
    session_address_ = file_text(address_file);
    session_address_.erase(session_address_.find('\n'));
    launcher_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", session_address_}},
        (dir_ / "launcher.log").string());
    // The launcher takes its name once its accessibility bus runs. Asked before, the session bus
    // would start a second launcher of its own for the question.
    const std::vector<std::string> owned = {"dbus-send", "--bus=" + session_address_, "--print-reply=literal",
                                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"};
    if (!eventually([&] { return capture_command(owned).out.find("true") != std::string::npos; }, 10s)) {
      throw std::runtime_error("the accessibility bus launcher did not start: " + file_text(dir_ / "launcher.log"));
    }
    const std::vector<std::string> ask = {"dbus-send", "--bus=" + session_address_, "--print-reply=literal",
                                          "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"};
    if (!eventually(
            [&] {
              const CommandOutput out = capture_command(ask);
              a11y_address_ = out.out;
              while (!a11y_address_.empty() && std::isspace(static_cast<unsigned char>(a11y_address_.front()))) {
                a11y_address_.erase(0, 1);
              }
              while (!a11y_address_.empty() && std::isspace(static_cast<unsigned char>(a11y_address_.back()))) {
                a11y_address_.pop_back();
              }
              return out.status == 0 && a11y_address_.rfind("unix:", 0) == 0;
            },
            10s)) {
      throw std::runtime_error("the accessibility bus did not start: " + file_text(dir_ / "launcher.log"));
    }
    // The program (its accessibility helper) finds the accessibility bus as in a desktop
    // session. This process itself stays off the private session bus: a connection of its own
    // to it would end the process when the bus ends.
    ::setenv("AT_SPI_BUS_ADDRESS", a11y_address_.c_str(), 1);
  }
  ~AccessibilityBus() {
    // The launcher ends its accessibility bus (and the registry with it) on SIGTERM.
    ::kill(launcher_->pid(), SIGTERM);
    launcher_->wait_for(3s);
  }
  // The desktop switches accessibility on for every program, or leaves it to those that are
  // always on the bus (GTK's).
  void switch_on(bool on) const {
    const int rc = run_command({"dbus-send", "--bus=" + session_address_, "--print-reply", "--dest=org.a11y.Bus",
                                "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                                "string:IsEnabled", std::string("variant:boolean:") + (on ? "true" : "false")});
    if (rc != 0) throw std::runtime_error("the accessibility switch could not be set");
  }
  // What VESK's accessibility helper gets: the session bus, as in a desktop session.
  std::map<std::string, std::string> helper_env() const { return {{"DBUS_SESSION_BUS_ADDRESS", session_address_}}; }
  // What a program on the bus gets: the accessibility bridge on.
  std::map<std::string, std::string> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", session_address_},
            {"AT_SPI_BUS_ADDRESS", a11y_address_},
            {"NO_AT_BRIDGE", ""},
            {"GTK_A11Y", ""}};
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> session_, launcher_;
  std::string session_address_, a11y_address_;
};

// A window of tests/platform/atspi_target.cpp; `args` after its kind and file.
class Target {
 public:
  Target(const AccessibilityBus& bus, const std::string& kind, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {VESK_ATSPI_TARGET, kind, (dir_ / "text").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv, bus.env(), (dir_ / "log").string());
  }
  std::string text() const { return file_text(dir_ / "text"); }
  pid_t pid() const { return process_->pid(); }
  std::string log() const { return file_text(dir_ / "log"); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

class FocusedFieldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new AccessibilityBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    use_app_dir(dir.path());
    ApiDeps deps;
    deps.keyboard = keyboard;
    deps.clipboard = clipboard;
    deps.focus = focus;
    api = std::make_unique<Api>(deps);
  }
  // Waits until the bus tells the focus on a window of `kind` ("text" or "terminal").
  std::optional<FocusedObject> wait_focus(FocusedObject::Kind kind, const std::string& window) {
    std::optional<FocusedObject> f;
    eventually(
        [&] {
          f = focus->focused();
          return f && f->kind == kind && f->window == window;
        },
        20s);
    return f;
  }
  static AccessibilityBus* bus_;
  TempDir dir;
  std::shared_ptr<XTestKeyboard> keyboard = std::make_shared<XTestKeyboard>();
  std::shared_ptr<GtkClipboardWriter> clipboard = std::make_shared<GtkClipboardWriter>();
  std::shared_ptr<AtspiFocus> focus = std::make_shared<AtspiFocus>(VESK_FOCUS_HELPER, bus_->helper_env());
  std::unique_ptr<Api> api;
};

AccessibilityBus* FocusedFieldTest::bus_ = nullptr;

// The bus tells the field, its program and window, and the text around its caret.
TEST_F(FocusedFieldTest, TheBusTellsTheFocusedFieldAndTheTextAroundItsCaret) {
  Target target(*bus_, "text", {"Dear Sir,\nthe end", "13"});
  const std::optional<FocusedObject> f = wait_focus(FocusedObject::kEditableText, "Target text");
  ASSERT_TRUE(f && f->kind == FocusedObject::kEditableText) << target.log();
  EXPECT_EQ(f->before_caret, "Dear Sir,\nthe");
  EXPECT_EQ(f->after_caret, " ");
  EXPECT_EQ(f->caret, 13);
  EXPECT_EQ(f->app, "atspi_target");
  EXPECT_EQ(focus->text_before_caret(f->handle, 3), "the");
}

// The text before the caret decides the space and the capital of each dictation, whatever went
// before into other windows of the same program (one after the other here).
TEST_F(FocusedFieldTest, TheTextBeforeTheCaretDecidesTheSpaceAndTheCapital) {
  struct Case {
    std::string name, text;
    int caret;
    std::string dictation, after;
  };
  const Case cases[] = {
      {"start of the field", "", 0, "let's meet.", "Let's meet."},
      {"after a sentence", "It works for me. ", 17, "let's meet.", "It works for me. Let's meet."},
      {"the mark without its space", "It works for me.", 16, "let's meet.", "It works for me. Let's meet."},
      {"no doubled mark", "the end.", 8, ". Next.", "the end. Next."},
      {"after a line end", "Dear Sir,\n", 10, "thank you.", "Dear Sir,\nThank you."},
      {"inside a word", "preview", 3, "re", "prereview"},
      {"after a space", "hello ", 6, "world", "hello world"},
      {"after a word", "works for me", 12, "Let's meet", "works for me Let's meet"},
      {"start of the field again", "", 0, "next one.", "Next one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target(*bus_, "text", {c.text, std::to_string(c.caret)});
    ASSERT_TRUE(wait_focus(FocusedObject::kEditableText, "Target text")) << target.log();
    std::string outcome;
    EXPECT_FALSE(api->_dictation.paste_text(c.dictation, nullptr, &outcome)) << outcome;
    EXPECT_TRUE(eventually([&] { return target.text() == c.after; }, 5s)) << "[" << target.text() << "]";
    EXPECT_NE(outcome.find("paste confirmed by the field's text"), std::string::npos) << outcome;
  }
}

// A GTK 4 field, on the bus through GTK's own accessibility (no ATK), tells its text the same
// way.
TEST_F(FocusedFieldTest, AGtk4FieldTellsItsTextToo) {
  TempDir scratch;
  const fs::path text_file = scratch / "text";
  std::map<std::string, std::string> env = bus_->env();
  env["GSK_RENDERER"] = "cairo";
  ChildProcess target({"python3", VESK_ATSPI_TARGET4, text_file.string(), "It works for me.", "16"}, env,
                      (scratch / "log").string());
  // No window manager: the focus is set on the window once it is there.
  ASSERT_TRUE(eventually(
      [&] {
        return run_command({"xdotool", "search", "--name", "^Target gtk4$", "windowfocus", "--sync"}) == 0;
      },
      20s))
      << file_text(scratch / "log");
  const std::optional<FocusedObject> f = wait_focus(FocusedObject::kEditableText, "Target gtk4");
  ASSERT_TRUE(f && f->kind == FocusedObject::kEditableText) << file_text(scratch / "log");
  EXPECT_EQ(f->before_caret, "It works for me.");
  std::string outcome;
  EXPECT_FALSE(api->_dictation.paste_text("let's meet.", nullptr, &outcome)) << outcome;
  EXPECT_TRUE(eventually([&] { return file_text(text_file) == "It works for me. Let's meet."; }, 5s))
      << file_text(text_file);
  EXPECT_NE(outcome.find("paste confirmed by the field's text"), std::string::npos) << outcome;
}

// A program on the bus that stops answering holds up no question for long: the answer is
// nothing while it hangs, and once it answers again so does the bus, with no answer that was
// late taken for a later question.
TEST_F(FocusedFieldTest, AProgramThatHangsLeavesTheAnswerToNothing) {
  Target target(*bus_, "text", {"first field", "5"});
  ASSERT_TRUE(wait_focus(FocusedObject::kEditableText, "Target text")) << target.log();
  ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(focus->focused().has_value()) << "asked " << i;
  ASSERT_EQ(::kill(target.pid(), SIGCONT), 0);
  const std::optional<FocusedObject> f = wait_focus(FocusedObject::kEditableText, "Target text");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->before_caret, "first");
  EXPECT_EQ(focus->text_before_caret(f->handle, 2), "st");
  EXPECT_EQ(focus->focused()->before_caret, "first");
}

// A field that fetches the text and drops it has not pasted: the user is asked to paste. A field
// that shows the words has.
TEST_F(FocusedFieldTest, APasteIsCheckedInTheFieldsText) {
  for (const std::string kind : {"drops", "text"}) {
    SCOPED_TRACE(kind);
    Target target(*bus_, kind, {"Notes: ", "7"});
    ASSERT_TRUE(wait_focus(FocusedObject::kEditableText, "Target " + kind)) << target.log();
    std::string outcome;
    const bool user_pastes = api->_dictation.paste_text("buy milk.", nullptr, &outcome);
    if (kind == "drops") {
      EXPECT_TRUE(user_pastes) << outcome;
      EXPECT_NE(target.log().find("dropped 9 bytes"), std::string::npos) << "the field did not fetch: " << target.log();
      EXPECT_EQ(target.text(), "Notes: ");
      EXPECT_NE(outcome.find("its text does not show the words"), std::string::npos) << outcome;
      EXPECT_EQ(clipboard->get_text(), "buy milk.");  // for the user to paste
    } else {
      EXPECT_FALSE(user_pastes) << outcome;
      EXPECT_TRUE(eventually([&] { return target.text() == "Notes: buy milk."; }, 5s)) << target.text();
    }
  }
}

// A focused object whose role is a terminal's gets the terminal's paste, though its window's
// class is no known terminal's.
TEST_F(FocusedFieldTest, ATerminalByItsRoleGetsTheTerminalPaste) {
  Target target(*bus_, "terminal");
  ASSERT_TRUE(wait_focus(FocusedObject::kTerminal, "Target terminal")) << target.log();
  std::string outcome;
  EXPECT_FALSE(api->_dictation.paste_text("ls -l", nullptr, &outcome)) << outcome;
  EXPECT_TRUE(eventually([&] { return target.text() == "ls -l"; }, 5s)) << "[" << target.text() << "] " << outcome;
}

// With no window focused no key is pressed: the user pastes. Where the desktop has left
// accessibility off, programs of other toolkits may have the focus off the bus: the key is pressed.
TEST_F(FocusedFieldTest, WithNothingFocusedNoKeyIsPressed) {
  {
    // A window that had the focus is gone.
    Target target(*bus_, "text", {"", "0"});
    ASSERT_TRUE(wait_focus(FocusedObject::kEditableText, "Target text")) << target.log();
  }
  std::optional<FocusedObject> f;
  ASSERT_TRUE(eventually([&] { return (f = focus->focused()) && f->kind == FocusedObject::kNothing; }, 20s));
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "accessibility on" : "accessibility left off");
    bus_->switch_on(on);
    std::string outcome;
    EXPECT_TRUE(api->_dictation.paste_text("lost words", nullptr, &outcome)) << outcome;
    EXPECT_EQ(outcome.find("no window has the keyboard focus") != std::string::npos, on) << outcome;
    EXPECT_EQ(outcome.find("ctrl+v") != std::string::npos, !on) << outcome;
    // On the clipboard for the user (after the first words: they were left for the user too).
    EXPECT_EQ(clipboard->get_text(), on ? "lost words" : " lost words");
  }
}

}  // namespace
}  // namespace vesk::test
