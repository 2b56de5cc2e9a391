#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vesk {

// The overlay pill: shows what the dictation cycle is doing. Callable from any thread.
class OverlayPill {
 public:
  virtual ~OverlayPill() = default;
  virtual void update(const std::string& text, const std::string& color) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // The recording meter: seconds since the recording began and the input level (0 to 1).
  // It shows until the next update.
  virtual void meter(double seconds, double level) { (void)seconds, (void)level; }
  // The spoken language of the dictation, as its code ("de"), shown beside a dictation's
  // phase; "" shows none (automatic).
  virtual void language(const std::string& code) { (void)code; }
  // The words recognised so far while recording, shown in place of the text until the next
  // update. A pill without room for them ignores them.
  virtual void words(const std::string& text) { (void)text; }
  // What the pill's cancel button does; a pill without one ignores it.
  virtual void on_cancel(std::function<void()> cancel) { (void)cancel; }
  // Whether the pill holds the keyboard focus now (a keystroke would go to it).
  virtual bool has_focus() const { return false; }
};

// The program's one pill: the native layered window on Windows, the web-view pill elsewhere.
// Main thread, once, after the settings window exists and before the main loop runs.
std::shared_ptr<OverlayPill> create_overlay();

// The screen width assumed when the real one cannot be read.
inline constexpr int DEFAULT_SCREEN_WIDTH = 1440;

// Top-left corner (x, y) of a window `width` pixels wide, centred horizontally 10 pixels below
// the top of a screen `screen_width` pixels wide (DEFAULT_SCREEN_WIDTH when unknown), or below
// the `top` pixels that a panel along the top edge takes. x rounds
// toward negative infinity, so a screen narrower than the window gives a negative x.
std::pair<int, int> _top_center_pos(int width, std::optional<int> screen_width, int top = 0);

}  // namespace vesk
