#pragma once

// The post-processor on llama.cpp: one GGUF model, one context of 1024 tokens, one chat
// request (system = instruction, user = transcription) per call, greedy decoding.

#include <memory>
#include <mutex>
#include <string>

#include "postprocess/llm.h"

struct llama_model;
struct llama_context;
struct llama_sampler;

namespace vesk {

struct LlamaApi;

struct LLMOptions {
  int n_ctx = 1024;           // shared by the request and the answer
  int max_new_tokens = 512;   // per answer
  bool refuse_cut_answers = true;  // an answer at the limit throws AnswerCutShort
  int n_threads = 0;          // 0: one per hardware thread
  std::string device;         // the GPU's id in ggml ("Vulkan0") for gpu_layers; "": llama.cpp's choice
};

class LLMProcessor : public PostProcessor {
 public:
  // Loads `path`; gpu_layers -1 puts every layer on the GPU (options.device), 0 none. Throws
  // RuntimeUnavailable without the runtime, std::runtime_error for any other failure.
  LLMProcessor(const std::string& path, int gpu_layers, LLMOptions options = {});
  ~LLMProcessor() override;
  LLMProcessor(const LLMProcessor&) = delete;
  LLMProcessor& operator=(const LLMProcessor&) = delete;

  std::string process(const std::string& transcription, const std::string& instruction,
                      const std::atomic<bool>* cancel = nullptr) override;

  // The request as the model sees it: both messages rendered through the model's own chat
  // template, ending with the opening of the assistant's turn.
  std::string format_prompt(const std::string& transcription, const std::string& instruction) const;

  // Figures of the latest request (for benchmarks).
  struct Stats {
    int prompt_tokens = 0;
    int new_tokens = 0;
    double prompt_seconds = 0;
    double generation_seconds = 0;  // from the first sampled token to the last decode
  };
  Stats last_stats() const;

 private:
  std::shared_ptr<const LlamaApi> api_;
  LLMOptions options_;
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
  llama_sampler* sampler_ = nullptr;
  std::string template_;  // the model's chat template (or the runtime's name of one)
  mutable std::mutex mu_;  // one request at a time
  Stats stats_;
};

// The loader that the host object uses; `device` as LLMOptions::device.
std::shared_ptr<PostProcessor> load_llm_processor(const std::string& path, int gpu_layers,
                                                  const std::string& device = {});

}  // namespace vesk
