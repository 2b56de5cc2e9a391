/*
 * Turns the settings store into a checked set of dictation preferences, and checks changes on
 * their way back. Reading is forgiving: a missing, mistyped or unparsable value becomes a default
 * instead of an error. Writing is strict and throws before anything is stored. The page is filled
 * from the values as read, so it shows what is in effect, which may differ from what the file
 * holds.
 */
#include "dictation/preferences.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/hotkey_combo.h"
#include "core/logging.h"
#include "dictation/language_switch.h"

namespace vesk {

namespace {

// The type is tested first because get<bool> throws on any other type; a stored 1 or "true"
// therefore gives the fallback.
bool flag(const Settings& config, const char* key, bool fallback) {
  const Json v = config.get(key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

}  // namespace

DictationPreferences DictationPreferences::read(const Settings& config) {
  // The fields start at the struct's own initialisers, which are then passed as fallbacks, so
  // those defaults are kept in one place.
  DictationPreferences p;
  const Json hotkey = config.get("hotkey");
  p.hotkey = hotkey.is_string() && parse_hotkey(hotkey.get<std::string>()) ? hotkey.get<std::string>()
                                                                         : kDefaultHotkey;
  // Anything but exactly "hold", a missing key included, means toggle.
  p.hold_to_talk = config.get("hotkey_mode") == Json("hold");
  p.terminal_paste = flag(config, "terminal_paste", p.terminal_paste);
  p.restore_clipboard = flag(config, "restore_clipboard", p.restore_clipboard);
  p.sound_cues = flag(config, "sound_cues", p.sound_cues);
  p.keep_last_recording = flag(config, "keep_last_recording", p.keep_last_recording);
  p.space_between = flag(config, "space_between_dictations", p.space_between);
  p.spoken_commands = flag(config, "spoken_commands", p.spoken_commands);
  p.quiet_media = flag(config, "quiet_media", p.quiet_media);
  p.switch_languages = ticked_languages(config);
  const Json language_hotkey = config.get("language_hotkey");
  // Unlike the main hotkey, one that does not parse has no default to fall back on: the field
  // stays empty.
  if (language_hotkey.is_string() && parse_hotkey(language_hotkey.get<std::string>())) {
    p.language_hotkey = language_hotkey.get<std::string>();
  }
  p.auto_stop = flag(config, "auto_stop", p.auto_stop);
  p.live_text = flag(config, "live_text", p.live_text);
  const Json wait = config.get("auto_stop_seconds");
  // std::clamp would pass a NaN through, so values that are not finite keep the default. Finite
  // ones are pulled into range: 0.2 becomes 1 and 45 becomes 10.
  if (wait.is_number() && std::isfinite(wait.get<double>())) {
    p.auto_stop_seconds = std::clamp(wait.get<double>(), kMinAutoStopSeconds, kMaxAutoStopSeconds);
  }
  const Json volume = config.get("cue_volume");
  // A volume out of range is not clamped but dropped: 1.5 gives the default 0.5, not 1.
  if (volume.is_number() && volume.get<double>() >= 0 && volume.get<double>() <= 1) {
    p.cue_volume = volume.get<double>();
  }
  return p;
}

Json DictationPreferences::to_page() const {
  return Json{{"hotkey", hotkey},
              {"label", hotkey_label(hotkey)},
              {"hotkey_mode", hold_to_talk ? "hold" : "toggle"},
              {"terminal_paste", terminal_paste},
              {"restore_clipboard", restore_clipboard},
              {"sound_cues", sound_cues},
              {"cue_volume", cue_volume},
              {"keep_last_recording", keep_last_recording},
              {"space_between_dictations", space_between},
              {"spoken_commands", spoken_commands},
              {"quiet_media", quiet_media},
              {"switch_languages", switch_languages},
              {"language_hotkey", language_hotkey},
              {"language_hotkey_label", language_hotkey.empty() ? "" : hotkey_label(language_hotkey)},
              {"auto_stop", auto_stop},
              {"auto_stop_seconds", auto_stop_seconds},
              {"live_text", live_text}};
}

// A value reaches config.set at the end only after its branch has accepted it. "hotkey" and
// "language_hotkey" have no branch here, so they end in the last one and throw.
void set_dictation_preference(Settings& config, const std::string& name, const Json& value) {
  if (name == "hotkey_mode") {
    if (value != Json("toggle") && value != Json("hold")) {
      throw std::runtime_error("the hotkey mode is \"toggle\" or \"hold\"");
    }
  } else if (name == "terminal_paste" || name == "restore_clipboard" || name == "sound_cues" ||
             name == "keep_last_recording" || name == "space_between_dictations" || name == "spoken_commands" ||
             name == "quiet_media" || name == "auto_stop" || name == "live_text") {
    if (!value.is_boolean()) throw std::runtime_error(name + " is on or off (true or false)");
  } else if (name == "switch_languages") {
    set_ticked_languages(config, value);
    // Skips config.set below, which would store the raw value under this key.
    return;
  } else if (name == "auto_stop_seconds") {
    if (!value.is_number() ||
        !(value.get<double>() >= kMinAutoStopSeconds && value.get<double>() <= kMaxAutoStopSeconds)) {
      throw std::runtime_error("the silence that stops a recording lasts 1 to 10 seconds");
    }
  } else if (name == "cue_volume") {
    if (!value.is_number() || !(value.get<double>() >= 0 && value.get<double>() <= 1)) {
      throw std::runtime_error("the volume is a number from 0 to 1");
    }
  } else {
    throw std::runtime_error("there is no dictation setting named \"" + name + "\"");
  }
  config.set(name, value);
}

std::optional<double> auto_stop_after(const Settings& config) {
  const DictationPreferences p = DictationPreferences::read(config);
  if (!p.auto_stop) return std::nullopt;
  const Json stored = config.get("auto_stop_seconds");
  // Comparing the stored value with the one read shows whether it was replaced: 45 was clamped to
  // 10 and the text "5" became the default 3, so both are logged. A missing key is normal and
  // stays silent.
  if (!stored.is_null() && !(stored.is_number() && stored.get<double>() == p.auto_stop_seconds)) {
    log_api().warning("auto_stop_seconds %s is not a number from %s to %s; a recording stops after %s s of silence",
                      stored.dump(), kMinAutoStopSeconds, kMaxAutoStopSeconds, p.auto_stop_seconds);
  }
  return p.auto_stop_seconds;
}

}  // namespace vesk
