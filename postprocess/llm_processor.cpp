#include "postprocess/llm_processor.h"

#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/compute.h"
#include "core/text.h"
#include "postprocess/llama_runtime.h"

namespace vesk {

namespace {

// The runtime calls this during a decode with the pointer given at registration; returning true
// makes it stop.
bool abort_when_set(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

LLMProcessor::LLMProcessor(const std::string& path, int gpu_layers, LLMOptions options)
    : api_(llama_runtime()), options_(options) {
  const LlamaApi& a = *api_;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw std::runtime_error("model file not found: " + path);
  }
  llama_model_params mp = a.llama_model_default_params();
  mp.n_gpu_layers = gpu_layers;
  // The one GPU chosen, not every one the runtime finds; a list that ends at once is the CPU.
  ggml_backend_dev_t devices[2] = {nullptr, nullptr};
  if (!options_.device.empty()) {
    devices[0] = ggml_backend_dev_by_name(options_.device.c_str());
    if (!devices[0]) throw std::runtime_error("no device " + options_.device);
  }
  // With no device named and layers to offload, the list is left unset and the runtime picks the
  // devices itself. The array is local, so it must stay in scope until the load call below.
  if (!options_.device.empty() || gpu_layers == 0) mp.devices = devices;
  model_ = a.llama_model_load_from_file(path.c_str(), mp);
  if (!model_) throw std::runtime_error("cannot load the model file " + path + " (not a usable GGUF model)");

  const char* tmpl = a.llama_model_chat_template(model_, nullptr);
  // A model without a template of its own gets the common ChatML layout.
  template_ = tmpl ? tmpl : "chatml";

  llama_context_params cp = a.llama_context_default_params();
  cp.n_ctx = static_cast<uint32_t>(options_.n_ctx);
  // process() hands over the whole prompt in one decode call, so a batch must be able to hold as
  // many tokens as the context.
  cp.n_batch = static_cast<uint32_t>(options_.n_ctx);
  const int threads = options_.n_threads > 0
                          ? options_.n_threads
                          : physical_cores();
  cp.n_threads = threads;
  cp.n_threads_batch = threads;
  cp.no_perf = true;
  ctx_ = a.llama_init_from_model(model_, cp);
  if (!ctx_) {
    // A constructor that throws gets no destructor call, so each failure from here on frees by
    // hand what exists so far.
    a.llama_model_free(model_);
    throw std::runtime_error("cannot create a context for the model " + path);
  }
  sampler_ = a.llama_sampler_chain_init(a.llama_sampler_chain_default_params());
  // The chain takes ownership of the greedy sampler; freeing the chain frees both.
  a.llama_sampler_chain_add(sampler_, a.llama_sampler_init_greedy());

  // A template the runtime cannot render fails the load, not every later request.
  try {
    (void)format_prompt("", "");
  } catch (...) {
    a.llama_sampler_free(sampler_);
    a.llama_free(ctx_);
    a.llama_model_free(model_);
    throw;
  }
}

LLMProcessor::~LLMProcessor() {
  // The context refers to the model, so it is freed first.
  const LlamaApi& a = *api_;
  a.llama_sampler_free(sampler_);
  a.llama_free(ctx_);
  a.llama_model_free(model_);
}

std::string LLMProcessor::format_prompt(const std::string& transcription,
                                        const std::string& instruction) const {
  const llama_chat_message chat[2] = {{"system", instruction.c_str()},
                                      {"user", transcription.c_str()}};
  // A first guess at the size: 100 bytes of instruction and 300 of transcription give 2 * 400 +
  // 512 = 1312. If the template needs more, the call returns the full length, say 1500, and the
  // second call renders into a buffer of that size.
  std::vector<char> buf(2 * (instruction.size() + transcription.size()) + 512);
  int n = api_->llama_chat_apply_template(template_.c_str(), chat, 2, true, buf.data(),
                                          static_cast<int32_t>(buf.size()));
  if (n > static_cast<int>(buf.size())) {
    buf.resize(static_cast<size_t>(n));
    n = api_->llama_chat_apply_template(template_.c_str(), chat, 2, true, buf.data(),
                                        static_cast<int32_t>(buf.size()));
  }
  if (n < 0) throw std::runtime_error("the model's chat template is not supported by llama.cpp");
  // The rendered text need not end in a zero, so its length comes from n.
  return std::string(buf.data(), static_cast<size_t>(n));
}

LLMProcessor::Stats LLMProcessor::last_stats() const {
  // Waits for a running request, since process() holds the same lock until it returns.
  std::lock_guard l(mu_);
  return stats_;
}

std::string LLMProcessor::process(const std::string& transcription, const std::string& instruction,
                                  const std::atomic<bool>* cancel) {
  std::lock_guard l(mu_);
  const auto turn = take_compute_turn();
  const LlamaApi& a = *api_;
  stats_ = {};
  const auto cancelled = [cancel] { return cancel && cancel->load(); };
  if (cancelled()) throw RewriteCancelled();
  // A long request is read in one call, which the cancel stops between its steps too.
  a.llama_set_abort_callback(ctx_, cancel ? abort_when_set : nullptr, const_cast<std::atomic<bool>*>(cancel));
  struct Unset {
    const LlamaApi& a;
    llama_context* ctx;
    ~Unset() { a.llama_set_abort_callback(ctx, nullptr, nullptr); }
  } unset{a, ctx_};
  const std::string prompt = format_prompt(transcription, instruction);
  const llama_vocab* vocab = a.llama_model_get_vocab(model_);
  const int n_ctx = static_cast<int>(a.llama_n_ctx(ctx_));

  // The rendered template already holds its special tokens as text; they are parsed.
  int n = -a.llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), nullptr, 0,
                            true, true);
  std::vector<llama_token> tokens(static_cast<size_t>(std::max(n, 0)));
  if (n <= 0 || a.llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()),
                                 tokens.data(), n, true, true) != n) {
    throw std::runtime_error("cannot tokenize the request");
  }
  if (n >= n_ctx) {
    // The instruction counts as much as the transcription: name both.
    throw std::runtime_error("instruction and transcription too long for the language model (" +
                             std::to_string(n) + " tokens, the context holds " +
                             std::to_string(n_ctx) + ")");
  }

  a.llama_memory_clear(a.llama_get_memory(ctx_), true);
  a.llama_sampler_reset(sampler_);
  // On the cores that other programs leave free: on busy cores a thread more only makes the
  // others wait at every step (a 512-token answer took over three minutes on a busy machine).
  if (options_.n_threads <= 0) {
    const int threads = free_physical_cores();
    a.llama_set_n_threads(ctx_, threads, threads);
  }
  auto t0 = std::chrono::steady_clock::now();
  if (a.llama_decode(ctx_, a.llama_batch_get_one(tokens.data(), n)) != 0) {
    if (cancelled()) throw RewriteCancelled();
    throw std::runtime_error("the language model failed to read the request");
  }
  stats_.prompt_tokens = n;
  stats_.prompt_seconds = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  std::string answer;
  int used = n;
  char piece[256];
  for (int i = 0; i < options_.max_new_tokens; ++i) {
    if (cancelled()) throw RewriteCancelled();
    llama_token tok = a.llama_sampler_sample(sampler_, ctx_, -1);
    if (a.llama_vocab_is_eog(vocab, tok)) break;
    const int len = a.llama_token_to_piece(vocab, tok, piece, sizeof piece, 0, false);
    if (len < 0) throw std::runtime_error("cannot render a token of the answer");
    answer.append(piece, static_cast<size_t>(len));
    ++stats_.new_tokens;
    if (i + 1 == options_.max_new_tokens) {
      // The limit, with no end of answer: a cut answer is refused unless asked for.
      if (options_.refuse_cut_answers) {
        throw AnswerCutShort("the answer reached its limit of " + std::to_string(options_.max_new_tokens) +
                             " tokens");
      }
      break;
    }
    if (used >= n_ctx) {
      // The answer would run past the context; a cut answer must not replace the text.
      throw std::runtime_error("transcription too long for the language model (the answer "
                               "does not fit in the context of " + std::to_string(n_ctx) +
                               " tokens)");
    }
    if (a.llama_decode(ctx_, a.llama_batch_get_one(&tok, 1)) != 0) {
      if (cancelled()) throw RewriteCancelled();
      throw std::runtime_error("the language model failed while writing its answer");
    }
    ++used;
  }
  stats_.generation_seconds = seconds_since(t0);
  return trim_space(answer);
}

std::shared_ptr<PostProcessor> load_llm_processor(const std::string& path, int gpu_layers, const std::string& device) {
  // Options other than the device keep their defaults. An exception from the constructor passes to
  // the caller, so a returned pointer is never null.
  LLMOptions options;
  options.device = device;
  return std::make_shared<LLMProcessor>(path, gpu_layers, options);
}

}  // namespace vesk
