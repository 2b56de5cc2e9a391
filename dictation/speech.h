#pragma once

// The speech model holder: which speech model is loaded, on which device, the spoken
// language, and recognition of a finished recording with them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/compute_devices.h"
#include "core/config.h"
#include "core/json_text.h"
#include "dictation/audio.h"
#include "dictation/recognizer.h"
#include "dictation/your_words.h"

namespace vesk {

class WavReader;

// Builds a speech model from a model folder; device "cpu" or a GPU's id ("Vulkan0", or
// "cuda" for the first CUDA GPU), compute "int8"/"float16".
using SpeechModelLoader = std::function<std::shared_ptr<SpeechModel>(
    const std::string& dir, const std::string& device, const std::string& compute_type)>;

// The segments' texts, trimmed, joined by single spaces.
std::string joined_segments(const std::vector<Segment>& segments);

class SpeechHolder {
 public:
  // `gpu` says where the next load runs (nothing: the CPU).
  SpeechHolder(Settings& config, SpeechModelLoader loader, std::function<std::optional<ComputeDevice>()> gpu);
  // The first CUDA GPU when `has_cuda`, else the CPU.
  SpeechHolder(Settings& config, SpeechModelLoader loader, bool has_cuda);

  // The installed models in catalogue order, then the folders put in place by hand under
  // other names.
  Json installed_models() const;
  // The model to load: the saved one when installed, else the first installed; null if none.
  Json chosen_model() const { return chosen_model(installed_models()); }
  Json chosen_model(const Json& installed) const;
  Json language() const;
  void set_language(const Json& code);
  // "Ready — <model> on <backend> (<compute>)", the backend in lower case ("cpu", "vulkan");
  // after a GPU failed and the model went to the CPU, why follows.
  std::string ready_status() const;
  // The loaded model's GPU failed and it runs on the CPU instead.
  bool fell_back_to_cpu() const;
  // Where the loaded model runs: {"id", "name"} ("cpu", "CPU" on the CPU); null without one.
  Json device_in_use() const;

  // Loads a model by name (nothing: no-op) and makes it the one recognition uses, with its
  // name saved in the settings. Throws when it cannot be loaded; the loaded model, its texts
  // and the setting then stay as they were. Of two loads that overlap, the one asked for last
  // wins whichever ends first; returns false for a load that lost so.
  bool load(const std::optional<std::string>& model_name);
  std::optional<std::string> loaded_name() const;
  // Drops the loaded model when it has this name; true when it did.
  bool unload(const std::string& model_name);
  bool has_model() const { return _model_obj.load() != nullptr; }
  // A model is loaded and it recognises English alone.
  bool english_only() const;

  // Text of a finished recording: resampled to 16 kHz, recognised with the language and the
  // dictionary prompt; nothing for no blocks, too short audio, no model or no speech. With
  // `release` the recording's blocks are freed as they are read (the recording is used up).
  std::optional<std::string> transcribe(const std::shared_ptr<AudioBuffer>& chunks, int sample_rate,
                                        bool release = false, const std::atomic<bool>* cancel = nullptr);
  // Text of a WAV file, recognised as `transcribe` recognises a recording while the file is
  // read a second at a time: no more of it is in memory than the part being recognised,
  // whatever its length. `progress` is told the share read so far (0 to 1) after each piece.
  std::optional<std::string> transcribe_file(WavReader& wav, const std::function<void(double)>& progress,
                                             const std::atomic<bool>* cancel = nullptr);
  // Text of 16 kHz samples, recognised as `transcribe` does; `previous_text` is what was
  // recognised just before them in the same dictation. Without `filter_silence` the samples go
  // to the model as they are (the caller has found the speech in them already). `cancel` as
  // in RecognizeOptions. Nothing for no model or no speech.
  std::optional<std::string> recognise(const std::vector<float>& samples,
                                       const std::optional<std::string>& previous_text,
                                       bool filter_silence = true,
                                       const std::atomic<bool>* cancel = nullptr);

  // The segments of 16 kHz samples with their times, recognised as `recognise` does without
  // the recogniser's own silence filter (the caller has cut the samples to their speech).
  std::vector<Segment> recognise_segments(const std::vector<float>& samples, const std::atomic<bool>* cancel = nullptr);

  // The recognised `text` with the user's words applied: the spoken commands (when they are
  // on) turned into characters, then the replacements. A replacement's text is kept exactly as
  // written, so it is applied last.
  std::string apply_your_words(const std::string& text) const;
  YourWords& your_words() { return _your_words; }

  RecognizeOptions options_for(const std::optional<std::string>& previous_text, bool filter_silence,
                               const std::atomic<bool>* cancel) const;

  // ---- state ---------------------------------------------------------------------------
  Settings& _config;
  SpeechModelLoader _loader;
  std::function<std::optional<ComputeDevice>()> _gpu;
  YourWords _your_words;  // the dictionary (the recogniser's prompt) and the replacements

  // The loaded model is shared: a recognition keeps the model it started with.
  std::atomic<std::shared_ptr<SpeechModel>> _model_obj;
  mutable std::mutex _model_mu;  // guards the three texts and the ticket below
  std::atomic<std::uint64_t> _load_tickets{0};  // one per load, in the order they were asked
  std::uint64_t _loaded_ticket = 0;             // the ticket of the loaded model
  std::optional<std::string> _model_name;
  std::optional<std::string> _device_name;
  std::optional<std::string> _compute_type;
  std::optional<ComputeDevice> _device_in_use;  // of the loaded model; nothing: the CPU
  std::optional<std::string> _fallback;         // why the chosen GPU was not used

  mutable std::mutex _language_mu;
  Json _language;  // the stored value, used as it is
};

}  // namespace vesk
