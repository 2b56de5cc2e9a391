#include "dictation/whisper_speech.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/compute.h"
#include "core/compute_devices.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "dictation/whisper_loader.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Set while whisper.cpp is being stopped on purpose (a pass past its token budget, or one
// whose result is no longer wanted): its "failed to encode" or "failed to decode" is then no
// error of the program's. A cancel can land while the encoder runs, so both are expected. Global, not per thread: whisper.cpp
// samples several decoders on threads of its own.
std::atomic<bool> g_stopping_on_purpose{false};

// whisper.cpp and ggml write a line in pieces (GGML_LOG_LEVEL_CONT continues the last one).
// Their info lines (the model and its buffers, on every pass) are DEBUG in the program's log:
// kept out of it unless VESK_LOG_LEVEL=debug asks for them.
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
      case GGML_LOG_LEVEL_INFO: log_message(LogLevel::Debug, "whisper", one); break;
      case GGML_LOG_LEVEL_WARN: log_message(LogLevel::Warning, "whisper", one); break;
      case GGML_LOG_LEVEL_ERROR:
        // A stop on purpose is explained by the recognition's own line.
        if (!(g_stopping_on_purpose && (one.find("failed to decode") != std::string::npos ||
                                        one.find("failed to encode") != std::string::npos))) {
          log_message(LogLevel::Error, "whisper", one);
        }
        break;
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
    load_compute_backends();
  });
}

// Flash attention off. With it on, ggml's CPU kernels add up attention in an order that
// depends on the number of threads, and the real-speech set and the speech mixes gave other
// words at 1, 2, 3, 6 and 8 threads than at 4 (up to 3 recordings of 7); with it off they
// gave the same tokens at every count from 1 to 15. The count can then follow the cores that
// other programs leave free (a busy machine gives the same words, only later), at the price
// of slower encoding on a quiet one (bench_speech prints both settings).
constexpr bool kFlashAttentionDefault = false;

WhisperLoadOptions::WhisperLoadOptions() : flash_attn(kFlashAttentionDefault) {}

int trimmed_audio_ctx(size_t samples, int full) {
  // 16000 samples a second, 50 encoder frames a second (320 samples each).
  const int64_t frames = static_cast<int64_t>((samples + 319) / 320);
  // A whole number of 256-frame blocks: with flash attention whisper.cpp attends over the
  // window rounded up to such a block, unmasked, and the rows past a shorter window hold
  // whatever an earlier, longer recognition left there. The same samples then gave other
  // words depending on what had been recognised before them.
  constexpr int64_t kBlock = 256;
  // Half a second of silence after the samples is enough for the decoder to end there (a part
  // cut in a pause already keeps half a second of its own). A whole second pushed a part of
  // 14.5 s into a fourth block, a third more encoding at the moment the user waits for it,
  // and gave the same words on every recording of the benchmarks and tests.
  constexpr int64_t kTail = 25;
  const int64_t window = (std::max<int64_t>(512, frames + kTail) + kBlock - 1) / kBlock * kBlock;
  return window < full ? static_cast<int>(window) : 0;
}

int trimmed_token_budget(size_t samples) {
  // Fast speech is about 5 tokens a second; twice that, plus room for a short utterance, and
  // the same again for retries.
  const double seconds = static_cast<double>(samples) / 16000.0;
  return 2 * (16 + static_cast<int>(std::ceil(10.0 * seconds)));
}

std::string without_non_speech(const std::string& text) {
  // The recogniser's own text never holds a bracket or an asterisk that was spoken: spoken
  // punctuation becomes characters later, from the user's spoken commands.
  std::string out;
  out.reserve(text.size());
  bool dropped = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const char close = c == '[' ? ']' : c == '(' ? ')' : c == '*' ? '*' : '\0';
    if (close) {
      const size_t end = text.find(close, i + 1);
      if (end != std::string::npos) {
        i = end + 1;
        out.push_back(' ');
        dropped = true;
        continue;
      }
    }
    // Music signs (U+2669 to U+266F) stand for music, never for words.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x99 &&
        static_cast<unsigned char>(text[i + 2]) >= 0xA9 && static_cast<unsigned char>(text[i + 2]) <= 0xAF) {
      i += 3;
      out.push_back(' ');
      dropped = true;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  const bool has_words = std::any_of(out.begin(), out.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80;
  });
  if (!has_words) return {};
  if (!dropped) return text;
  // One space between words, none before the marks that follow a word.
  std::string tidy;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    if ((c == '.' || c == ',' || c == '?' || c == '!' || c == ';' || c == ':') && !tidy.empty() && tidy.back() == ' ' &&
        tidy.size() >= 2) {
      tidy.pop_back();
      // The mark stood after a marker: a sentence end stays with the word before, a comma
      // already there is not doubled.
      if (tidy.back() == c) continue;
    }
    tidy.push_back(c);
  }
  tidy = trim_space(tidy);
  // Whisper's segment texts begin with the space before their first word.
  return (!text.empty() && text[0] == ' ' ? " " : "") + tidy;
}

