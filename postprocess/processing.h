#pragma once

// The post-processor holder: the loaded language model, the instructions and whether
// post-processing is on.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/compute_devices.h"
#include "core/config.h"
#include "core/json_text.h"
#include "core/surface.h"
#include "postprocess/instructions.h"
#include "postprocess/llm.h"

namespace vesk {

// Builds a post-processor from a GGUF file; gpu_layers -1 (all, on the GPU whose id in ggml
// is `device`) or 0 (the CPU, `device` empty).
using PostProcessorLoader =
    std::function<std::shared_ptr<PostProcessor>(const std::string& path, int gpu_layers, const std::string& device)>;

class PostProcessing : public TextRewriter {
 public:
  // `gpu` says where the next load runs (nothing: the CPU).
  PostProcessing(Settings& config, PostProcessorLoader loader, std::function<std::optional<ComputeDevice>()> gpu,
                 UserSurface& surface);

  // The page's view: model, instructions, active id, installed models, switch.
  Json config() const;
  void set_enabled(const Json& enabled);
  // Loads a model on a thread of its own; the status line reports a failure.
  void load_async(const std::string& name);
  // Loads a model by name; a failure leaves no model loaded and is reported in the status. A
  // GPU that fails leaves the model on the CPU, and the status says so.
  void load(const std::string& name);
  // The loaded model's name; nothing without one.
  std::optional<std::string> loaded_name() const;
  // Drops the loaded model when it has this name; true when it did.
  bool unload(const std::string& name);

  std::optional<RewriteTask> rewrite_task() override;

  // ---- state ---------------------------------------------------------------------------
  Settings& _config;
  PostProcessorLoader _loader;
  std::function<std::optional<ComputeDevice>()> _gpu;
  UserSurface& _surface;

  std::atomic<std::shared_ptr<PostProcessor>> _llm_obj;
  mutable std::mutex _llm_mu;  // guards _llm_model_name and the switch's stored value
  std::optional<std::string> _llm_model_name;
  std::unique_ptr<InstructionSet> _instructions;  // the list and the active id
  std::atomic<bool> _process_enabled{false};
  Json _process_enabled_value;  // as stored, reported to the page
};

}  // namespace vesk
