#pragma once

// Pure pieces of what the user hears and sees around a dictation: the generated sound cues,
// the input level for the pill, and the paste keystroke for the focused program.

#include <optional>
#include <string>
#include <vector>

namespace vesk {

// A short two-note tone at `rate`: rising when a recording starts, falling when it stops.
// Its peak is `volume` (0 to 1); it fades in and out, so it starts and ends without a click.
std::vector<float> cue_tone(bool start, double volume, int rate);

// The paste keystroke for a window: its modifiers ("ctrl", "ctrl+shift", "shift"), its key
// (an X keysym name), and whether it pastes the primary selection, which then holds the text
// as well as the clipboard.
struct PasteChord {
  std::string modifier;
  std::string key;
  bool primary = false;
  bool operator==(const PasteChord&) const = default;
};

// The paste keystroke for the focused window's class (see Keyboard::focused_window_class):
// Control+V, or a known terminal's own paste when `terminal_paste` is on: Shift+Insert with
// the primary selection for the xterm and rxvt families (they bind nothing to Control+Shift+V),
// Control+Shift+V for the others.
// `terminal_role`: the focused object tells it is a terminal, whatever its window's class (a
// class that cannot be told, under Wayland): it gets Control+Shift+V unless its class calls for
// Shift+Insert.
PasteChord paste_chord_for(const std::optional<std::string>& window_class, bool terminal_paste,
                           bool terminal_role = false);

// Whether a window class or instance name is a known terminal emulator.
bool is_terminal_class(const std::string& name);

// The text to paste for a dictation that follows `previous`, the last dictation pasted into
// the same window (nothing when there was none, or it went elsewhere). Consecutive dictations
// read as one text: a space goes between them, unless `space_between` is off, the earlier one
// ended in whitespace (a line end included), or the new one starts with whitespace or with
// punctuation that belongs to the word before it.
std::string join_dictation(const std::optional<std::string>& previous, const std::string& text,
                           bool space_between);

// The text to paste into a field whose text around the caret is known: `before` (the
// characters before the caret; empty at the start of the field) and `after` (those just after).
// At the start of the field or of a line the text goes in without a space and begins with a
// capital; after a sentence's end (". ", "? ", "! ", "\u2026", with or without its space) it gets a
// space where there is none and a capital, and a sentence mark it begins with that would double
// the one there is dropped; inside a word (a letter or digit on both sides of the caret) it goes
// in as it is; after a space no other comes. Otherwise as join_dictation.
std::string fit_to_text_before(const std::string& before, const std::string& after, const std::string& text,
                               bool space_between);

// The pill's input level (0 to 1) for a block's root mean square: -60 dBFS and below read 0,
// full scale reads 1.
double input_level(double rms);

}  // namespace vesk
