#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesk {

struct LlmModelEntry {
  std::string name;      // model name, the stem of its two files
  std::string repo;      // Hub repository id
  std::string filename;  // the model file inside the repository
  int size_mb;           // approximate size, for display
  bool recommended;
};

// The language models on offer, in display order.
const std::vector<LlmModelEntry>& llm_models();
const LlmModelEntry* find_llm_model(const std::string& name);

// LLM_MODELS_DIR / "<name>.gguf" and LLM_MODELS_DIR / "<name>.complete".
std::filesystem::path llm_model_file(const std::string& name);
std::filesystem::path llm_marker_file(const std::string& name);
// A model name becomes a file name in LLM_MODELS_DIR; anything that could reach another
// folder is not a model name.
bool is_plain_name(const std::string& name);
// Whether a language model's download finished (its marker file is there).
bool is_llm_model_installed(const std::string& name);

}  // namespace vesk