bool has_repetition_loop(const std::vector<int>& t) {
  const size_t n = t.size();
  for (size_t len = 1; len <= 16; ++len) {
    const size_t need = len == 1 ? 5 : 4;
    if (len * need > n) break;
    for (size_t start = 0; start + len * need <= n; ++start) {
      size_t reps = 1;
      while (start + (reps + 1) * len <= n &&
             std::equal(t.begin() + static_cast<long>(start), t.begin() + static_cast<long>(start + len),
                        t.begin() + static_cast<long>(start + reps * len))) {
        ++reps;
      }
      if (reps >= need) return true;
    }
  }
  return false;
}

WhisperSpeechModel::WhisperSpeechModel(whisper_context* ctx, fs::path vad_model)
    : ctx_(ctx), vad_model_(std::move(vad_model)) {}

WhisperSpeechModel::~WhisperSpeechModel() {
  if (ctx_) whisper_free(ctx_);
}

bool WhisperSpeechModel::multilingual() const { return ctx_ && whisper_is_multilingual(ctx_) != 0; }

std::vector<int> WhisperSpeechModel::last_tokens() const {
  std::lock_guard lock(mu_);
  return last_tokens_;
}

WhisperRunStats WhisperSpeechModel::last_stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// One whisper_full call and what came out of it.
struct WhisperSpeechModel::Pass {
  bool ok = false;
  bool over_budget = false;
  std::vector<Segment> segments;
  std::vector<int> text_tokens;  // below end-of-text
  bool ends_with_eot = false;
  int last_segment_tokens = 0;
  int vad_frames = -1;  // encoder frames of the speech the voice-activity filter kept; -1: unknown
};

namespace {

// Counts sampled tokens and stops whisper.cpp when a budget is spent.
// Counted from whisper.cpp's sampling callbacks, which several decoder threads may call at once.
struct Budget {
  int limit = 0;  // 0: none
  const std::atomic<bool>* cancel = nullptr;  // the caller's flag; set: stop now
  std::atomic<int> steps{0};
  std::atomic<int> prompts{0};
  std::atomic<bool> spent{false};
};

void count_step(whisper_context*, whisper_state*, const whisper_token_data*, int n_tokens, float*, void* data) {
  auto* b = static_cast<Budget*>(data);
  const int steps = ++b->steps;
  if (n_tokens == 0) ++b->prompts;
  if (b->limit > 0 && steps > b->limit) {
    b->spent = true;
    g_stopping_on_purpose = true;
  }
}

bool budget_spent(void* data) {
  const auto* b = static_cast<Budget*>(data);
  if (b->cancel && b->cancel->load()) {
    g_stopping_on_purpose = true;
    return true;
  }
  return b->spent;
}

// The prompt: the custom vocabulary, then the end of the text before these samples.
std::string prompt_text(const RecognizeOptions& o) {
  std::string prompt = o.initial_prompt.value_or("");
  if (o.previous_text && !o.previous_text->empty()) {
    std::string prev = *o.previous_text;
    constexpr size_t kKeep = 600;  // characters; whisper.cpp keeps at most 224 prompt tokens anyway
    if (prev.size() > kKeep) {
      size_t cut = prev.find(' ', prev.size() - kKeep);
      prev = prev.substr(cut == std::string::npos ? prev.size() - kKeep : cut + 1);
    }
    if (!prompt.empty()) prompt += ' ';
    prompt += prev;
  }
  return prompt;
}

}  // namespace

