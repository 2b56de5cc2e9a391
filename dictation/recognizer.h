#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {

struct RecognizeOptions {
  int beam_size = 1;
  bool vad = true;                            // voice-activity filtering
  std::optional<std::string> language;        // nothing: detect
  std::optional<std::string> initial_prompt;  // nothing: none (the custom vocabulary)
  // Text already recognised just before these samples (earlier stretches of the same
  // dictation): recognition continues from it. Nothing: the samples start a dictation.
  std::optional<std::string> previous_text;
  // Encode only as much of the 30-second window as the samples fill. The result is checked,
  // and recomputed in two halves, each in a window of its own, when it looks wrong. Off:
  // always the whole window.
  bool trim_window = true;
  // Decode with timestamps: each segment then carries where its words are in the samples
  // (whisper.cpp may then go on past a segment that ends early). Off: one segment per window.
  bool timestamps = false;
  // Set by someone else when the result is no longer wanted: the recognition then ends as soon
  // as it can and throws RecognitionCancelled. Nothing: it always runs to its end.
  const std::atomic<bool>* cancel = nullptr;
};

// A recognition ended early because its `cancel` flag was set.
struct RecognitionCancelled : std::runtime_error {
  RecognitionCancelled() : std::runtime_error("recognition cancelled") {}
};

struct Segment {
  std::string text;
  // Where the segment's words are, in seconds from the first sample; negative: not known.
  double t0 = -1;
  double t1 = -1;
  // The recogniser's own estimate that its window held no speech (0 to 1).
  float no_speech = 0;
};

// A loaded speech model. Shared: whoever holds a reference may keep recognising with it
// after the host has switched to another model or dropped it.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // Recognises 16000 Hz mono float samples (a whole recording or one stretch of it, with the
  // text before it in `options.previous_text`); throws on failure of the recogniser.
  virtual std::vector<Segment> transcribe(const std::vector<float>& samples,
                                          const RecognizeOptions& options) = 0;
  // Whether it recognises other languages than English (an English-only model does not).
  virtual bool multilingual() const { return true; }
};

}  // namespace vesk
