#pragma once

// The desktop's questions, asked as one story: with the settings window as the parent of its
// dialogs, first the shortcut that starts and stops dictation, then, once the desktop has
// answered that, the keyboard that pastes (remote interaction). Before anything is asked the
// settings page says what is coming and why; while a question is open it says which.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/portal_remote_desktop.h"
#include "platform/portal_shortcut.h"

namespace vesk {

class PortalConsent : public std::enable_shared_from_this<PortalConsent> {
 public:
  // `changed` runs (on any thread) whenever a path or the question changes.
  PortalConsent(std::shared_ptr<PortalRemoteDesktop> remote, std::function<void()> changed);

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

  enum class Stage { NotAsked, Shortcut, Keyboard, Done };
  Stage stage() const;

 private:
  void ask_keyboard();
  void set_stage(Stage stage);
  std::shared_ptr<PortalRemoteDesktop> remote_;
  std::function<void()> changed_;
  const bool first_time_;
  mutable std::mutex mu_;
  std::shared_ptr<PortalGlobalHotkey> hotkey_;
  std::string parent_;
  Stage stage_ = Stage::NotAsked;
  bool begun_ = false;
  std::vector<std::function<void(const std::string&)>> after_;
};

// The page's words for the desktop's questions (PortalConsent::asking).
extern const char* const kConsentPreamble;
extern const char* const kConsentShortcut;
extern const char* const kConsentKeyboard;

}  // namespace vesk