WhisperSpeechModel::Pass WhisperSpeechModel::run(const std::vector<float>& samples, const RecognizeOptions& options,
                                                 int audio_ctx, int token_budget) {
  whisper_full_params p = whisper_full_default_params(options.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH
                                                                             : WHISPER_SAMPLING_GREEDY);
  if (options.beam_size > 1) p.beam_search.beam_size = options.beam_size;
  p.n_threads = threads_;
  // Greedy decoding only, unless a caller asks otherwise: whisper.cpp's fallback samples at
  // rising temperatures from a generator whose state carries over between recognitions, so the
  // same audio could give other words in a dictation than in a file, and with small models the
  // sampled words were often made up. A pass that loops is caught and recomputed instead.
  p.temperature_inc = settings_.temperature_inc >= 0.0f ? settings_.temperature_inc : 0.0f;
  p.max_tokens = settings_.max_tokens;
  // Whisper's tokens for sounds that are not speech ("[", "(", music signs, ...) are never
  // sampled, as in OpenAI's own decoder: a pause or a fan never becomes "[BLANK_AUDIO]" or
  // "(wind blowing)". The text is still cleaned of them (without_non_speech) in case a model
  // spells one another way.
  p.suppress_nst = settings_.suppress_non_speech;
  // A trimmed window holds the whole recording: one segment, whose end-of-text shows that
  // the decoder finished.
  p.no_timestamps = settings_.no_timestamps || (audio_ctx > 0 && !options.timestamps);
  p.audio_ctx = audio_ctx;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.print_special = false;
  const std::string language = options.language.value_or("auto");
  p.language = language.c_str();
  p.detect_language = false;
  const std::string prompt = prompt_text(options);
  p.initial_prompt = prompt.empty() ? nullptr : prompt.c_str();
  Budget budget;
  budget.limit = token_budget;
  budget.cancel = options.cancel;
  p.logits_filter_callback = count_step;
  p.logits_filter_callback_user_data = &budget;
  p.abort_callback = budget_spent;
  p.abort_callback_user_data = &budget;
  const std::string vad_path = vad_model_.string();
  std::error_code ec;
  const bool vad = options.vad && !vad_model_.empty() && fs::is_regular_file(vad_model_, ec);
  if (vad) {
    p.vad = true;
    p.vad_model_path = vad_path.c_str();
    p.vad_params = whisper_vad_default_params();
  } else if (options.vad && !g_vad_warned.exchange(true)) {
    log_message(LogLevel::Warning, "vesk.api",
                "Voice-activity model " + vad_path + " is missing or not a regular file; recognising without voice-activity filtering");
  }
  whisper_reset_timings(ctx_);
  const int rc = whisper_full(ctx_, p, samples.data(), static_cast<int>(samples.size()));
  g_stopping_on_purpose = false;
  // A pass that ran to its end is kept even when the flag came too late to stop it.
  if (rc != 0 && options.cancel && options.cancel->load()) throw RecognitionCancelled();
  stats_.decode_steps += budget.steps;
  stats_.prompt_passes += budget.prompts;
  Pass out;
  out.over_budget = budget.spent;
  out.ok = rc == 0 && !budget.spent;
  if (!out.ok) return out;
  // whisper.cpp hands over a new record each time.
  if (const std::unique_ptr<whisper_timings> t{whisper_get_timings(ctx_)}) {
    stats_.encode_ms = t->encode_ms;
    stats_.decode_ms = t->decode_ms;
    stats_.prompt_ms = t->prompt_ms;
  }
  const int n = whisper_full_n_segments(ctx_);
  const whisper_token eot = whisper_token_eot(ctx_);
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text(ctx_, i);
    Segment seg{without_non_speech(text ? text : "")};
    seg.no_speech = whisper_full_get_segment_no_speech_prob(ctx_, i);
    if (!p.no_timestamps) {
      // whisper.cpp counts in hundredths of a second.
      seg.t0 = static_cast<double>(whisper_full_get_segment_t0(ctx_, i)) / 100.0;
      seg.t1 = static_cast<double>(whisper_full_get_segment_t1(ctx_, i)) / 100.0;
    }
    out.segments.push_back(std::move(seg));
    const int nt = whisper_full_n_tokens(ctx_, i);
    out.last_segment_tokens = nt;
    for (int t = 0; t < nt; ++t) {
      const whisper_token id = whisper_full_get_token_id(ctx_, i, t);
      if (id < eot) out.text_tokens.push_back(id);
      if (i == n - 1 && t == nt - 1) out.ends_with_eot = id == eot;
    }
  }
  if (vad && n > 0) {
    // The filter joins the speech it keeps, with a little overlap and silence between pieces.
    const int pieces = whisper_full_n_vad_segments(ctx_);
    int64_t cs = 0;
    for (int i = 0; i < pieces; ++i) {
      cs += whisper_full_get_vad_segment_t1(ctx_, i) - whisper_full_get_vad_segment_t0(ctx_, i);
    }
    cs += 20 * std::max(0, pieces - 1);
    out.vad_frames = static_cast<int>((cs + 1) / 2);
  }
  return out;
}

