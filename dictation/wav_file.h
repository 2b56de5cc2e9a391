#pragma once

// Reading a WAV file into a recording: PCM 8/16/24/32-bit or IEEE float 32/64-bit, any rate,
// any number of channels (mixed down to one).

#include <filesystem>

#include "dictation/audio.h"

namespace vesk {

// The file's samples as one block of a recording at the file's rate. Throws
// std::runtime_error with a message for the user when the file cannot be read, is not a WAV
// file, or holds an encoding that is not listed above.
AudioBuffer read_wav_file(const std::filesystem::path& file);

}  // namespace vesk
