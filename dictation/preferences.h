#pragma once

// How the user likes to dictate: the hotkey and its mode, the paste into terminals, the
// clipboard afterwards, the sound cues. Each lives in the settings file under its own key;
// a missing key reads as the default, which is how VESK behaved before the setting existed.

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json_text.h"

namespace vesk {

inline constexpr double kDefaultCueVolume = 0.5;
// The silence after speech that ends a recording when auto-stop is on, and its range (a value
// outside is clamped).
inline constexpr double kDefaultAutoStopSeconds = 3;
inline constexpr double kMinAutoStopSeconds = 1;
inline constexpr double kMaxAutoStopSeconds = 10;

struct DictationPreferences {
  std::string hotkey;             // "hotkey": the combination (core/hotkey_combo.h)
  bool hold_to_talk = false;      // "hotkey_mode": "toggle" or "hold"
  bool terminal_paste = true;     // "terminal_paste": Control+Shift+V into terminals
  bool restore_clipboard = false; // "restore_clipboard": the earlier text back after the paste
  bool sound_cues = false;        // "sound_cues": start and stop tones
  double cue_volume = kDefaultCueVolume;  // "cue_volume": 0 to 1
  bool keep_last_recording = true;  // "keep_last_recording": the newest entry's audio, for Retry
  bool space_between = true;      // "space_between_dictations": a space before a dictation
                                  // that follows one in the same window
  bool spoken_commands = false;   // "spoken_commands": "new line", "comma", ... become characters
  bool quiet_media = false;       // "quiet_media": playing media paused while dictating
  // "switch_languages": the languages the language hotkey switches between, in order.
  std::vector<std::string> switch_languages;
  // "language_hotkey": the combination that switches the language; "" when there is none.
  std::string language_hotkey;
  bool auto_stop = false;         // "auto_stop": a recording stops by itself after speech and
  double auto_stop_seconds = kDefaultAutoStopSeconds;  // "auto_stop_seconds" of silence
  bool live_text = false;         // "live_text": the pill shows the words while recording

  static DictationPreferences read(const Settings& config);
  // What the Dictate tab shows: every value above, and the hotkey's keycap form ("label").
  Json to_page() const;
};

// Stores one preference the page changed (not the hotkeys, which must be grabbed first).
// Throws with a message for the user when the name or the value is not one of them.
void set_dictation_preference(Settings& config, const std::string& name, const Json& value);

// The seconds of silence after speech that stop a new recording, or nothing when auto-stop is
// off. A stored value outside the range is clamped, with a line in the log.
std::optional<double> auto_stop_after(const Settings& config);

}  // namespace vesk