size_t quiet_split_point(const std::vector<float>& samples) {
  // 20 ms steps over the middle third; the one with the least energy.
  constexpr size_t kStep = 320;
  const size_t n = samples.size();
  size_t best = n / 2;
  double least = -1;
  for (size_t at = n / 3 / kStep * kStep; at + kStep <= 2 * n / 3; at += kStep) {
    double e = 0;
    for (size_t k = at; k < at + kStep; ++k) e += static_cast<double>(samples[k]) * samples[k];
    if (least < 0 || e < least) {
      least = e;
      best = at + kStep / 2;
    }
  }
  return best;
}

std::string WhisperSpeechModel::recognise_trimmed(const std::vector<float>& samples, const RecognizeOptions& options,
                                                  double offset, std::vector<Segment>& out, bool piece) {
  const int window = trimmed_audio_ctx(samples.size(), whisper_model_n_audio_ctx(ctx_));
  Pass pass = run(samples, options, window, trimmed_token_budget(samples.size()));
  ++stats_.passes;
  stats_.audio_ctx = std::max(stats_.audio_ctx, window);
  std::string why;
  if (pass.over_budget) why = "it ran past its token budget";
  else if (!pass.ok) throw std::runtime_error("speech recognition failed");
  else if (pass.segments.empty()) return {};  // nothing heard: no text
  else if (!options.timestamps && !pass.ends_with_eot && !(settings_.max_tokens > 0 && pass.last_segment_tokens >= settings_.max_tokens)) {
    why = "it has no end of text";  // unless the caller's token limit ended it
  }
  else if (has_repetition_loop(pass.text_tokens)) why = "it repeats itself";
  else if (pass.vad_frames > window) why = "the speech is longer than the window";
  if (why.empty()) {
    for (auto& seg : pass.segments) {
      if (seg.t0 >= 0) seg.t0 += offset;
      if (seg.t1 >= 0) seg.t1 += offset;
      out.push_back(std::move(seg));
    }
    last_tokens_.insert(last_tokens_.end(), pass.text_tokens.begin(), pass.text_tokens.end());
    return {};
  }
  const double seconds = static_cast<double>(samples.size()) / 16000.0;
  if (piece || samples.size() < kSmallestSplit) {
    // Not a warning: a part of a recording whose speech is left without words is recognised
    // again by the part's own check, which warns when that fails too.
    log_message(LogLevel::Info, "vesk.api",
                "Recognition of " + seconds_tenths(seconds) + " s at " + seconds_tenths(offset) + " s rejected (" + why +
                    "); it gives no text");
    return why;
  }
  // Half the samples each, split in the quietest moment of the middle third: each half has a
  // window of its own no larger than this one and half the token budget, and a decoder that
  // lost its way in the whole usually finds it in a half. Once only: the retry costs about as
  // much as the first pass (a part's speech still without words is recognised again by the
  // part's own check).
  const size_t at = quiet_split_point(samples);
  log_message(LogLevel::Info, "vesk.api",
              "Recognition of " + seconds_tenths(seconds) + " s in a window of " + std::to_string(window) +
                  " frames rejected (" + why + "); recognising it again in two pieces");
  const std::vector<float> first(samples.begin(), samples.begin() + static_cast<long>(at));
  const std::vector<float> second(samples.begin() + static_cast<long>(at), samples.end());
  recognise_trimmed(first, options, offset, out, true);
  recognise_trimmed(second, options, offset + static_cast<double>(at) / 16000.0, out, true);
  return why;
}

void WhisperSpeechModel::count_threads() {
  // As many threads as there are free cores, counted once per recognition with the cores'
  // turn held: the words do not depend on the count (see kFlashAttentionDefault), and a
  // thread more than the cores that other programs leave free makes every step wait for it.
  threads_ = settings_.threads > 0 ? settings_.threads : free_physical_cores();
}

std::vector<Segment> WhisperSpeechModel::transcribe(const std::vector<float>& samples, const RecognizeOptions& options) {
  std::lock_guard lock(mu_);
  const auto turn = take_compute_turn();
  count_threads();
  stats_ = {};
  last_tokens_.clear();
  const int full = whisper_model_n_audio_ctx(ctx_);
  if (options.trim_window && trimmed_audio_ctx(samples.size(), full) > 0) {
    std::vector<Segment> segments;
    stats_.rejected = recognise_trimmed(samples, options, 0.0, segments);
    stats_.trimmed = true;
    return segments;
  }
  // The whole window has a budget too: a recogniser that never reaches an end of text (noise,
  // a damaged recording) stops in time proportional to the samples.
  Pass pass = run(samples, options, 0, 2 * trimmed_token_budget(samples.size()));
  stats_.passes = 1;
  stats_.audio_ctx = full;
  if (pass.over_budget) {
    log_message(LogLevel::Warning, "vesk.api",
                "Recognition of " + std::to_string(samples.size() / 16000) +
                    " s ran past its token budget with the full window; it gives no text");
    return {};
  }
  if (!pass.ok) throw std::runtime_error("speech recognition failed");
  last_tokens_ = std::move(pass.text_tokens);
  return std::move(pass.segments);
}

