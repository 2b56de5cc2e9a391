// Paste on Wayland against real headless compositors: sway (wlroots: virtual keyboard and
// data-control clipboard) and weston (neither), with a real GTK text field and wl-clipboard's
// wl-copy and wl-paste as the other programs on the desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/paste_choice.h"
#include "platform/wayland_paste.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland.h"
#include "tests/support/xvfb.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::CompositorKind;
using test::HeadlessCompositor;
using test::TempDir;
using test::TextEntryClient;

constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

class Sway : public ::testing::Test {
 protected:
  void SetUp() override {
    sway = std::make_unique<HeadlessCompositor>(CompositorKind::Sway, dir / "run");
    paste = WaylandPaste::connect(sway->socket_path().string());
  }
  std::string wl_paste(const std::string& type) {
    auto r = test::capture_command({"wl-paste", "--no-newline", "--type", type}, sway->env());
    EXPECT_EQ(r.status, 0) << "wl-paste --type " << type;
    return r.out;
  }

  TempDir dir;
  std::unique_ptr<HeadlessCompositor> sway;
  std::shared_ptr<WaylandPaste> paste;
};

TEST_F(Sway, OffersTheVirtualKeyboardAndTheDataControlClipboard) {
  EXPECT_TRUE(paste->offer().seat);
  EXPECT_TRUE(paste->offer().virtual_keyboard);
  EXPECT_TRUE(paste->offer().data_control);
  EXPECT_EQ(decide_paste(true, paste->offer()).method, PasteMethod::VirtualKeyboard);
}

// Keystrokes from the virtual keyboard reach the focused GTK text field; the paste chord
// pastes what the data-control clipboard holds at that moment.
TEST_F(Sway, KeystrokesAndThePasteChordReachTheFocusedField) {
  // The seat has a keyboard only once the virtual keyboard exists, so it comes first.
  auto keyboard = paste->keyboard();
  auto clipboard = paste->clipboard();
  ASSERT_TRUE(keyboard && clipboard);
  TextEntryClient entry(*sway, dir / "entry");
  ASSERT_TRUE(entry.wait_focused(20s)) << sway->log();
  struct Step {
    const char* modifier;
    const char* key;
    std::optional<std::string> clipboard;
    std::string adds;
  };
  const Step steps[] = {
      {"", "x", std::nullopt, "x"},
      {"shift", "x", std::nullopt, "X"},
      {"ctrl", "v", "Grüße aus Wayland \xE2\x80\x94 \xE2\x9C\x93", "Grüße aus Wayland \xE2\x80\x94 \xE2\x9C\x93"},
      // A new text replaces the old one on the clipboard before the next chord.
      {"ctrl", "v", " second", " second"},
      // Nothing changed on the clipboard: the same text again.
      {"ctrl", "v", std::nullopt, " second"},
  };
  std::string expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.modifier) + "+" + s.key);
    if (s.clipboard) clipboard->set_text(*s.clipboard);
    keyboard->paste_chord(s.modifier, s.key);
    expected += s.adds;
    ASSERT_TRUE(entry.wait_text(expected, 10s)) << "field has: " << entry.text();
  }
}

