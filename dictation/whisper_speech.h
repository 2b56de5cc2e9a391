#pragma once

// The speech model on whisper.cpp: a CTranslate2-format Whisper model loaded through our
// converter, greedy decoding, language or detection, initial prompt, and Silero voice-activity
// filtering through whisper.cpp when its model file is present.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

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
  int threads = 0;                // 0: up to 4, by the machine
  float temperature_inc = -1.0f;  // < 0: whisper.cpp's default
  int max_tokens = 0;             // per segment; 0: no limit
  bool no_timestamps = false;     // one segment per 30 s window
};

class WhisperSpeechModel : public SpeechModel {
 public:
  // Takes ownership of `ctx`. An empty `vad_model` path, or a missing file, means unfiltered.
  WhisperSpeechModel(whisper_context* ctx, std::filesystem::path vad_model);
  ~WhisperSpeechModel() override;

  std::vector<Segment> transcribe(const std::vector<float>& samples, const RecognizeOptions& options) override;

  // The token ids of the last recognition, in order (special tokens left out).
  std::vector<int> last_tokens() const;
  void set_run_settings(const WhisperRunSettings& s) { settings_ = s; }
  whisper_context* context() const { return ctx_; }

 private:
  whisper_context* ctx_;
  std::filesystem::path vad_model_;
  WhisperRunSettings settings_;
  mutable std::mutex mu_;  // one whisper context runs one recognition at a time
  std::vector<int> last_tokens_;
};

// Loads a model folder: device "cpu"/"cuda", compute type "int8"/"float16". The VAD model
// is looked up in `vad_model` (the models folder's file when empty).
std::shared_ptr<WhisperSpeechModel> load_whisper_model(const std::filesystem::path& dir, const std::string& device,
                                                       const std::string& compute_type,
                                                       std::filesystem::path vad_model = {});

// Loads a whisper.cpp model file directly (the native baseline in tests and benchmarks).
std::shared_ptr<WhisperSpeechModel> load_native_whisper_model(const std::filesystem::path& file,
                                                              std::filesystem::path vad_model = {});

// The CUDA probe: a device of a CUDA backend in ggml's backend registry.
bool has_cuda_device();

}  // namespace vesk
