/*
 * Holds the fixed table of models on offer and derives the paths of a model's two files from its
 * name. A model counts as installed by its marker file alone, once the name has passed the check.
 */
#include "postprocess/llm_catalogue.h"

#include "core/paths.h"

namespace vesk {

const std::vector<LlmModelEntry>& llm_models() {
  // Built on the first call and kept until the program ends, so the pointers find_llm_model()
  // returns stay valid.
  static const std::vector<LlmModelEntry> models = {
      {"qwen2.5-1.5b", "Qwen/Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf",
       1060, false},
      {"llama-3.1-8b", "bartowski/Meta-Llama-3.1-8B-Instruct-GGUF",
       "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 4920, true},
  };
  return models;
}

const LlmModelEntry* find_llm_model(const std::string& name) {
  for (const auto& m : llm_models()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::filesystem::path llm_model_file(const std::string& name) {
  return app_paths().llm_models_dir / (name + ".gguf");
}

std::filesystem::path llm_marker_file(const std::string& name) {
  return app_paths().llm_models_dir / (name + ".complete");
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool is_llm_model_installed(const std::string& name) {
  if (!is_plain_name(name)) return false;
  std::error_code ec;
  return std::filesystem::exists(llm_marker_file(name), ec);
}

}  // namespace vesk