TEST_F(Sway, ChordsTheKeyboardMapCannotPressFailWithAReason) {
  auto keyboard = paste->keyboard();
  ASSERT_TRUE(keyboard);
  struct Case {
    const char* modifier;
    const char* key;
    const char* says;
  };
  for (const Case& c : {Case{"hyper", "v", "unknown modifier \"hyper\""}, Case{"ctrl", "nosuchkey", "unknown key"},
                        Case{"ctrl+", "v", nullptr}, Case{"ctrl+shift", "v", nullptr}}) {
    SCOPED_TRACE(std::string(c.modifier) + "+" + c.key);
    if (c.says) {
      try {
        keyboard->paste_chord(c.modifier, c.key);
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    } else {
      EXPECT_NO_THROW(keyboard->paste_chord(c.modifier, c.key));
    }
  }
}

// Another program reads the clipboard in every text type, for as long as nobody replaces it;
// once another program owns it, ours steps back, and takes it again at the next text.
TEST_F(Sway, ClipboardServesEveryTextTypeUntilReplaced) {
  auto clipboard = paste->clipboard();
  ASSERT_TRUE(clipboard);
  const std::string big(3 * 1024 * 1024 + 17, 'a');  // larger than any pipe's buffer
  for (const std::string& text : {std::string("plain ascii"), std::string("Ünïcödé \xE2\x80\x94 \xF0\x9F\x8E\xA4"), big}) {
    clipboard->set_text(text);
    for (const char* type : kTextTypes) {
      SCOPED_TRACE(type);
      const std::string got = wl_paste(type);
      EXPECT_EQ(got.size(), text.size());
      EXPECT_TRUE(got == text);
    }
  }
  EXPECT_EQ(test::run_command({"wl-copy", "from another program"}, sway->env()), 0);
  EXPECT_EQ(wl_paste("text/plain"), "from another program");
  clipboard->set_text("ours again");
  EXPECT_EQ(wl_paste("text/plain"), "ours again");
  EXPECT_EQ(wl_paste("text/plain"), "ours again");
}

// Headless weston has neither, and no seat either (no input devices).
TEST(Weston, OffersNeitherProtocol) {
  TempDir dir;
  HeadlessCompositor weston(CompositorKind::Weston, dir / "run");
  auto paste = WaylandPaste::connect(weston.socket_path().string());
  EXPECT_FALSE(paste->offer().virtual_keyboard);
  EXPECT_FALSE(paste->offer().data_control);
  EXPECT_EQ(paste->keyboard(), nullptr);
  EXPECT_EQ(paste->clipboard(), nullptr);
  EXPECT_EQ(decide_paste(true, paste->offer()).method,
            paste->offer().seat ? PasteMethod::GtkClipboardOnly : PasteMethod::NoClipboard);
}

TEST(WaylandConnect, NoCompositorIsAClearFailure) {
  TempDir dir;
  try {
    WaylandPaste::connect((dir / "wayland-none").string());
    ADD_FAILURE() << "connected to nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect to the Wayland compositor"), std::string::npos);
  }
}

// The choice at start, for every session and compositor offer.
TEST(PasteChoice, EverySessionAndOffer) {
  const auto offer = [](bool seat, bool keyboard, bool data_control) {
    WaylandOffer o;
    o.seat = seat;
    o.virtual_keyboard = keyboard;
    o.data_control = data_control;
    return std::optional<WaylandOffer>(o);
  };
  struct Case {
    const char* name;
    bool wayland;
    std::optional<WaylandOffer> offer;
    PasteMethod method;
  };
  const Case cases[] = {
      {"x11", false, std::nullopt, PasteMethod::XTest},
      {"wayland without a compositor", true, std::nullopt, PasteMethod::GtkClipboardOnly},
      {"no protocols", true, offer(true, false, false), PasteMethod::GtkClipboardOnly},
      {"keyboard and data-control", true, offer(true, true, true), PasteMethod::VirtualKeyboard},
      {"data-control only", true, offer(true, false, true), PasteMethod::DataControlClipboardOnly},
      {"keyboard only", true, offer(true, true, false), PasteMethod::GtkClipboardOnly},
      {"no seat", true, offer(false, true, true), PasteMethod::NoClipboard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PasteDecision d = decide_paste(c.wayland, c.offer);
    EXPECT_EQ(d.method, c.method);
    EXPECT_FALSE(d.reason.empty());
    const bool claims_keystroke = paste_method_name(d.method).find("keystroke") != std::string::npos;
    EXPECT_EQ(claims_keystroke, c.method == PasteMethod::XTest || c.method == PasteMethod::VirtualKeyboard);
  }
}

}  // namespace
}  // namespace vesk
