#pragma once

// The voice-activity model following a recording: samples at the recording's rate go in, the
// speech probability of every 32 ms frame (512 samples at 16 kHz) comes out, with a count of
// what has been heard. Without the model's file each frame's loudness stands in for it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vesk {

class VoiceActivity {
 public:
  // Reads the model from `model` (a missing or empty path: loudness). Frames of at least
  // `speech` count as speech in heard().
  VoiceActivity(int rate, const std::filesystem::path& model, float speech);
  ~VoiceActivity();
  VoiceActivity(const VoiceActivity&) = delete;
  VoiceActivity& operator=(const VoiceActivity&) = delete;

  // Appends samples and the probabilities of every frame they complete to `probs`.
  void add(const float* samples, size_t n, std::vector<float>& probs);
  // After the last samples: the last, partial frame too (padded with silence).
  void flush(std::vector<float>& probs);

  bool has_model() const { return _vad != nullptr; }
  static constexpr size_t kFrame = 512;

  // What has been heard of the whole recording, in frames: all of them, those of speech, and
  // the frame after the last of speech (0: none yet).
  struct Heard {
    uint64_t frames = 0;
    uint64_t speech_frames = 0;
    uint64_t after_last_speech = 0;
  };
  const Heard& heard() const { return _heard; }

 private:
  void run(bool flush, std::vector<float>& probs);

  const int _rate;
  const float _speech;
  void* _vad = nullptr;             // whisper_vad_context
  std::vector<float> _raw;          // samples at `_rate` from `_raw_base` on, still needed
  uint64_t _raw_base = 0;           // the recording's index of _raw[0]
  uint64_t _raw_total = 0;          // samples received
  uint64_t _out = 0;                // 16 kHz samples made for the model
  std::vector<float> _pending;      // 16 kHz samples not yet a whole frame
  Heard _heard;
};

}  // namespace vesk
