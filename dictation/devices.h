#pragma once

#include <string>

#include "core/json_text.h"
#include "dictation/audio.h"

namespace vesk {

// The input devices as page entries ({id, name "Name (Host API)"}), in the audio system's
// index order; devices without input channels are skipped but keep their indices.
Json get_input_devices(AudioSystem& audio);

// What the pill shows for a few seconds when the hotkey cannot start a dictation: the user may
// be in another application, with the settings window out of sight.
inline const std::string kNoSpeechModelNotice = "No speech model \xE2\x80\x94 open VESK to download one";
inline const std::string kNoMicrophoneNotice = "No microphone could be opened \xE2\x80\x94 see VESK";

// The status when no microphone could be opened: what happened and what to check. `reason` is
// the audio system's own words ("Illegal combination of I/O devices").
std::string microphone_failure_text(const std::string& reason);

}  // namespace vesk
