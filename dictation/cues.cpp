#include "dictation/cues.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string_view>

namespace vesk {

std::vector<float> cue_tone(bool start, double volume, int rate) {
  constexpr double kNoteSeconds = 0.07;
  constexpr double kFadeSeconds = 0.008;
  const double low = 660, high = 880;
  const std::array<double, 2> notes = start ? std::array<double, 2>{low, high} : std::array<double, 2>{high, low};
  volume = std::clamp(volume, 0.0, 1.0);
  const size_t per_note = static_cast<size_t>(kNoteSeconds * rate);
  const size_t fade = std::max<size_t>(1, static_cast<size_t>(kFadeSeconds * rate));
  std::vector<float> out;
  out.reserve(per_note * notes.size());
  for (double freq : notes) {
    for (size_t i = 0; i < per_note; ++i) {
      double gain = 1;
      if (i < fade) gain = double(i) / fade;
      if (per_note - 1 - i < fade) gain = std::min(gain, double(per_note - 1 - i) / fade);
      out.push_back(static_cast<float>(volume * gain * std::sin(2 * std::numbers::pi * freq * double(i) / rate)));
    }
  }
  return out;
}

bool is_terminal_class(const std::string& name) {
  // WM_CLASS names of terminal emulators, compared without regard to case.
  static constexpr std::string_view kTerminals[] = {
      "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx",
      "konsole", "org.kde.konsole", "xterm", "uxterm", "kitty", "alacritty", "wezterm",
      "org.wezfurlong.wezterm", "foot", "footclient", "ghostty", "com.mitchellh.ghostty",
      "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix",
      "com.gexperts.tilix", "urxvt", "rxvt", "rxvt-unicode", "st", "st-256color", "sakura",
      "terminology", "guake", "tilda", "yakuake", "kterm", "eterm", "cool-retro-term",
      "deepin-terminal", "contour", "ptyxis", "org.gnome.ptyxis", "blackbox", "rio", "warp",
      "tabby", "hyper", "extraterm", "lxqt-terminal", "io.elementary.terminal", "pantheon-terminal"};
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kTerminals), std::end(kTerminals), lower) != std::end(kTerminals);
}

std::string paste_modifier_for(const std::optional<std::string>& window_class, bool terminal_paste) {
  if (!terminal_paste || !window_class) return "ctrl";
  // The class name, a line feed, the instance name: either may be the known one.
  const std::string& both = *window_class;
  const size_t cut = both.find('\n');
  const bool terminal = is_terminal_class(both.substr(0, cut)) ||
                        (cut != std::string::npos && is_terminal_class(both.substr(cut + 1)));
  return terminal ? "ctrl+shift" : "ctrl";
}

double input_level(double rms) {
  if (!(rms > 0)) return 0;
  const double db = 20 * std::log10(rms);
  return std::clamp((db + 60) / 60, 0.0, 1.0);
}

}  // namespace vesk
