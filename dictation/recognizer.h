#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct RecognizeOptions {
  int beam_size = 1;
  bool vad = true;                            // voice-activity filtering
  std::optional<std::string> language;        // nothing: detect
  std::optional<std::string> initial_prompt;  // nothing: none
};

struct Segment {
  std::string text;
};

// A loaded speech model. Shared: whoever holds a reference may keep recognising with it
// after the host has switched to another model or dropped it.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // Recognises 16000 Hz mono float samples; throws on failure of the recogniser.
  virtual std::vector<Segment> transcribe(const std::vector<float>& samples,
                                          const RecognizeOptions& options) = 0;
};

}  // namespace vesk
