#pragma once

// What the global hotkey does: a toggle, or hold-to-talk with short taps ignored; Escape
// cancels while a recording runs; the user's own combination, changed from the page. And the
// language hotkey (none unless the user chose one), which switches between the languages the
// user ticked.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/json_text.h"
#include "core/platform_facades.h"
#include "core/surface.h"
#include "dictation/session.h"

namespace vesk {

// In hold mode a press shorter than this is a tap: its recording is dropped.
inline constexpr std::chrono::milliseconds kShortestHold{250};

class HotkeyActions {
 public:
  // Grabs a combination and starts its listener; throws with a message for the user.
  using Starter = std::function<std::shared_ptr<GlobalHotkey>(const std::string& combo, HotkeyEvents events)>;

  HotkeyActions(DictationSession& session, Settings& config, UserSurface& surface);

  // Grabs the saved combination with `starter`, which is kept for a later change; throws
  // when it cannot be had (the page's record button still works).
  // `language_starter` grabs the language hotkey (empty: `starter` does).
  void start(Starter starter, Starter language_starter = {});
  // Grabs the saved language hotkey, when there is one; throws when it cannot be had (also
  // when it is the dictation hotkey).
  void start_language();
  // Why the saved language hotkey could not be had at start, until one is taken or let go
  // from the page; empty when nothing is wrong.
  std::string language_hotkey_problem() const;
  // Takes `combo` in place of the current combination and saves it; on failure the current
  // one stays. {"ok", "hotkey", "label"} and, on failure, "error".
  Json set_hotkey(const std::string& combo);
  // The same for the language hotkey; "" lets it go. {"ok", "language_hotkey",
  // "language_hotkey_label"} and, on failure, "error".
  Json set_language_hotkey(const std::string& combo);

  // The listener's events.
  void pressed();
  void released();
  void escape();
  // Told by the session when a dictation that a cancel may end begins (true) and when none is
  // left: Escape is taken only then (while recording, recognising or rewriting).
  void cancellable_changed(bool cancellable);

  // The time source; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  HotkeyEvents events();
  HotkeyEvents language_events();
  std::shared_ptr<GlobalHotkey> hotkey() const;
  // Takes `combo` for the dictation hotkey or the language hotkey (rebinding the one held, or
  // else starting it) and saves it; returns it as saved. Throws with a message for the user;
  // the current one then stays.
  std::string take(bool language, const std::string& combo);

  DictationSession& session_;
  Settings& config_;
  UserSurface& surface_;
  mutable std::mutex mu_;
  Starter starter_;
  std::shared_ptr<GlobalHotkey> hotkey_;
  Starter language_starter_;
  std::shared_ptr<GlobalHotkey> language_hotkey_;
  std::string language_problem_;
  // Hold mode: whether this press started a recording, and when.
  bool hold_started_ = false;
  std::chrono::steady_clock::time_point pressed_at_;
};

}  // namespace vesk
