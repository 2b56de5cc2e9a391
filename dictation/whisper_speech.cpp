#include "dictation/whisper_speech.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/logging.h"
#include "core/paths.h"
#include "dictation/whisper_loader.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// whisper.cpp and ggml write a line in pieces (GGML_LOG_LEVEL_CONT continues the last one).
void on_engine_log(ggml_log_level level, const char* text, void*) {
  thread_local std::string line;
  thread_local ggml_log_level line_level = GGML_LOG_LEVEL_INFO;
  if (level != GGML_LOG_LEVEL_CONT) line_level = level;
  if (text) line += text;
  size_t nl;
  while ((nl = line.find('\n')) != std::string::npos) {
    std::string one = line.substr(0, nl);
    line.erase(0, nl + 1);
    if (one.empty()) continue;
    switch (line_level) {
      case GGML_LOG_LEVEL_INFO: log_message(LogLevel::Info, "whisper", one); break;
      case GGML_LOG_LEVEL_WARN: log_message(LogLevel::Warning, "whisper", one); break;
      case GGML_LOG_LEVEL_ERROR: log_message(LogLevel::Error, "whisper", one); break;
      default: break;  // debug and none are dropped
    }
  }
}

std::atomic<bool> g_vad_warned{false};

}  // namespace

void route_whisper_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(on_engine_log, nullptr);
    ggml_log_set(on_engine_log, nullptr);
    // ggml's compute backends are separate modules here; whisper.cpp needs them registered.
    ggml_backend_load_all();
  });
}

WhisperSpeechModel::WhisperSpeechModel(whisper_context* ctx, fs::path vad_model)
    : ctx_(ctx), vad_model_(std::move(vad_model)) {}

WhisperSpeechModel::~WhisperSpeechModel() {
  if (ctx_) whisper_free(ctx_);
}

std::vector<int> WhisperSpeechModel::last_tokens() const {
  std::lock_guard lock(mu_);
  return last_tokens_;
}

std::vector<Segment> WhisperSpeechModel::transcribe(const std::vector<float>& samples, const RecognizeOptions& options) {
  std::lock_guard lock(mu_);
  whisper_full_params p = whisper_full_default_params(options.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH
                                                                             : WHISPER_SAMPLING_GREEDY);
  if (options.beam_size > 1) p.beam_search.beam_size = options.beam_size;
  p.n_threads = settings_.threads > 0 ? settings_.threads
                                      : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  if (settings_.temperature_inc >= 0.0f) p.temperature_inc = settings_.temperature_inc;
  p.max_tokens = settings_.max_tokens;
  p.no_timestamps = settings_.no_timestamps;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.print_special = false;
  const std::string language = options.language.value_or("auto");
  p.language = language.c_str();
  p.detect_language = false;
  const std::string prompt = options.initial_prompt.value_or("");
  p.initial_prompt = prompt.empty() ? nullptr : prompt.c_str();
  const std::string vad_path = vad_model_.string();
  std::error_code ec;
  if (options.vad && !vad_model_.empty() && fs::exists(vad_model_, ec)) {
    p.vad = true;
    p.vad_model_path = vad_path.c_str();
    p.vad_params = whisper_vad_default_params();
  } else if (options.vad && !g_vad_warned.exchange(true)) {
    log_message(LogLevel::Warning, "vesk.api",
                "Voice-activity model " + vad_path + " not found; recognising without voice-activity filtering");
  }
  if (whisper_full(ctx_, p, samples.data(), static_cast<int>(samples.size())) != 0) {
    throw std::runtime_error("speech recognition failed");
  }
  std::vector<Segment> out;
  last_tokens_.clear();
  const int n = whisper_full_n_segments(ctx_);
  const whisper_token eot = whisper_token_eot(ctx_);
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text(ctx_, i);
    out.push_back(Segment{text ? text : ""});
    for (int t = 0; t < whisper_full_n_tokens(ctx_, i); ++t) {
      const whisper_token id = whisper_full_get_token_id(ctx_, i, t);
      if (id < eot) last_tokens_.push_back(id);
    }
  }
  return out;
}

namespace {

fs::path default_vad(fs::path vad_model) {
  if (!vad_model.empty()) return vad_model;
  return app_paths().models_dir / VAD_MODEL_FILE;
}

}  // namespace

std::shared_ptr<WhisperSpeechModel> load_whisper_model(const fs::path& dir, const std::string& device,
                                                       const std::string& compute_type, fs::path vad_model) {
  route_whisper_logs();
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = device == "cuda";
  whisper_context* ctx = init_whisper_from_ct2(dir, weight_type_for(compute_type), cp);
  return std::make_shared<WhisperSpeechModel>(ctx, default_vad(std::move(vad_model)));
}

std::shared_ptr<WhisperSpeechModel> load_native_whisper_model(const fs::path& file, fs::path vad_model) {
  route_whisper_logs();
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(file.c_str(), cp);
  if (!ctx) throw std::runtime_error("cannot load " + file.string());
  return std::make_shared<WhisperSpeechModel>(ctx, default_vad(std::move(vad_model)));
}

bool has_cuda_device() {
  route_whisper_logs();
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    const char* name = reg ? ggml_backend_reg_name(reg) : nullptr;
    if (name && std::strcmp(name, "CUDA") == 0 && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_GPU) {
      return true;
    }
  }
  return false;
}

}  // namespace vesk
