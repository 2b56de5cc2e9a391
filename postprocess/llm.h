#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

// A loaded language model that rewrites a transcription following an instruction. Shared:
// a running request keeps its processor alive through a switch or a deletion.
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // One chat request: system message = instruction, user message = transcription. Returns
  // the answer trimmed of white space; throws on failure of the runtime.
  virtual std::string process(const std::string& transcription, const std::string& instruction) = 0;
};

// Thrown by a loader when the language-model runtime is not available at all.
struct RuntimeUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace vesk
