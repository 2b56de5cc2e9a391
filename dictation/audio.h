#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {

struct AudioDeviceInfo {
  int index = 0;
  std::string name;
  std::string host_api;
  int max_input_channels = 0;
  double default_sample_rate = 0;
};

// An open input stream: one channel of float32 samples delivered to a callback.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual void start() = 0;  // throws on failure
  virtual void stop() = 0;   // no further block arrives once it returns
  virtual void close() = 0;
};

// Captured blocks of one recording at the rate its stream was opened with. Only the capture
// callback appends, and only while the stream runs; the dictation worker reads the blocks
// after it has stopped the stream.
struct AudioBuffer {
  int rate = 16000;
  std::vector<std::vector<float>> blocks;
};

using BlockCallback = std::function<void(const float* samples, unsigned long frames)>;

// The audio system (PortAudio).
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual std::vector<AudioDeviceInfo> devices() = 0;
  // Index of the default input device; nothing when there is none.
  virtual std::optional<int> default_input_device() = 0;
  // Default sample rate of a device; throws when the query fails.
  virtual double device_default_rate(int index) = 0;
  // Opens (not starts) an input stream; device nothing = the default input device. Throws
  // with the audio system's message on failure.
  virtual std::shared_ptr<InputStream> open_input(std::optional<int> device, int rate,
                                                  BlockCallback callback) = 0;
  // Plays one channel of float32 samples at `rate` on the default output device and returns
  // when they have been played. Throws with the audio system's message on failure.
  virtual void play(const std::vector<float>& samples, int rate) {
    (void)samples, (void)rate;
    throw std::runtime_error("this audio system has no output");
  }
};

}  // namespace vesk
