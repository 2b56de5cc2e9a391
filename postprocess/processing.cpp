/*
 * Holds the language model that rewrites transcriptions, with its instructions and on/off switch,
 * and packs them into a task for one rewrite. A load builds the new model without holding _llm_mu,
 * then changes pointer, name and saved setting together under it. rewrite_task() takes no _llm_mu
 * itself: it reads the atomic pointer and switch, and the task shares ownership of the model, so a
 * later load or unload cannot destroy it in mid-request.
 */
#include "postprocess/processing.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/threads.h"
#include "postprocess/llm_catalogue.h"

namespace vesk {

namespace {

constexpr const char* kRuntimeMissingStatus =
    "Language model runtime not installed \xE2\x80\x94 install llama.cpp (libllama) to use "
    "post-processing";

}  // namespace

PostProcessing::PostProcessing(Settings& config, PostProcessorLoader loader,
                               std::function<std::optional<ComputeDevice>()> gpu, UserSurface& surface)
    : _config(config), _loader(std::move(loader)), _gpu(std::move(gpu)), _surface(surface) {
  _instructions = std::make_unique<InstructionSet>(_config);
  // The value is kept as stored for config() to report, and its truth value apart for
  // rewrite_task() to test. A missing key counts as off.
  _process_enabled_value = _config.contains("process_enabled") ? _config.get("process_enabled") : Json(false);
  _process_enabled = is_truthy(_process_enabled_value);
}

Json PostProcessing::config() const {
  Json installed = Json::array();
  for (const auto& entry : llm_models()) {
    if (is_llm_model_installed(entry.name)) installed.push_back(entry.name);
  }
  const Json saved = _config.get("llm_model");
  Json model = nullptr;
  // The saved name counts only while that model is installed. With "b" saved and ["a", "c"]
  // installed the page gets "a"; with nothing installed it gets null.
  if (saved.is_string() && !saved.get_ref<const std::string&>().empty() &&
      std::find(installed.begin(), installed.end(), saved) != installed.end()) {
    model = saved;
  } else if (!installed.empty()) {
    model = installed.front();
  }
  Json enabled;
  {
    std::lock_guard l(_llm_mu);
    enabled = _process_enabled_value;
  }
  return Json{{"model", model},
              {"instructions_list", _instructions->list()},
              {"active_id", _instructions->active_id()},
              {"installed_models", installed},
              {"process_enabled", enabled}};
}

void PostProcessing::set_enabled(const Json& enabled) {
  const bool on = is_truthy(enabled);
  {
    std::lock_guard l(_llm_mu);
    _process_enabled = on;
    _process_enabled_value = on;
  }
  _config.set("process_enabled", on);
}

void PostProcessing::load_async(const std::string& name) {
  // The thread works on this object, which must outlive the load. The name is copied because the
  // caller's string may be gone by then.
  start_thread("llm-load", [this, name] { load(name); });
}

void PostProcessing::load(const std::string& name) {
  const std::optional<ComputeDevice> gpu = _gpu ? _gpu() : std::nullopt;
  const int gpu_layers = gpu ? -1 : 0;
  const std::filesystem::path path = app_paths().llm_models_dir / (name + ".gguf");
  log_api().info("Loading LLM %s (gpu_layers=%s)", name, gpu_layers);
  if (gpu) log_api().info("LLM on %s (%s)", gpu->id, gpu->name);
  // After a failure no model is loaded; a request running on the old one finishes with it.
  auto drop = [this] {
    std::lock_guard l(_llm_mu);
    _llm_obj.store(nullptr);
  };
  try {
    // The name becomes part of the file path, so it is checked before the loader is given that
    // path.
    if (!is_plain_name(name)) throw std::runtime_error("not a model name: " + name);
    if (!_loader) throw RuntimeUnavailable("no language-model runtime in this build");
    // The previous post-processor keeps serving while this one loads.
    std::shared_ptr<PostProcessor> loaded;
    std::optional<std::string> fallback;
    try {
      loaded = _loader(path.string(), gpu_layers, gpu ? gpu->id : std::string());
    } catch (const RuntimeUnavailable&) {
      // The CPU needs the same runtime, so there is no second try; the outer handler reports it
      // with its own status.
      throw;
    } catch (const std::exception& e) {
      // Without a GPU the failed attempt was already the CPU one.
      if (!gpu) throw;
      // A GPU that fails (no memory, a driver that does not start) leaves the CPU.
      log_api().warning("LLM %s could not run on %s (%s): %s; loading it on the CPU", name, gpu->id, gpu->name,
                        e.what());
      // Kept until the CPU load has succeeded. If that throws too, the status shows the CPU's
      // error instead.
      fallback = "could not use " + gpu->name + ": " + e.what();
      log_api().info("Loading LLM %s (gpu_layers=%s)", name, 0);
      loaded = _loader(path.string(), 0, std::string());
    }
    if (!loaded) throw std::runtime_error("the runtime returned no model");
    if (fallback) _surface.status("Language model " + name + " on the CPU \xE2\x80\x94 " + *fallback, "yellow");
    {
      // Field, name and setting change together, so the last load to finish is both the
      // loaded model and the saved one.
      std::lock_guard l(_llm_mu);
      _llm_obj.store(std::move(loaded));
      _llm_model_name = name;
      _config.set("llm_model", name);
    }
    log_api().info("LLM %s loaded", name);
  } catch (const RuntimeUnavailable& e) {
    // Unwinding has already released the lock taken in the try block, so drop() can lock the
    // non-recursive _llm_mu.
    drop();
    log_api().warning("LLM runtime (llama.cpp) is not installed: %s", e.what());
    _surface.status(kRuntimeMissingStatus, "yellow");
  } catch (const std::exception& e) {
    drop();
    log_api().error("LLM load failed: %s", e.what());
    _surface.status(std::string("LLM load failed \xE2\x80\x94 ") + e.what(), "yellow");
  }
}

std::optional<std::string> PostProcessing::loaded_name() const {
  std::lock_guard lock(_llm_mu);
  return _llm_model_name;
}

bool PostProcessing::unload(const std::string& name) {
  std::lock_guard lock(_llm_mu);
  // Another model may have been loaded since the caller chose this name; it then stays. The
  // llm_model setting is left as it is in either case.
  if (!_llm_model_name || *_llm_model_name != name) return false;
  _llm_obj.store(nullptr);
  _llm_model_name.reset();
  return true;
}

std::optional<RewriteTask> PostProcessing::rewrite_task() {
  const std::optional<Json> active = _instructions->active();
  // Read once, so the null test and the returned task concern the same model even if a load swaps
  // it in between.
  std::shared_ptr<PostProcessor> llm = _llm_obj.load();
  if (!_process_enabled || !llm || !active) return std::nullopt;
  const Json text = active->value("text", Json(""));
  std::string instruction = text.is_string() ? text.get<std::string>() : "";
  // An instruction whose text is not a string has become "" above and ends here too.
  if (is_blank(instruction)) return std::nullopt;
  return RewriteTask{std::move(llm), std::move(instruction), active->value("name", Json(nullptr))};
}

}  // namespace vesk
