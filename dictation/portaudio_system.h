#pragma once

#include <memory>

#include "dictation/audio.h"

namespace vesk {

// The audio system on PortAudio. Initialised once for the life of the process.
std::shared_ptr<AudioSystem> make_portaudio_system();

}  // namespace vesk
