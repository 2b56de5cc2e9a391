#pragma once

// The desktop's questions, asked as one story: with the settings window as the parent of its
// dialogs, first the shortcut that starts and stops dictation, then, once the desktop has
// answered that, the keyboard that pastes (remote interaction). Before anything is asked the
// settings page says what is coming and why; while a question is open it says which.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/portal_remote_desktop.h"
#include "platform/portal_shortcut.h"

namespace vesk {

// The page's words for the desktop's questions, in the words of the desktop's own dialogs.
struct ConsentWords {
  std::string both;            // before asking the shortcut and the keyboard
  std::string keyboard_only;   // before asking the keyboard alone
  std::string shortcut;        // while the shortcut is asked (1 of 2)
  std::string keyboard;        // while the keyboard is asked after the shortcut (2 of 2)
  std::string keyboard_alone;  // while the keyboard is asked alone
};
// For the desktops that XDG_CURRENT_DESKTOP names (GNOME's and KDE's dialogs by their names).
ConsentWords consent_words(const std::string& desktops);
ConsentWords consent_words_here();

class PortalConsent : public std::enable_shared_from_this<PortalConsent> {
 public:
  // `changed` runs (on any thread) whenever a path or the question changes. `shortcut_bound`:
  // a file noting that the desktop has bound the shortcut before (it then asks no more).
  PortalConsent(std::shared_ptr<PortalRemoteDesktop> remote, std::function<void()> changed,
                std::filesystem::path shortcut_bound = {}, ConsentWords words = consent_words_here());

  // The hotkey whose shortcut is asked first; start-up hands it over before `begin`. Without
  // one only the keyboard is asked.
  void set_hotkey(std::shared_ptr<PortalGlobalHotkey> hotkey);
  // Asks, once: after `pause` (time for the user to read the page's word first), the shortcut,
  // then the keyboard. `parent_window` as PortalShortcut::start takes it.
  void begin(const std::string& parent_window, std::chrono::milliseconds pause);
  // Runs `ask` once the story is over (at once when it is), with the dialogs' parent window:
  // a question asked later (the language shortcut) never opens over the story's dialogs.
  void when_done(std::function<void(const std::string& parent_window)> ask);
  // Whether the desktop is likely to show its dialogs (nothing approved before).
  bool first_time() const;

  // What the page says about the desktop's questions now; "" when none is open or expected.
  std::string asking() const;
  // Whether the keyboard was refused or its session ended, so that the user may be asked again.
  bool can_ask_again() const;
  // Asks the desktop for the keyboard again (after a refusal, or the user stopped it); false
  // when there is nothing to ask again.
  bool ask_again();

  enum class Stage { NotAsked, Shortcut, Keyboard, Done };
  Stage stage() const;

 private:
  void ask_keyboard();
  void set_stage(Stage stage);
  bool asks_shortcut() const;
  void note_shortcut_bound();
  std::shared_ptr<PortalRemoteDesktop> remote_;
  std::function<void()> changed_;
  const bool first_time_;
  const std::filesystem::path shortcut_bound_;
  const ConsentWords words_;
  bool shortcut_known_ = false;
  bool shortcut_asked_ = false;  // in this story
  bool asked_again_ = false;
  mutable std::mutex mu_;
  std::shared_ptr<PortalGlobalHotkey> hotkey_;
  std::string parent_;
  Stage stage_ = Stage::NotAsked;
  bool begun_ = false;
  std::vector<std::function<void(const std::string&)>> after_;
};

}  // namespace vesk
