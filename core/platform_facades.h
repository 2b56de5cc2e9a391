#pragma once

// Small interfaces over the platform facilities that the host object uses. Start-up wires
// the real ones; tests use fakes only where a facility lies at the edge of the machine.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// A web-view window that shows one of the program's pages.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Evaluates a script in the page; callable from any thread. The result is not used. A
  // script pushed before the page has loaded runs once it has loaded.
  virtual void evaluate_script(const std::string& script) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  // Whether the window holds the keyboard focus now: a keystroke would go to it. Any thread.
  virtual bool has_focus() const { return false; }
};

// Synthetic keyboard: the paste keystroke.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Presses the modifier ("ctrl", "cmd" or "ctrl+shift", each part in that order), presses
  // and releases `key`, releases the modifiers in reverse order, with no wait between the
  // events. Throws on failure.
  virtual void paste_chord(const std::string& modifier, const std::string& key) = 0;
  // Whether a keystroke can reach other programs now; a keyboard that waits for the
  // desktop's approval says no until it has it.
  virtual bool can_type() { return true; }
  // The class of the window that has the keyboard focus: X11's WM_CLASS as its class name,
  // a line feed, its instance name ("XTerm\nxterm"); nothing when it cannot be told.
  virtual std::optional<std::string> focused_window_class() { return std::nullopt; }
};

// What the desktop's accessibility tells of the object that has the keyboard focus.
struct FocusedObject {
  enum Kind {
    kNothing,       // no window of any program on the accessibility bus is active
    kEditableText,  // a text field: the text around its caret is known
    kTerminal,      // a terminal emulator's screen
    kOther,         // something else (a button, a list, a window without a focused part)
  };
  Kind kind = kNothing;
  std::string app;     // the program's name on the accessibility bus
  std::string window;  // the title of the focused object's window
  // Editable text only: up to a bounded number of characters before the caret, the
  // characters just after it, and the caret's offset in characters.
  std::string before_caret;
  std::string after_caret;
  long caret = -1;
  // Names this object for FocusedField::text_before_caret while it exists.
  std::uint64_t handle = 0;
  // kNothing only: the desktop has every program on the bus (its accessibility is on), so that
  // no window there has the focus indeed. Otherwise a program off the bus may have it.
  bool everyone = false;
};

// The focused object as the desktop's accessibility tells it (AT-SPI under Linux). Every call
// returns within a short limit; nothing when the facility cannot tell (no accessibility
// bus, or it did not answer in time).
class FocusedField {
 public:
  virtual ~FocusedField() = default;
  virtual std::optional<FocusedObject> focused() = 0;
  // The text before the caret of the object `handle` (from `focused`) now, at most
  // `max_chars` characters; nothing when it is gone or does not tell.
  virtual std::optional<std::string> text_before_caret(std::uint64_t handle, long max_chars) = 0;
};

// Clipboard: replaces the clipboard's content with a plain text. Throws on failure.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void set_text(const std::string& text) = 0;
  // The clipboard's text now; nothing when it holds no text or cannot be read.
  virtual std::optional<std::string> get_text() { return std::nullopt; }
  // Puts the text in the primary selection too (what X11 terminals paste on Shift+Insert);
  // false where there is none to set. Throws on failure.
  virtual bool set_primary(const std::string&) { return false; }
  // How many times another program has fetched the text set here (from the clipboard or the
  // primary selection); nothing where that cannot be told.
  virtual std::optional<unsigned long> times_fetched() { return std::nullopt; }
};

// What a global hotkey listener reports, each on the listener's own thread.
struct HotkeyEvents {
  std::function<void()> pressed;   // the combination went down (key repeat is no new press)
  std::function<void()> released;  // and came up again
  std::function<void()> escape;    // Escape was pressed while it is taken (grab_escape)
};

// A running global hotkey.
class GlobalHotkey {
 public:
  virtual ~GlobalHotkey() = default;
  // Takes `combo` (core/hotkey_combo.h) in place of the current combination. When it cannot
  // be had, throws with a message for the user and keeps the current one.
  virtual void rebind(const std::string& combo) = 0;
  // Takes Escape from the other programs (on) while a recording runs, and gives it back.
  virtual void grab_escape(bool on) = 0;
};

// The media players of the desktop session (MPRIS players under Linux). Each call waits at most
// a short time for a player that does not answer; callers keep them off the UI thread.
class MediaPlayers {
 public:
  virtual ~MediaPlayers() = default;
  // The players there now, by their names on the bus.
  virtual std::vector<std::string> players() = 0;
  // "Playing", "Paused" or "Stopped"; "" when the player is gone or does not answer.
  virtual std::string status(const std::string& player) = 0;
  // The running program that holds the name ("" when gone): a player closed and started again
  // under the same name is another one.
  virtual std::string instance(const std::string& player) = 0;
  // Where the player is in its track, in microseconds; nothing when it does not tell.
  virtual std::optional<std::int64_t> position(const std::string& player) = 0;
  // Throw with the player's own message when it refuses.
  virtual void pause(const std::string& player) = 0;
  virtual void play(const std::string& player) = 0;

  // A player as VESK paused it: the name, the running program that held it, and where it was
  // in its track then (nothing when it does not tell).
  struct Held {
    std::string player;
    std::string instance;
    std::optional<std::int64_t> position;
  };
  // What a turn found and did with one player.
  struct Turn {
    Held held;             // as found: the instance ("" when gone) and, once paused, the position
    std::string status;    // its status when asked ("" gone or no answer)
    bool done = false;     // paused, or played again
    bool no_answer = false;  // it did not answer in time, or has not answered lately
    std::string error;     // why it was left, when it was asked and did not do it
  };
  using TurnReport = std::function<void(const Turn&)>;

  // Pauses each of `players` that is playing, and tells its position once paused. Each
  // player's turn is reported to `each` (on the calling thread) as soon as it ends; returns
  // when all have. The players are asked one after another here; an implementation whose
  // players may hang asks them all at once, so that none waits on another.
  virtual void pause_playing(const std::vector<std::string>& players, const TurnReport& each);
  // Plays again each of `held` that is still paused and still held by the same program and,
  // when a position is given, still at that position (one the user played and paused again
  // since has moved on). Reported like pause_playing.
  virtual void play_paused(const std::vector<Held>& held, const TurnReport& each);
};

// How far a paused player's reported position may differ from the one noted when VESK paused
// it and still count as the same place (players round what they report).
inline constexpr std::int64_t kSamePlaceMicroseconds = 1000000;

// Whether a player found `now` (instance, status, position) is still as VESK left it in `held`.
bool still_as_paused(const MediaPlayers::Held& held, const std::string& instance, const std::string& status,
                     const std::optional<std::int64_t>& position);

// Opens an address in the user's default browser; reports whether the launcher accepted.
class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  virtual bool open(const std::string& uri) = 0;
};

// macOS facilities (AppKit, accessibility). Not available in this build; tests use fakes.
class MacFacade {
 public:
  virtual ~MacFacade() = default;
  // AXIsProcessTrustedWithOptions with AXTrustedCheckOptionPrompt = prompt. Throws when the
  // facility is missing.
  virtual bool is_process_trusted(bool prompt) = 0;
  // NSWorkspace.sharedWorkspace.frontmostApplication; nullptr when it cannot be obtained.
  virtual std::shared_ptr<void> frontmost_application() = 0;
  // activateWithOptions: on a remembered application.
  virtual void activate(const std::shared_ptr<void>& app, unsigned options) = 0;
};

}  // namespace vesk