void WhisperSpeechModel::warm_up() {
  // One second of silence through a window of the size short dictations use, decoding a few
  // tokens; then through the voice-activity filter, which loads its model.
  const std::vector<float> quiet(16000, 0.0f);
  RecognizeOptions o;
  o.language = "en";
  o.vad = false;
  const WhisperRunSettings saved = settings_;
  settings_.max_tokens = 4;
  settings_.temperature_inc = 0.0f;
  std::lock_guard lock(mu_);
  const auto turn = take_compute_turn();
  count_threads();
  try {
    run(quiet, o, trimmed_audio_ctx(quiet.size(), whisper_model_n_audio_ctx(ctx_)), 0);
    o.vad = true;
    if (!vad_model_.empty()) run(quiet, o, 0, 0);
  } catch (...) {
    settings_ = saved;
    throw;
  }
  settings_ = saved;
  stats_ = {};
  last_tokens_.clear();
}

namespace {

fs::path default_vad(fs::path vad_model) {
  if (!vad_model.empty()) return vad_model;
  return app_paths().models_dir / VAD_MODEL_FILE;
}

}  // namespace

std::shared_ptr<WhisperSpeechModel> load_whisper_model(const fs::path& dir, const std::string& device,
                                                       const std::string& compute_type, fs::path vad_model,
                                                       const WhisperLoadOptions& load) {
  route_whisper_logs();
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = device != "cpu";
  cp.flash_attn = load.flash_attn;
  if (cp.use_gpu) {
    const ComputeDevice gpu = usable_gpu(device);
    cp.gpu_device = gpu.gpu_index;
    // ggml's Vulkan flash attention adds up in 16 bits on any device with 16-bit arithmetic
    // (whisper.cpp does not ask it for 32), and over a long window that costs the words: on
    // Mesa's lavapipe a 25 s recording came back as ">> The", a 16 s one with other words than
    // the CPU's. Without it the words are the CPU's.
    if (gpu.backend == "vulkan") cp.flash_attn = false;
    log_message(LogLevel::Info, "vesk.api",
                "Speech model on " + gpu.id + " (" + gpu.name + ")" + (cp.flash_attn ? "" : ", without flash attention"));
  }
  whisper_context* ctx = init_whisper_from_ct2(dir, weight_type_for(compute_type), cp);
  auto model = std::make_shared<WhisperSpeechModel>(ctx, default_vad(std::move(vad_model)));
  if (load.warm_start) model->warm_up();
  return model;
}

std::shared_ptr<WhisperSpeechModel> load_native_whisper_model(const fs::path& file, fs::path vad_model,
                                                              const WhisperLoadOptions& load) {
  route_whisper_logs();
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = load.flash_attn;
  // whisper.cpp would wait on a FIFO in its place until a writer came.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw std::runtime_error(file.filename().string() + " is not a regular file");
  whisper_context* ctx = whisper_init_from_file_with_params(file.c_str(), cp);
  if (!ctx) throw std::runtime_error("cannot load " + file.string());
  auto model = std::make_shared<WhisperSpeechModel>(ctx, default_vad(std::move(vad_model)));
  if (load.warm_start) model->warm_up();
  return model;
}

ComputeDevice usable_gpu(const std::string& device) {
  route_whisper_logs();
  for (const ComputeDevice& gpu : list_gpu_devices()) {
    // "cuda" is the first CUDA GPU (what a caller that knows only CUDA asks for).
    if (!(gpu.id == device || (device == "cuda" && gpu.backend == "cuda"))) continue;
    // whisper.cpp quietly stays on the CPU when the device does not start; asked for this
    // device, that is a failure.
    ggml_backend_t backend = ggml_backend_dev_init(ggml_backend_dev_by_name(gpu.id.c_str()), nullptr);
    if (!backend) throw std::runtime_error(gpu.name + " could not be started");
    ggml_backend_free(backend);
    return gpu;
  }
  throw std::runtime_error("no device " + device);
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
