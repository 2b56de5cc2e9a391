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

PasteChord paste_chord_for(const std::optional<std::string>& window_class, bool terminal_paste,
                           bool terminal_role) {
  const PasteChord plain{"ctrl", "v", false};
  const PasteChord terminal{"ctrl+shift", "v", false};
  if (!terminal_paste) return plain;
  if (!window_class) return terminal_role ? terminal : plain;
  // The class name, a line feed, the instance name: either may be the known one.
  const std::string& both = *window_class;
  const size_t cut = both.find('\n');
  const std::string cls = both.substr(0, cut);
  const std::string instance = cut == std::string::npos ? std::string() : both.substr(cut + 1);
  if (is_primary_paste_terminal(cls) || is_primary_paste_terminal(instance)) return {"shift", "Insert", true};
  if (terminal_role || is_terminal_class(cls) || is_terminal_class(instance)) return terminal;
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

namespace {

bool is_line_end(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

bool is_sentence_mark(char32_t c) { return c == '.' || c == '?' || c == '!' || c == 0x2026; }

// Letters and digits, as far as they matter here: ASCII, and every code point beyond it that
// is neither a space nor punctuation of the Latin-1 and general punctuation blocks.
bool is_word_char(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  if (is_space(c) || is_spaceless_script(c)) return false;
  if (c >= 0xA0 && c <= 0xBF) return false;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x206F) return false;
  return true;
}

// The upper-case form of a lower-case letter of the Latin, Greek and Cyrillic alphabets.
char32_t upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t sequence_length(const std::string& s, size_t at) {
  size_t n = 1;
  while (at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The text with its first letter in upper case (when it begins with one).
std::string capitalised(const std::string& text) {
  if (text.empty()) return text;
  const char32_t first = code_point_at(text, 0);
  const char32_t up = upper(first);
  if (up == first) return text;
  std::string out;
  append_utf8(out, up);
  return out + text.substr(sequence_length(text, 0));
}

std::string without_leading_space(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && is_space(code_point_at(text, at))) at += sequence_length(text, at);
  return text.substr(at);
}

}  // namespace

std::string fit_to_text_before(const std::string& before, const std::string& after, const std::string& text,
                               bool space_between) {
  if (text.empty()) return text;
  if (before.empty() || is_line_end(last_code_point(before))) return capitalised(without_leading_space(text));
  // The last character before the caret that is not a space, and whether spaces follow it.
  size_t end = before.size();
  while (end > 0) {
    size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(before[at]) & 0xC0) == 0x80) --at;
    if (!is_space(code_point_at(before, at))) break;
    end = at;
  }
  if (end == 0) return capitalised(without_leading_space(text));  // only spaces on the line so far
  const bool spaced = end < before.size();
  // A line that holds nothing but spaces before the caret: the start of a line.
  for (size_t at = end; at < before.size(); at += sequence_length(before, at)) {
    if (is_line_end(code_point_at(before, at))) return capitalised(without_leading_space(text));
  }
  const char32_t last = last_code_point(before.substr(0, end));
  if (is_sentence_mark(last)) {
    std::string rest = without_leading_space(text);
    // "end." and "..Next" or ". Next": the mark is there already.
    if (!rest.empty() && is_sentence_mark(code_point_at(rest, 0)) &&
        !(rest.size() > 1 && is_sentence_mark(code_point_at(rest, sequence_length(rest, 0))))) {
      rest = without_leading_space(rest.substr(sequence_length(rest, 0)));
    }
    if (rest.empty()) return rest;
    rest = capitalised(rest);
    if (spaced || !space_between || is_spaceless_script(last) || is_spaceless_script(code_point_at(rest, 0))) {
      return rest;
    }
    return " " + rest;
  }
  if (spaced) return without_leading_space(text);
  if (!after.empty() && is_word_char(last) && is_word_char(code_point_at(after, 0))) return text;
  return join_dictation(before, text, space_between);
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
