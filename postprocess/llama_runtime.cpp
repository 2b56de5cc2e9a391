#include "postprocess/llama_runtime.h"

#include <dlfcn.h>

#include <ggml-backend.h>

#include <map>
#include <mutex>

#include "postprocess/llm.h"

namespace vesk {

namespace {

std::mutex g_mu;
std::string g_library = kLlamaLibrary;
std::map<std::string, std::shared_ptr<const LlamaApi>> g_opened;

void silent_log(ggml_log_level, const char*, void*) {}

template <typename F>
void bind(void* handle, const char* name, F& slot) {
  void* sym = dlsym(handle, name);
  if (!sym) throw RuntimeUnavailable(std::string("the llama.cpp runtime lacks ") + name);
  slot = reinterpret_cast<F>(sym);
}

std::shared_ptr<const LlamaApi> open_runtime(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw RuntimeUnavailable("cannot open " + library + (why ? std::string(": ") + why : ""));
  }
  auto api = std::make_shared<LlamaApi>();
#define VESK_BIND(name) bind(handle, #name, api->name);
  VESK_BIND(llama_backend_init)
  VESK_BIND(llama_log_set)
  VESK_BIND(llama_model_default_params)
  VESK_BIND(llama_context_default_params)
  VESK_BIND(llama_sampler_chain_default_params)
  VESK_BIND(llama_model_load_from_file)
  VESK_BIND(llama_model_free)
  VESK_BIND(llama_init_from_model)
  VESK_BIND(llama_free)
  VESK_BIND(llama_model_get_vocab)
  VESK_BIND(llama_model_chat_template)
  VESK_BIND(llama_chat_apply_template)
  VESK_BIND(llama_tokenize)
  VESK_BIND(llama_token_to_piece)
  VESK_BIND(llama_vocab_is_eog)
  VESK_BIND(llama_n_ctx)
  VESK_BIND(llama_get_memory)
  VESK_BIND(llama_memory_clear)
  VESK_BIND(llama_batch_get_one)
  VESK_BIND(llama_decode)
  VESK_BIND(llama_set_n_threads)
  VESK_BIND(llama_set_abort_callback)
  VESK_BIND(llama_sampler_chain_init)
  VESK_BIND(llama_sampler_chain_add)
  VESK_BIND(llama_sampler_init_greedy)
  VESK_BIND(llama_sampler_sample)
  VESK_BIND(llama_sampler_reset)
  VESK_BIND(llama_sampler_free)
#undef VESK_BIND
  // The backends live in ggml (a dependency of libllama, reachable through its handle).
  // They are loaded once per process; the speech engine may have loaded them already.
  decltype(&ggml_backend_dev_count) dev_count = nullptr;
  decltype(&ggml_backend_load_all) load_all = nullptr;
  bind(handle, "ggml_backend_dev_count", dev_count);
  bind(handle, "ggml_backend_load_all", load_all);
  // The runtime prints nothing of its own.
  api->llama_log_set(silent_log, nullptr);
  if (dev_count() == 0) load_all();
  api->llama_backend_init();
  // The handle is never closed: models and contexts refer to its code until the process ends.
  return api;
}

}  // namespace

void set_llama_library(std::string name) {
  std::lock_guard l(g_mu);
  g_library = std::move(name);
}

std::shared_ptr<const LlamaApi> llama_runtime() {
  std::lock_guard l(g_mu);
  auto it = g_opened.find(g_library);
  if (it != g_opened.end()) return it->second;
  auto api = open_runtime(g_library);
  g_opened.emplace(g_library, api);
  return api;
}

}  // namespace vesk
