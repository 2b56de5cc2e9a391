#pragma once

// What the global hotkey does: a toggle, or hold-to-talk with short taps ignored; Escape
// cancels while a recording runs; the user's own combination, changed from the page.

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
  void start(Starter starter);
  // Takes `combo` in place of the current combination and saves it; on failure the current
  // one stays. {"ok", "hotkey", "label"} and, on failure, "error".
  Json set_hotkey(const std::string& combo);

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
  std::shared_ptr<GlobalHotkey> hotkey() const;

  DictationSession& session_;
  Settings& config_;
  UserSurface& surface_;
  mutable std::mutex mu_;
  Starter starter_;
  std::shared_ptr<GlobalHotkey> hotkey_;
  // Hold mode: whether this press started a recording, and when.
  bool hold_started_ = false;
  std::chrono::steady_clock::time_point pressed_at_;
};

}  // namespace vesk
