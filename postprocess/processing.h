#pragma once

// The post-processor holder: the loaded language model, the instructions and whether
// post-processing is on.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/json_text.h"
#include "core/surface.h"
#include "postprocess/instructions.h"
#include "postprocess/llm.h"

namespace vesk {

// Builds a post-processor from a GGUF file; gpu_layers -1 (all) or 0.
using PostProcessorLoader = std::function<std::shared_ptr<PostProcessor>(const std::string& path, int gpu_layers)>;

class PostProcessing : public TextRewriter {
 public:
  PostProcessing(Settings& config, PostProcessorLoader loader, bool has_cuda, UserSurface& surface);

  // The page's view: model, instructions, active id, installed models, switch.
  Json config() const;
  void set_enabled(const Json& enabled);
  // Loads a model on a thread of its own; the status line reports a failure.
  void load_async(const std::string& name);
  // Loads a model by name; a failure leaves no model loaded and is reported in the status.
  void load(const std::string& name);
  // Drops the loaded model when it has this name; true when it did.
  bool unload(const std::string& name);

  std::optional<RewriteTask> rewrite_task() override;

  // ---- state ---------------------------------------------------------------------------
  Settings& _config;
  PostProcessorLoader _loader;
  bool _has_cuda = false;
  UserSurface& _surface;

  std::atomic<std::shared_ptr<PostProcessor>> _llm_obj;
  mutable std::mutex _llm_mu;  // guards _llm_model_name and the switch's stored value
  std::optional<std::string> _llm_model_name;
  std::unique_ptr<InstructionSet> _instructions;  // the list and the active id
  std::atomic<bool> _process_enabled{false};
  Json _process_enabled_value;  // as stored, reported to the page
};

}  // namespace vesk
