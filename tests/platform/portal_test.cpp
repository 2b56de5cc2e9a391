// The desktop-portal paths against the real xdg-desktop-portal on a private bus, with the
// test backend granting (or refusing) consent and a libeis receiver recording the keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/portal_bus.h"
#include "platform/portal_consent.h"
#include "platform/portal_remote_desktop.h"
#include "platform/portal_shortcut.h"
#include "tests/support/portal_desktop.h"

namespace vesk {
namespace {

using test::PortalDesktop;
using test::wait_until;
using State = PortalPath::State;

bool settled(const PortalPath& p) { return p.state != State::Pending; }

// A portal session of the program: its bus connection, the shortcut and the remote desktop.
struct Program {
  std::shared_ptr<PortalBus> bus;
  std::shared_ptr<PortalRemoteDesktop> remote;
  std::unique_ptr<PortalShortcut> shortcut;
  std::atomic<int> presses{0}, releases{0};
  std::mutex told_mu;
  std::vector<std::string> told;  // the shortcut path's reasons, each time it changed

  std::vector<std::string> shortcut_told() {
    std::lock_guard lock(told_mu);
    return told;
  }

  Program(const PortalDesktop& desktop, const std::filesystem::path& restore_file) {
    bus = std::make_shared<PortalBus>(desktop.address());
    remote = std::make_shared<PortalRemoteDesktop>(bus, restore_file);
    shortcut = std::make_unique<PortalShortcut>(bus, [this] { ++presses; }, [this] { ++releases; });
    remote->start();
    shortcut->start([this](const PortalPath& path) {
      std::lock_guard lock(told_mu);
      told.push_back(path.reason);
    });
  }
  ~Program() {
    shortcut.reset();
    remote.reset();
  }
  bool settle() {
    return wait_until([&] { return settled(shortcut->path()) && settled(remote->keyboard_path()); });
  }
};

TEST(PortalShortcut, BindsDictateWithControlSpaceAndMapsActivationToPressAndRelease) {
  PortalDesktop desktop({});
  test::TempDir dir;
  Program p(desktop, dir / "restore");
  ASSERT_TRUE(p.settle());
  ASSERT_EQ(p.shortcut->path().state, State::Ready) << p.shortcut->path().reason;
  EXPECT_EQ(desktop.shortcuts(), (std::vector<PortalDesktop::Bound>{{"vesk", "dictate", "CTRL+space"}}));
  EXPECT_EQ(p.shortcut->method_text(), "Desktop portal global shortcut (CTRL+space)");

  desktop.activate("dictate");
  ASSERT_TRUE(wait_until([&] { return p.presses == 1; }));
  desktop.activate("dictate");  // held: the desktop repeats, it is still one press
  desktop.deactivate("dictate");
  ASSERT_TRUE(wait_until([&] { return p.releases == 1; }));
  desktop.deactivate("dictate");  // a release without a press is not another release
  desktop.activate("dictate");
  ASSERT_TRUE(wait_until([&] { return p.presses == 2; }));
  EXPECT_EQ(p.releases, 1);
  // A key held with the keyboard's repeat on: a release and a press at every repeat, and it is
  // still the one hold until the real release.
  for (int i = 0; i < 20; ++i) desktop.repeat("dictate");
  desktop.deactivate("dictate");
  ASSERT_TRUE(wait_until([&] { return p.releases == 2; }));
  EXPECT_EQ(p.presses, 2);
  // A press of the user's own right after the release is another press.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  desktop.activate("dictate");
  ASSERT_TRUE(wait_until([&] { return p.presses == 3; }));
  EXPECT_EQ(p.releases, 2);
}

// The desktop ends the shortcut's session (its portal restarted, or the user revoked it) while
// the shortcut is held: the hold ends, the path says so, and the shortcut is bound again.
TEST(PortalShortcut, ASessionTheDesktopEndsIsToldAndBoundAgain) {
  PortalDesktop desktop({});
  test::TempDir dir;
  Program p(desktop, dir / "restore");
  ASSERT_TRUE(p.settle());
  ASSERT_EQ(p.shortcut->path().state, State::Ready) << p.shortcut->path().reason;
  desktop.activate("dictate");
  ASSERT_TRUE(wait_until([&] { return p.presses == 1; }));
  desktop.end_sessions("shortcuts");
  ASSERT_TRUE(wait_until([&] { return p.releases == 1; }));
  ASSERT_TRUE(wait_until([&] { return p.shortcut_told().size() >= 3 && p.shortcut->path().state == State::Ready; }));
  EXPECT_EQ(p.shortcut_told(), (std::vector<std::string>{"", "the desktop ended the shortcut session; binding it again", ""}));
  desktop.activate("dictate");
  ASSERT_TRUE(wait_until([&] { return p.presses == 2; }));
  EXPECT_EQ(p.releases, 1);
}

struct ChordCase {
  const char* name;
  const char* keymap;    // the EIS keyboard's layout ("" none: evdev codes of the US layout)
  const char* modifier;
  std::vector<std::string> keys;
};

void PrintTo(const ChordCase& c, std::ostream* os) { *os << c.name; }

class PortalPaste : public ::testing::TestWithParam<ChordCase> {};

TEST_P(PortalPaste, SendsTheChordAsSingleKeyFrames) {
  const ChordCase& c = GetParam();
  PortalDesktop::Options options;
  options.keymap = c.keymap;
  PortalDesktop desktop(options);
  test::TempDir dir;
  Program p(desktop, dir / "restore");
  ASSERT_TRUE(p.settle());
  ASSERT_EQ(p.remote->keyboard_path().state, State::Ready) << p.remote->keyboard_path().reason;

  PortalKeyboard keyboard(p.remote, nullptr);
  keyboard.paste_chord(c.modifier, "v");
  EXPECT_TRUE(wait_until([&] { return desktop.keys().size() >= c.keys.size(); }));
  EXPECT_EQ(desktop.keys(), c.keys);
}

INSTANTIATE_TEST_SUITE_P(
    Chords, PortalPaste,
    ::testing::Values(
        // KEY_LEFTCTRL 29, KEY_V 47, KEY_LEFTSHIFT 42
        ChordCase{"ctrl", "", "ctrl",
                  {"29 down", "frame", "47 down", "frame", "47 up", "frame", "29 up", "frame"}},
        ChordCase{"ctrl_shift", "", "ctrl+shift",
                  {"29 down", "frame", "42 down", "frame", "47 down", "frame", "47 up", "frame", "42 up", "frame",
                   "29 up", "frame"}},
        // Dvorak has "v" where the US layout has "." (KEY_DOT 52): the device's keymap decides.
        ChordCase{"dvorak_keymap", "us:dvorak", "ctrl",
                  {"29 down", "frame", "52 down", "frame", "52 up", "frame", "29 up", "frame"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortalClipboard, ServesTheTextToAReaderAndReplacesIt) {
  PortalDesktop desktop({});
  test::TempDir dir;
  Program p(desktop, dir / "restore");
  ASSERT_TRUE(p.settle());
  ASSERT_TRUE(p.remote->clipboard_ready()) << p.remote->keyboard_path().reason;
  PortalClipboard clipboard(p.remote, nullptr);

  clipboard.set_text("Grüße — dictated text");
  EXPECT_EQ(desktop.read_clipboard("text/plain;charset=utf-8"), "Grüße — dictated text");
  EXPECT_EQ(desktop.read_clipboard("text/plain"), "Grüße — dictated text");

  // Larger than a pipe's buffer: the writer must not wait for the reader on the portal thread.
  const std::string long_text(300 * 1024, 'x');
  clipboard.set_text(long_text);
  EXPECT_EQ(desktop.read_clipboard("UTF8_STRING"), long_text);
  EXPECT_THROW(desktop.read_clipboard("image/png"), std::runtime_error);
}

TEST(PortalRestore, KeepsTheTokenPrivateAndTheSecondStartAsksNothing) {
  PortalDesktop desktop({});
  test::TempDir dir;
  const auto token_file = dir / "restore";
  {
    Program first(desktop, token_file);
    ASSERT_TRUE(first.settle());
    ASSERT_EQ(first.remote->keyboard_path().state, State::Ready);
    ASSERT_EQ(first.shortcut->path().state, State::Ready);
  }
  EXPECT_EQ(desktop.consents(), 2u);  // one dialog for the keyboard, one for the shortcut
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0) << "no restore token kept";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = test::read_text(token_file);
  EXPECT_GT(token.size(), 8u);

  Program second(desktop, token_file);
  ASSERT_TRUE(second.settle());
  ASSERT_EQ(second.remote->keyboard_path().state, State::Ready) << second.remote->keyboard_path().reason;
  ASSERT_EQ(second.shortcut->path().state, State::Ready) << second.shortcut->path().reason;
  EXPECT_EQ(desktop.consents(), 2u) << "the second start asked again";
  PortalKeyboard(second.remote, nullptr).paste_chord("ctrl", "v");
  EXPECT_TRUE(wait_until([&] { return desktop.keys().size() == 8; }));
}

// A keyboard of another kind that stands in while the portal's is not there.
struct RecordingKeyboard : Keyboard {
  std::vector<std::string> chords;
  void paste_chord(const std::string& modifier, const std::string& key) override {
    chords.push_back(modifier + "+" + key);
  }
};

struct FallbackCase {
  const char* name;
  PortalDesktop::Options options;
  State shortcut_state;
  std::string shortcut_reason;  // the start of it
  State keyboard_state;
  std::string keyboard_reason;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class PortalFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(PortalFallback, ReportsTheTruthAndHandsThePasteOn) {
  const FallbackCase& c = GetParam();
  PortalDesktop desktop(c.options);
  test::TempDir dir;
  Program p(desktop, dir / "restore");
  ASSERT_TRUE(p.settle());

  EXPECT_EQ(p.shortcut->path().state, c.shortcut_state) << p.shortcut->path().reason;
  EXPECT_EQ(p.shortcut->path().reason.rfind(c.shortcut_reason, 0), 0u) << p.shortcut->path().reason;
  EXPECT_EQ(p.remote->keyboard_path().state, c.keyboard_state) << p.remote->keyboard_path().reason;
  EXPECT_EQ(p.remote->keyboard_path().reason, c.keyboard_reason);
  if (c.shortcut_state == State::Unavailable) {
    EXPECT_EQ(p.shortcut->method_text(), "No desktop portal global shortcut: " + p.shortcut->path().reason);
  }
  if (c.keyboard_state != State::Unavailable) return;
  EXPECT_EQ(p.remote->method_text(), "No desktop portal paste: " + c.keyboard_reason);
  EXPECT_FALSE(std::filesystem::exists(dir / "restore"));

  // The next paste method takes the keystroke; without one, the paste fails with the reason.
  auto fallback = std::make_shared<RecordingKeyboard>();
  PortalKeyboard(p.remote, fallback).paste_chord("ctrl", "v");
  EXPECT_EQ(fallback->chords, std::vector<std::string>{"ctrl+v"});
  try {
    PortalKeyboard(p.remote, nullptr).paste_chord("ctrl", "v");
    ADD_FAILURE() << "a paste without keyboard succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), c.keyboard_reason);
  }
}

// The Wayland session's hotkey: the portal's shortcut where the desktop binds it (its trigger
// is the desktop's to change), else the X11 grab, started with the saved combination and the
// same events, and serving the changes and the Escape grab.
TEST(PortalGlobalHotkey, PortalShortcutOrTheX11GrabBehindIt) {
  struct FakeX11 : GlobalHotkey {
    std::vector<std::string> calls;
    std::mutex mu;
    void rebind(const std::string& combo) override {
      std::lock_guard lock(mu);
      calls.push_back("rebind " + combo);
    }
    void grab_escape(bool on) override {
      std::lock_guard lock(mu);
      calls.push_back(on ? "escape on" : "escape off");
    }
  };
  for (const bool portal : {true, false}) {
    SCOPED_TRACE(portal ? "portal" : "no portal");
    PortalDesktop desktop({.portal = portal});
    auto bus = std::make_shared<PortalBus>(desktop.address());
    std::atomic<int> presses{0}, started{0};
    std::string started_with;
    auto x11 = std::make_shared<FakeX11>();
    HotkeyEvents events;
    events.pressed = [&] { ++presses; };
    auto hotkey = std::make_shared<PortalGlobalHotkey>(
        bus, "<Control>space", events, [&](const std::string& combo, HotkeyEvents e) -> std::shared_ptr<GlobalHotkey> {
          started_with = combo;
          e.pressed();  // the events handed on are the program's
          ++started;
          return x11;
        });
    hotkey->start();
    if (portal) {
      ASSERT_TRUE(wait_until([&] { return hotkey->method_text() == "Desktop portal global shortcut (CTRL+space)"; }))
          << hotkey->method_text();
      desktop.activate("dictate");
      ASSERT_TRUE(wait_until([&] { return presses == 1; }));
      EXPECT_THROW(hotkey->rebind("<Control><Alt>h"), std::runtime_error);
      hotkey->grab_escape(true);  // nothing to grab through the portal
      EXPECT_EQ(started, 0);
      EXPECT_TRUE(x11->calls.empty());
    } else {
      ASSERT_TRUE(wait_until([&] { return started == 1; }));
      EXPECT_EQ(started_with, "<Control>space");
      EXPECT_EQ(presses, 1);
      ASSERT_TRUE(wait_until([&] {
        return hotkey->method_text().find("; X11 key grab for X11 (XWayland) windows") != std::string::npos;
      })) << hotkey->method_text();
      EXPECT_EQ(hotkey->method_text().rfind("No desktop portal global shortcut: no desktop portal on the session bus", 0), 0u);
      hotkey->rebind("<Control><Alt>h");
      hotkey->grab_escape(true);
      hotkey->grab_escape(false);
      std::lock_guard lock(x11->mu);
      EXPECT_EQ(x11->calls, (std::vector<std::string>{"rebind <Control><Alt>h", "escape on", "escape off"}));
    }
  }
}

// The language shortcut beside the dictation shortcut: a session and a shortcut of its own,
// asked for with the user's combination in the portal's form; each press goes to its own
// action only, and letting it go ends its session and no other.
TEST(PortalGlobalHotkey, TheLanguageShortcutBesideTheDictationShortcutGetsOnlyItsOwnPresses) {
  PortalDesktop desktop({});
  auto bus = std::make_shared<PortalBus>(desktop.address());
  std::atomic<int> dictations{0}, switches{0};
  HotkeyEvents dictate, language;
  dictate.pressed = [&] { ++dictations; };
  language.pressed = [&] { ++switches; };
  auto dictation = std::make_shared<PortalGlobalHotkey>(bus, "ctrl+space", dictate, nullptr);
  auto switcher = std::make_shared<PortalGlobalHotkey>(bus, "ctrl+alt+l", language, nullptr,
                                                       PortalShortcutSpec::language("ctrl+alt+l"));
  dictation->start();
  switcher->start();
  ASSERT_TRUE(wait_until([&] { return switcher->method_text() == "Desktop portal global shortcut (CTRL+ALT+l)"; }))
      << switcher->method_text();
  ASSERT_TRUE(wait_until([&] { return dictation->method_text() == "Desktop portal global shortcut (CTRL+space)"; }))
      << dictation->method_text();
  const auto bound = desktop.shortcuts();
  EXPECT_EQ(std::count_if(bound.begin(), bound.end(), [](const auto& b) { return b.id == "language" && b.trigger == "CTRL+ALT+l"; }), 1);
  EXPECT_EQ(std::count_if(bound.begin(), bound.end(), [](const auto& b) { return b.id == "dictate" && b.trigger == "CTRL+space"; }), 1);

  desktop.activate("language");
  desktop.deactivate("language");
  ASSERT_TRUE(wait_until([&] { return switches == 1; }));
  desktop.activate("dictate");
  desktop.deactivate("dictate");
  ASSERT_TRUE(wait_until([&] { return dictations == 1; }));
  // A finger's time before the same shortcut again (a press stamped right at its release would
  // be the key's repeat).
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  desktop.activate("language");
  desktop.deactivate("language");
  ASSERT_TRUE(wait_until([&] { return switches == 2; }));
  EXPECT_EQ(dictations, 1);

  // The user lets the language shortcut go: the dictation shortcut still works.
  switcher.reset();
  desktop.activate("language");
  desktop.deactivate("language");
  desktop.activate("dictate");
  desktop.deactivate("dictate");
  ASSERT_TRUE(wait_until([&] { return dictations == 2; }));
  EXPECT_EQ(switches, 2);
}

TEST(PortalTrigger, TheStoredCombinationInThePortalsForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+space", "CTRL+space"}, {"ctrl+alt+l", "CTRL+ALT+l"}, {"shift+super+F9", "SHIFT+LOGO+F9"},
      {"F9", "F9"},                  {"ctrl+alt", ""},            {"not a combination", ""}};
  for (const auto& [combo, trigger] : cases) EXPECT_EQ(portal_trigger(combo), trigger) << combo;
  EXPECT_EQ(PortalShortcutSpec::language("ctrl+alt+l").shown_trigger, "Ctrl+Alt+L");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PortalFallback,
    ::testing::Values(
        FallbackCase{"no_portal_on_the_bus", {.portal = false},
                     State::Unavailable, "no desktop portal on the session bus",
                     State::Unavailable, "no desktop portal on the session bus"},
        FallbackCase{"portal_without_global_shortcuts", {.global_shortcuts = false},
                     State::Unavailable, "the desktop portal offers no global shortcuts",
                     State::Ready, ""},
        FallbackCase{"remote_desktop_refused", {.refuse_remote_desktop = true},
                     State::Ready, "",
                     State::Unavailable, "remote desktop was refused in the desktop portal's dialog"},
        FallbackCase{"no_desktop_entry", {.desktop_entry = false},
                     State::Unavailable, "the desktop portal does not know VESK's desktop entry",
                     State::Ready, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The desktop's questions as one story: nothing is asked before `begin`; then the shortcut,
// and the keyboard only once the desktop has answered about the shortcut; each request names
// the settings window as its parent. The page's words follow each step, and a start with an
// earlier approval kept has nothing to explain.
TEST(PortalConsentStory, ShortcutThenKeyboardWithTheWindowAsParentAndThePagesWords) {
  PortalDesktop desktop({});
  test::TempDir dir;
  auto bus = std::make_shared<PortalBus>(desktop.address());
  auto remote = std::make_shared<PortalRemoteDesktop>(bus, dir / "restore");
  std::mutex mu;
  std::vector<std::string> said;
  std::shared_ptr<PortalConsent> consent;
  const ConsentWords words = consent_words("");
  consent = std::make_shared<PortalConsent>(
      remote,
      [&] {
        const std::string now = consent ? consent->asking() : std::string();
        std::lock_guard lock(mu);
        if (said.empty() || said.back() != now) said.push_back(now);
      },
      dir / "shortcut-bound", words);
  HotkeyEvents events;
  auto hotkey = std::make_shared<PortalGlobalHotkey>(bus, "<Control>space", events, nullptr);
  consent->set_hotkey(hotkey);
  // The language shortcut, wanted at start: asked for only once the story is over.
  auto language =
      std::make_shared<PortalGlobalHotkey>(bus, "ctrl+alt+l", events, nullptr, PortalShortcutSpec::language("ctrl+alt+l"));
  consent->when_done([language](const std::string& parent) { language->start({}, parent); });
  EXPECT_TRUE(consent->first_time());
  EXPECT_EQ(consent->asking(), words.both);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(desktop.requests().empty()) << "asked before the page had spoken";

  consent->begin("wayland:abc123", std::chrono::milliseconds(100));
  ASSERT_TRUE(wait_until([&] { return consent->stage() == PortalConsent::Stage::Done; }));
  EXPECT_EQ(remote->keyboard_path().state, State::Ready) << remote->keyboard_path().reason;
  EXPECT_EQ(hotkey->portal_path().state, State::Ready) << hotkey->portal_path().reason;
  ASSERT_TRUE(wait_until([&] { return language->portal_path().state == State::Ready; }));
  EXPECT_EQ(desktop.requests(), (std::vector<std::string>{"BindShortcuts wayland:abc123", "Start wayland:abc123",
                                                          "BindShortcuts wayland:abc123"}));
  EXPECT_EQ(consent->asking(), "");
  {
    std::lock_guard lock(mu);
    ASSERT_GE(said.size(), 3u);
    EXPECT_EQ(said[0], words.shortcut);
    EXPECT_EQ(said[1], words.keyboard);
    EXPECT_EQ(said.back(), "");
  }

  // The next start: the approval was kept, so the page explains nothing.
  auto bus2 = std::make_shared<PortalBus>(desktop.address());
  auto remote2 = std::make_shared<PortalRemoteDesktop>(bus2, dir / "restore");
  auto again = std::make_shared<PortalConsent>(remote2, nullptr, dir / "shortcut-bound", words);
  EXPECT_FALSE(again->first_time());
  EXPECT_EQ(again->asking(), "");
  again->begin("x11:4a00007", std::chrono::milliseconds(0));
  ASSERT_TRUE(wait_until([&] { return again->stage() == PortalConsent::Stage::Done; }));
  EXPECT_EQ(remote2->keyboard_path().state, State::Ready);
  EXPECT_EQ(desktop.requests().back(), "Start x11:4a00007");
}

// A refused keyboard may be asked for again without a restart; the next start asks only for the
// keyboard (the desktop keeps the shortcut it bound), and the page tells of one question, not two.
TEST(PortalConsentStory, AfterARefusalTheKeyboardIsAskedAgainAndTheNextStartTellsOfOneQuestion) {
  test::TempDir dir;
  const ConsentWords words = consent_words("");
  {
    PortalDesktop refusing({.refuse_remote_desktop = true});
    auto bus = std::make_shared<PortalBus>(refusing.address());
    auto remote = std::make_shared<PortalRemoteDesktop>(bus, dir / "restore");
    auto consent = std::make_shared<PortalConsent>(remote, nullptr, dir / "shortcut-bound", words);
    HotkeyEvents events;
    consent->set_hotkey(std::make_shared<PortalGlobalHotkey>(bus, "<Control>space", events, nullptr));
    EXPECT_EQ(consent->asking(), words.both);
    EXPECT_FALSE(consent->can_ask_again());
    consent->begin("wayland:abc", std::chrono::milliseconds(0));
    ASSERT_TRUE(wait_until([&] { return consent->stage() == PortalConsent::Stage::Done; }));
    EXPECT_EQ(remote->keyboard_path().state, State::Unavailable);
    EXPECT_TRUE(consent->can_ask_again());
    // Asked again without a restart: the desktop's dialog comes once more (and is refused).
    const auto starts = [&] {
      const auto r = refusing.requests();
      return std::count_if(r.begin(), r.end(), [](const std::string& q) { return q.rfind("Start ", 0) == 0; });
    };
    const auto before = starts();
    ASSERT_TRUE(consent->ask_again());
    EXPECT_EQ(consent->asking(), words.keyboard_alone);
    ASSERT_TRUE(wait_until([&] { return starts() == before + 1 && consent->stage() == PortalConsent::Stage::Done; }));
    EXPECT_TRUE(consent->can_ask_again());
  }
  PortalDesktop desktop({});
  auto bus = std::make_shared<PortalBus>(desktop.address());
  auto remote = std::make_shared<PortalRemoteDesktop>(bus, dir / "restore");
  auto consent = std::make_shared<PortalConsent>(remote, nullptr, dir / "shortcut-bound", words);
  HotkeyEvents events;
  consent->set_hotkey(std::make_shared<PortalGlobalHotkey>(bus, "<Control>space", events, nullptr));
  EXPECT_TRUE(consent->first_time());
  EXPECT_EQ(consent->asking(), words.keyboard_only);
  EXPECT_FALSE(consent->ask_again()) << "nothing was refused yet";
  consent->begin("wayland:abc", std::chrono::milliseconds(0));
  ASSERT_TRUE(wait_until([&] { return consent->stage() == PortalConsent::Stage::Done; }));
  EXPECT_EQ(remote->keyboard_path().state, State::Ready);
  EXPECT_FALSE(consent->can_ask_again());
}

// The page names each desktop's own dialogs and buttons, and no other desktop's.
TEST(PortalConsentWords, EachDesktopsDialogsByTheirNames) {
  struct Case {
    std::string desktops;
    std::vector<std::string> named, not_named;
  };
  const std::vector<Case> cases = {
      {"GNOME", {"Add Keyboard Shortcuts", "Allow Remote Interaction", "Share"}, {"Approve", "Global Shortcuts"}},
      {"ubuntu:GNOME", {"Allow Remote Interaction"}, {"Approve"}},
      {"KDE", {"Global Shortcuts Requested", "Remote Control", "Approve"}, {"Allow Remote Interaction", "Share"}},
      {"sway", {"its dialog"}, {"Allow Remote Interaction", "Approve", "GNOME"}},
      {"", {"its dialog"}, {"Allow Remote Interaction", "Approve"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktops);
    const ConsentWords w = consent_words(c.desktops);
    for (const std::string* text : {&w.both, &w.keyboard_only, &w.shortcut, &w.keyboard, &w.keyboard_alone}) {
      EXPECT_FALSE(text->empty());
    }
    EXPECT_NE(w.both.find("two things"), std::string::npos) << w.both;
    EXPECT_EQ(w.keyboard_only.find("two"), std::string::npos) << w.keyboard_only;
    EXPECT_EQ(w.keyboard_alone.find("2 of 2"), std::string::npos) << w.keyboard_alone;
    const std::string all = w.both + w.keyboard_only + w.shortcut + w.keyboard + w.keyboard_alone;
    for (const auto& n : c.named) EXPECT_NE(all.find(n), std::string::npos) << n << " in " << all;
    for (const auto& n : c.not_named) EXPECT_EQ(all.find(n), std::string::npos) << n << " in " << all;
  }
}

}  // namespace
}  // namespace vesk
