#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_text.h"

namespace vesk {

// A loaded language model that rewrites a transcription following an instruction. Shared:
// a running request keeps its processor alive through a switch or a deletion.
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // One chat request: system message = instruction, user message = transcription. Returns
  // the answer trimmed of white space; throws on failure of the runtime. Once `cancel` is set
  // (when given), it stops as soon as it can and throws RewriteCancelled.
  virtual std::string process(const std::string& transcription, const std::string& instruction,
                              const std::atomic<bool>* cancel = nullptr) = 0;
};

// Thrown by `process` when its caller cancelled the request.
struct RewriteCancelled : std::runtime_error {
  RewriteCancelled() : std::runtime_error("the rewrite was cancelled") {}
};

// Thrown by `process` when the answer reached its token limit before it ended: a cut answer
// never replaces a dictation.
struct AnswerCutShort : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown by a loader when the language-model runtime is not available at all.
struct RuntimeUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A rewrite that a finished dictation gets: the loaded processor and the active instruction.
struct RewriteTask {
  std::shared_ptr<PostProcessor> llm;
  std::string instruction;  // never blank
  Json name;                // the instruction's name as stored
};

// The post-processing feature as dictation sees it.
class TextRewriter {
 public:
  virtual ~TextRewriter() = default;
  // The rewrite to apply now: post-processing on, a model loaded and an active instruction
  // with text. Nothing otherwise.
  virtual std::optional<RewriteTask> rewrite_task() = 0;
};

}  // namespace vesk
