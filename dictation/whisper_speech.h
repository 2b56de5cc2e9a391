#pragma once

// The speech model on whisper.cpp: a CTranslate2-format Whisper model loaded through our
// converter, greedy decoding, language or detection, initial prompt, and Silero voice-activity
// filtering through whisper.cpp when its model file is present.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/compute_devices.h"
#include "dictation/recognizer.h"

struct whisper_context;

namespace vesk {

// The Silero VAD model's file name inside the models folder.
inline constexpr const char* VAD_MODEL_FILE = "ggml-silero-v6.2.0.bin";

// Routes whisper.cpp's and ggml's log lines at INFO and above into the log (logger
// "whisper") and registers ggml's compute backends. Idempotent.
void route_whisper_logs();

// Decoder settings outside the recognition contract (whisper.cpp's defaults unless set).
struct WhisperRunSettings {
  int threads = 0;                // 0: the machine's physical cores
  float temperature_inc = -1.0f;  // < 0: none (greedy only); whisper.cpp's own default is 0.2
  int max_tokens = 0;             // per segment; 0: no limit
  bool no_timestamps = false;     // one segment per 30 s window
  bool suppress_non_speech = true;  // whisper's non-speech tokens are never sampled
};

// Settings fixed when a model is loaded.
struct WhisperLoadOptions {
  // whisper.cpp's flash attention (it applies to encoding and decoding alike). On by default:
  // see kFlashAttentionDefault. Never on a Vulkan device, whose flash attention loses words.
  bool flash_attn;
  // One short silent pass right after loading, so that the first recognition does not pay
  // for first-use work (buffers, threads, the voice-activity model).
  bool warm_start = true;
  WhisperLoadOptions();
};

// What the last recognition did.
struct WhisperRunStats {
  int audio_ctx = 0;          // encoder frames of the largest window used
  bool trimmed = false;       // the windows were trimmed to the samples
  std::string rejected;       // why a trimmed result was recomputed in pieces; empty when none was
  int passes = 0;             // windows recognised (more than one: pieces after a rejection)
  int decode_steps = 0;       // tokens sampled, over every pass and retry
  int prompt_passes = 0;      // decoder passes that started from a prompt
  // whisper.cpp's own timings of the accepted pass, each an average: per encoding, per
  // decoded token, per prompt.
  double encode_ms = 0;
  double decode_ms = 0;
  double prompt_ms = 0;
};

// The encoder window (in frames of 20 ms) for `samples` 16 kHz samples in a model whose full
// window is `full` frames: the samples' frames plus half a second of silence, at least 512,
// rounded up to whole 256-frame blocks; 0 when that is no shorter than the full window (the
// samples are then recognised with the full window).
int trimmed_audio_ctx(size_t samples, int full);

// The most tokens a trimmed pass may sample for `samples` 16 kHz samples (over its retries).
int trimmed_token_budget(size_t samples);

// `text` without whisper's descriptions of sounds that are not speech: spans in square
// brackets, parentheses or asterisks ("[BLANK_AUDIO]", "(wind blowing)", "*sighs*") and music
// signs, with the spaces around them tidied. Empty when nothing else is left but punctuation.
std::string without_non_speech(const std::string& text);

// Where samples whose recognition was rejected are split in two: the middle of the quietest
// 20 ms of their middle third.
size_t quiet_split_point(const std::vector<float>& samples);
// Samples shorter than this (4 s at 16 kHz) are not split.
inline constexpr size_t kSmallestSplit = 4 * 16000;

// True when the text tokens end up in a loop: a run of 1 to 16 tokens repeated back to back,
// at least 4 times (5 times for a single token).
bool has_repetition_loop(const std::vector<int>& tokens);

class WhisperSpeechModel : public SpeechModel {
 public:
  // Takes ownership of `ctx`. An empty `vad_model` path, or a missing file, means unfiltered.
  WhisperSpeechModel(whisper_context* ctx, std::filesystem::path vad_model);
  ~WhisperSpeechModel() override;

  std::vector<Segment> transcribe(const std::vector<float>& samples, const RecognizeOptions& options) override;
  bool multilingual() const override;

  // The short silent pass of a warm start.
  void warm_up();

  // The token ids of the last recognition, in order (special tokens left out).
  std::vector<int> last_tokens() const;
  WhisperRunStats last_stats() const;
  void set_run_settings(const WhisperRunSettings& s) { settings_ = s; }
  whisper_context* context() const { return ctx_; }

 private:
  struct Pass;
  Pass run(const std::vector<float>& samples, const RecognizeOptions& options, int audio_ctx, int token_budget);
  // Sets threads_ for the recognition about to run.
  void count_threads();
  // Recognises `samples` (which start `offset` seconds into the caller's) in a trimmed window
  // and appends the segments to `out`; a result that looks wrong is recognised again in two
  // halves, each in its own window (unless these samples are such a `piece` already, or too
  // short). Returns why the pass was rejected (empty: it was not).
  std::string recognise_trimmed(const std::vector<float>& samples, const RecognizeOptions& options, double offset,
                                std::vector<Segment>& out, bool piece = false);

  whisper_context* ctx_;
  std::filesystem::path vad_model_;
  WhisperRunSettings settings_;
  int threads_ = 1;  // of the recognition under way
  mutable std::mutex mu_;  // one whisper context runs one recognition at a time
  std::vector<int> last_tokens_;
  WhisperRunStats stats_;
};

// Loads a model folder: device "cpu", a GPU's id ("Vulkan0") or "cuda" (the first CUDA GPU);
// compute type "int8"/"float16"/"float32". A GPU that is not there or does not start throws.
// The VAD model is looked up in `vad_model` (the models folder's file when empty).
std::shared_ptr<WhisperSpeechModel> load_whisper_model(const std::filesystem::path& dir, const std::string& device,
                                                       const std::string& compute_type,
                                                       std::filesystem::path vad_model = {},
                                                       const WhisperLoadOptions& load = {});

// Loads a whisper.cpp model file directly (the native baseline in tests and benchmarks).
std::shared_ptr<WhisperSpeechModel> load_native_whisper_model(const std::filesystem::path& file,
                                                              std::filesystem::path vad_model = {},
                                                              const WhisperLoadOptions& load = {});

// The GPU `device` names (as load_whisper_model takes it), once it has started; throws when
// it is not there or does not start.
ComputeDevice usable_gpu(const std::string& device);

// The CUDA probe: a device of a CUDA backend in ggml's backend registry.
bool has_cuda_device();

}  // namespace vesk
