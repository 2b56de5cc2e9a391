#pragma once

// Reading a WAV file: PCM 8/16/24/32-bit or IEEE float 32/64-bit, any rate, any number of
// channels (mixed down to one). Read piece by piece, so a long file needs no more memory than
// the piece at hand.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dictation/audio.h"

namespace vesk {

class WavReader {
 public:
  // Opens the file and reads its headers up to the samples. Throws std::runtime_error with a
  // message for the user when it is not a regular file, cannot be read, is not a WAV file, or
  // holds an encoding that is not listed above.
  explicit WavReader(const std::filesystem::path& file);
  int rate() const { return static_cast<int>(_rate); }
  uint64_t frames() const { return _frames; }  // in the file, per channel
  // Reads up to `max` frames, mixed down to one channel, into `out` (replacing what it held);
  // returns how many (0 at the end). Samples beyond full scale are clipped to it; a sample that
  // is not a number is refused with its time in the file.
  size_t read(std::vector<float>& out, size_t max);

 private:
  std::string _name;
  std::ifstream _in;
  uint16_t _format = 0, _channels = 0, _bits = 0, _block = 0;
  uint32_t _rate = 0;
  uint64_t _frames = 0;
  uint64_t _done = 0;
  std::vector<unsigned char> _bytes;
};

// The whole file as one block of a recording at the file's rate (errors as WavReader's).
AudioBuffer read_wav_file(const std::filesystem::path& file);

}  // namespace vesk
