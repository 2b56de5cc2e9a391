#pragma once

// What a feature may show the user: the settings page and the pill. The host object
// implements it over its two windows; a feature never reaches the windows themselves.

#include <chrono>
#include <string>

namespace vesk {

// How long the pill shows a notice that belongs to no dictation.
inline constexpr std::chrono::milliseconds kPillNoticeTime{4000};

class UserSurface {
 public:
  virtual ~UserSurface() = default;
  // Runs a script in the settings page; nothing happens while there is no settings window.
  virtual void page_script(const std::string& script) = 0;
  // The page's status line; `color` "" is the default colour.
  virtual void status(const std::string& text, const std::string& color) = 0;
  // The record button: recording or not.
  virtual void record_button(bool recording) = 0;
  // The pill: shown with a text, or hidden. Both return false, doing nothing, while there
  // is no pill.
  virtual bool show_pill(const std::string& text, const std::string& color) = 0;
  virtual bool hide_pill() = 0;
  // The pill with a notice for the user (a hotkey that cannot start a dictation), hidden
  // again after `shown_for` unless the pill has shown something else since. Returns false,
  // doing nothing, while there is no pill.
  virtual bool pill_notice(const std::string& text, const std::string& color,
                           std::chrono::milliseconds shown_for = kPillNoticeTime) {
    (void)shown_for;
    return show_pill(text, color);
  }
  // The pill's recording meter: seconds since the recording began and the input level (0 to
  // 1). Nothing happens while there is no pill.
  virtual void pill_meter(double seconds, double level) { (void)seconds, (void)level; }
  // The spoken language the pill shows with a dictation's phase ("" none: automatic).
  virtual void pill_language(const std::string& code) { (void)code; }
  // The words recognised so far of the recording the pill shows, until its next text.
  virtual void pill_words(const std::string& words) { (void)words; }
  // Whether a window of the program (the settings window, the pill) holds the keyboard focus
  // now: a paste keystroke would go to it, not to the window the user dictates into. Any
  // thread.
  virtual bool holds_focus() const { return false; }
  // Brings the settings window to the front, shown also when it was hidden or never shown
  // (a start in the background): the user needs it to go on (no speech model yet).
  virtual void show_settings() {}
};

}  // namespace vesk
