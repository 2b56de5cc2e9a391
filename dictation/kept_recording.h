#pragma once

// What a recording keeps in memory once its spool has taken the captured blocks: its samples
// resampled to 16 kHz as they arrive, as 16-bit integers, for a recognition of the whole
// recording (when recognition while speaking is off or failed). The recording itself, at the
// capture rate, is on disk; about two megabytes a minute stay here.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dictation/audio.h"
#include "dictation/resampler.h"

namespace vesk {

class KeptRecording {
 public:
  explicit KeptRecording(int rate);  // the capture rate
  // Samples at the capture rate, in the order captured (the spool's thread).
  void add(const float* samples, size_t n);
  // After the last samples: the blocks never added (the capture rate), then the end.
  void finish(std::vector<std::vector<float>> rest);
  int capture_rate() const { return _rate; }
  // Seconds of audio added so far.
  double seconds() const;
  // The whole recording (after finish) at 16 kHz, in blocks of at most half a minute.
  std::shared_ptr<AudioBuffer> audio() const;

 private:
  void keep(const std::vector<float>& out);
  const int _rate;
  mutable std::mutex _mu;
  std::unique_ptr<StreamingResampler> _resampler;  // none when the rates' ratio has too long a step
  std::vector<std::vector<float>> _raw;            // then the samples as captured
  std::vector<std::int16_t> _kept;                 // at 16 kHz
  uint64_t _added = 0;
  std::vector<float> _out;
};

}  // namespace vesk
