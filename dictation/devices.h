#pragma once

#include "core/json_text.h"
#include "dictation/audio.h"

namespace vesk {

// The input devices as page entries ({id, name "Name (Host API)"}), in the audio system's
// index order; devices without input channels are skipped but keep their indices.
Json get_input_devices(AudioSystem& audio);

}  // namespace vesk
