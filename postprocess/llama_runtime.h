#pragma once

// The llama.cpp runtime, opened at run time. The program starts and dictates without it;
// only post-processing needs it, and a missing library is reported as RuntimeUnavailable.

#include <llama.h>

#include <memory>
#include <string>

namespace vesk {

// The entry points of libllama that the post-processor uses.
struct LlamaApi {
#define VESK_LLAMA_FN(name) decltype(&::name) name = nullptr;
  VESK_LLAMA_FN(llama_backend_init)
  VESK_LLAMA_FN(llama_log_set)
  VESK_LLAMA_FN(llama_model_default_params)
  VESK_LLAMA_FN(llama_context_default_params)
  VESK_LLAMA_FN(llama_sampler_chain_default_params)
  VESK_LLAMA_FN(llama_model_load_from_file)
  VESK_LLAMA_FN(llama_model_free)
  VESK_LLAMA_FN(llama_init_from_model)
  VESK_LLAMA_FN(llama_free)
  VESK_LLAMA_FN(llama_model_get_vocab)
  VESK_LLAMA_FN(llama_model_chat_template)
  VESK_LLAMA_FN(llama_chat_apply_template)
  VESK_LLAMA_FN(llama_tokenize)
  VESK_LLAMA_FN(llama_token_to_piece)
  VESK_LLAMA_FN(llama_vocab_is_eog)
  VESK_LLAMA_FN(llama_n_ctx)
  VESK_LLAMA_FN(llama_get_memory)
  VESK_LLAMA_FN(llama_memory_clear)
  VESK_LLAMA_FN(llama_batch_get_one)
  VESK_LLAMA_FN(llama_decode)
  VESK_LLAMA_FN(llama_set_n_threads)
  VESK_LLAMA_FN(llama_set_abort_callback)
  VESK_LLAMA_FN(llama_sampler_chain_init)
  VESK_LLAMA_FN(llama_sampler_chain_add)
  VESK_LLAMA_FN(llama_sampler_init_greedy)
  VESK_LLAMA_FN(llama_sampler_sample)
  VESK_LLAMA_FN(llama_sampler_reset)
  VESK_LLAMA_FN(llama_sampler_free)
#undef VESK_LLAMA_FN
};

// The default library name (the runtime package's shared object).
inline constexpr const char* kLlamaLibrary = "libllama.so.0";

// Chooses the shared object that llama_runtime() opens (tests name a missing one).
void set_llama_library(std::string name);

// The runtime, opened on first use with its backends loaded and its own log output
// silenced. Throws RuntimeUnavailable when the library or one of its entry points is
// missing. A library that opened once stays open for the life of the process.
std::shared_ptr<const LlamaApi> llama_runtime();

}  // namespace vesk
