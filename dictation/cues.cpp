/*
 * Computes the sound cue samples, the paste keystroke, the text to paste and the level reading
 * from their arguments alone. The functions keep no state and touch no device or window, so they
 * can be called in any order. The paste choice matches window names against fixed tables of
 * terminals, and the joining of dictations decodes just the two characters that meet at the seam.
 */
#include "dictation/cues.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string_view>

namespace vesk {

// The rate must not be negative, and 0 gives an empty result. At 48000 each note has 3360 samples
// and each fade 384, so sample 192 plays at half gain.
std::vector<float> cue_tone(bool start, double volume, int rate) {
  constexpr double kNoteSeconds = 0.07;
  constexpr double kFadeSeconds = 0.008;
  const double low = 660, high = 880;
  const std::array<double, 2> notes = start ? std::array<double, 2>{low, high} : std::array<double, 2>{high, low};
  volume = std::clamp(volume, 0.0, 1.0);
  const size_t per_note = static_cast<size_t>(kNoteSeconds * rate);
  // At least 1, because the fade length is a divisor below and would round to 0 at very low rates.
  const size_t fade = std::max<size_t>(1, static_cast<size_t>(kFadeSeconds * rate));
  std::vector<float> out;
  out.reserve(per_note * notes.size());
  for (double freq : notes) {
    for (size_t i = 0; i < per_note; ++i) {
      double gain = 1;
      if (i < fade) gain = double(i) / fade;
      // Taking the smaller ramp also covers notes so short that the two fades overlap. Each note
      // begins and ends at gain 0, so the change of frequency in the middle makes no jump.
      if (per_note - 1 - i < fade) gain = std::min(gain, double(per_note - 1 - i) / fade);
      out.push_back(static_cast<float>(volume * gain * std::sin(2 * std::numbers::pi * freq * double(i) / rate)));
    }
  }
  return out;
}

namespace {

std::string lower_case(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// WM_CLASS names of terminals that paste the primary selection on Shift+Insert and have no
// clipboard paste on Control+Shift+V (Control+V reaches the shell as ^V).
constexpr std::string_view kPrimaryPasteTerminals[] = {"xterm", "uxterm", "urxvt", "rxvt", "rxvt-unicode"};

bool is_primary_paste_terminal(const std::string& name) {
  const std::string lower = lower_case(name);
  return std::find(std::begin(kPrimaryPasteTerminals), std::end(kPrimaryPasteTerminals), lower) !=
         std::end(kPrimaryPasteTerminals);
}

}  // namespace

// Compares whole names, since a search for short entries such as "st" or "rio" inside a name would
// hit unrelated programs. Table entries must be lower case to match.
bool is_terminal_class(const std::string& name) {
  // WM_CLASS names of terminal emulators, compared without regard to case.
  static constexpr std::string_view kTerminals[] = {
      "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx",
      "konsole", "org.kde.konsole", "kitty", "alacritty", "wezterm",
      "org.wezfurlong.wezterm", "foot", "footclient", "ghostty", "com.mitchellh.ghostty",
      "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix",
      "com.gexperts.tilix", "st", "st-256color", "sakura",
      "terminology", "guake", "tilda", "yakuake", "kterm", "eterm", "cool-retro-term",
      "deepin-terminal", "contour", "ptyxis", "org.gnome.ptyxis", "blackbox", "rio", "warp",
      "tabby", "hyper", "extraterm", "lxqt-terminal", "io.elementary.terminal", "pantheon-terminal"};
  if (is_primary_paste_terminal(name)) return true;
  const std::string lower = lower_case(name);
  return std::find(std::begin(kTerminals), std::end(kTerminals), lower) != std::end(kTerminals);
}

PasteChord paste_chord_for(const std::optional<std::string>& window_class, bool terminal_paste) {
  const PasteChord plain{"ctrl", "v", false};
  if (!terminal_paste || !window_class) return plain;
  // The class name, a line feed, the instance name: either may be the known one.
  const std::string& both = *window_class;
  const size_t cut = both.find('\n');
  // Without a line feed, cut is npos and substr returns the whole string as the class.
  const std::string cls = both.substr(0, cut);
  const std::string instance = cut == std::string::npos ? std::string() : both.substr(cut + 1);
  // Must come before the general test, which also accepts these terminals and would give them
  // Control+Shift+V. "XTerm\nxterm" therefore yields Shift+Insert.
  if (is_primary_paste_terminal(cls) || is_primary_paste_terminal(instance)) return {"shift", "Insert", true};
  if (is_terminal_class(cls) || is_terminal_class(instance)) return {"ctrl+shift", "v", false};
  return plain;
}

namespace {

// The code point that starts at `at` (a byte that starts a sequence), or 0xFFFD.
char32_t code_point_at(const std::string& s, size_t at) {
  // Positions past the end read as 0, so a sequence cut short at the end of the string causes no
  // read beyond it.
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned lead = b(at);
  if (lead < 0x80) return lead;
  if ((lead & 0xE0) == 0xC0) return ((lead & 0x1F) << 6) | (b(at + 1) & 0x3F);
  // For example the bytes E3 80 82 give 3 << 12, 0 << 6 and 2, which is 0x3002, the ideographic
  // full stop.
  if ((lead & 0xF0) == 0xE0) return ((lead & 0x0F) << 12) | ((b(at + 1) & 0x3F) << 6) | (b(at + 2) & 0x3F);
  if ((lead & 0xF8) == 0xF0) {
    return ((lead & 0x07) << 18) | ((b(at + 1) & 0x3F) << 12) | ((b(at + 2) & 0x3F) << 6) | (b(at + 3) & 0x3F);
  }
  return 0xFFFD;
}

// Steps back over continuation bytes (10xxxxxx) to the start of the last character. The string
// must not be empty, or size() - 1 would wrap; join_dictation checks this first.
char32_t last_code_point(const std::string& s) {
  size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return code_point_at(s, at);
}

bool is_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0xA0 ||
         c == 0x2028 || c == 0x2029 || c == 0x3000 || (c >= 0x2000 && c <= 0x200B);
}

// Chinese and Japanese script and full-width forms: written without spaces between sentences.
bool is_spaceless_script(char32_t c) {
  // Hangul syllables, from 0xAC00, lie outside these ranges, so Korean text still gets its space.
  return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}

bool attaches_to_word_before(char32_t c) {
  // Opening brackets and quotation marks are absent on purpose of the rule: they start a new word
  // and need the space before them.
  return c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == ']' ||
         c == '}' || c == '%' || c == 0x2026;
}

}  // namespace

std::string join_dictation(const std::optional<std::string>& previous, const std::string& text,
                           bool space_between) {
  if (!space_between || !previous || previous->empty() || text.empty()) return text;
  const char32_t before = last_code_point(*previous);
  const char32_t first = code_point_at(text, 0);
  if (is_space(before) || is_space(first) || attaches_to_word_before(first)) return text;
  if (is_spaceless_script(before) || is_spaceless_script(first)) return text;
  // The space leads the new text because the earlier dictation is already in the window. After
  // "Hello." the text "How" becomes " How", while ", then" stays as it is.
  return " " + text;
}

double input_level(double rms) {
  // Written as a negation so that NaN also gives 0, and so that log10 never sees zero or a
  // negative value.
  if (!(rms > 0)) return 0;
  const double db = 20 * std::log10(rms);
  // An rms of 0.1 is -20 dB and reads 40 / 60, about 0.67. Values above full scale are held at 1.
  return std::clamp((db + 60) / 60, 0.0, 1.0);
}

}  // namespace vesk
