// Instructions and the post-processor.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app/api.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/threads.h"
#include "postprocess/instructions.h"
#include "postprocess/llm.h"
#include "postprocess/llm_catalogue.h"

namespace vesk {

namespace {

// A model name becomes a file name in LLM_MODELS_DIR; anything that could reach another
// folder is not a model name.
bool is_plain_name(const std::string& name) {
  // The length 3 keeps the zero byte in the search set; read as a plain C string, the literal
  // would end after the backslash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Null, false, 0, "", [] and {} count as false and everything else as true, so the strings "false"
// and "0" switch a setting on.
bool truthy(const Json& v) {
  return !(v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
           (v.is_number() && v.get<double>() == 0) ||
           (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           ((v.is_array() || v.is_object()) && v.empty()));
}

constexpr const char* kRuntimeMissingStatus =
    "Language model runtime not installed \xE2\x80\x94 install llama.cpp (libllama) to use "
    "post-processing";

}  // namespace

Json Api::save_llm_instruction(const std::string& id, const std::string& name, const std::string& text) {
  return _instructions->save(id, name, text);
}
Json Api::add_llm_instruction() { return _instructions->add(); }
Json Api::delete_llm_instruction(const std::string& id) { return _instructions->remove(id); }
Json Api::set_active_instruction(const Json& id) {
  _instructions->set_active(id);
  return nullptr;
}
std::optional<Json> Api::_get_active_instruction() { return _instructions->active(); }

bool Api::is_llm_installed(const std::string& name) const {
  if (!is_plain_name(name)) return false;
  // With the error code, a folder that cannot be read counts as not installed instead of throwing
  // into the caller.
  std::error_code ec;
  return std::filesystem::exists(llm_marker_file(name), ec);
}

Json Api::get_llm_config() {
  Json installed = Json::array();
  for (const auto& entry : llm_models()) {
    const std::string& name = entry.name;
    if (is_llm_installed(name)) installed.push_back(name);
  }
  const Json saved = _config.get("llm_model");
  Json model = nullptr;
  // The saved model counts only while it is installed; otherwise the first installed one in
  // catalogue order is reported, or null when there is none. With "llama-3.1-8b" saved and only
  // "qwen2.5-1.5b" installed, the answer is "qwen2.5-1.5b". The setting itself is not rewritten
  // here.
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

Json Api::set_process_enabled(const Json& enabled) {
  const bool on = truthy(enabled);
  {
    // The flag and its JSON form change under one lock, the one get_llm_config() takes to read the
    // JSON form.
    std::lock_guard l(_llm_mu);
    _process_enabled = on;
    _process_enabled_value = on;
  }
  _config.set("process_enabled", on);
  return nullptr;
}

Json Api::set_llm_model(const std::string& name) {
  // Returns before the load has run, so the caller learns nothing of the outcome here; a failure
  // shows up in the settings status. The name is captured by value because the thread can outlive
  // the caller's string.
  start_thread("llm-load", [this, name] { _load_llm_model(name); });
  return nullptr;
}

void Api::_load_llm_model(const std::string& name) {
  const int gpu_layers = _has_cuda ? -1 : 0;
  const std::filesystem::path path = app_paths().llm_models_dir / (name + ".gguf");
  log_api().info("Loading LLM %s (gpu_layers=%s)", name, gpu_layers);
  // After a failure no model is loaded; a request running on the old one finishes with it.
  auto drop = [this] {
    // Only the processor is cleared. The saved "llm_model" setting stays as it was, so a failed
    // load does not change the user's choice.
    std::lock_guard l(_llm_mu);
    _llm_obj.store(nullptr);
  };
  try {
    // The path above is only composed, not opened, so checking the name here still comes before
    // the loader sees it. The exception ends in the general handler below, like a damaged model
    // file.
    if (!is_plain_name(name)) throw std::runtime_error("not a model name: " + name);
    if (!_deps.load_post_processor) throw RuntimeUnavailable("no language-model runtime in this build");
    // The previous post-processor keeps serving while this one loads.
    std::shared_ptr<PostProcessor> loaded = _deps.load_post_processor(path.string(), gpu_layers);
    if (!loaded) throw std::runtime_error("the runtime returned no model");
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
    // RuntimeUnavailable is itself a std::runtime_error, so its handler has to stand before the
    // one for std::exception; in the other order this status would not be shown.
    drop();
    log_api().warning("LLM runtime (llama.cpp) is not installed: %s", e.what());
    _update_settings_status(kRuntimeMissingStatus, "yellow");
  } catch (const std::exception& e) {
    drop();
    log_api().error("LLM load failed: %s", e.what());
    _update_settings_status(std::string("LLM load failed \xE2\x80\x94 ") + e.what(), "yellow");
  }
}

}  // namespace vesk
