/*
 * Keeps the speech model in use together with its device, status texts and language, and runs
 * recognition with it. A load builds the model through the injected loader without holding a lock,
 * then publishes the model and its texts together under `_model_mu`. Recognition takes its own
 * reference to the published model, so a load or unload meanwhile cannot free it mid-run. The
 * language has a separate mutex, so reading it does not wait for a model change. Whole recordings
 * and WAV files go piece by piece through a PartRecognizer, which is given this holder.
 */
#include "dictation/speech.h"

#include <algorithm>
#include <filesystem>

#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "dictation/catalogue.h"
#include "dictation/part_recognition.h"
#include "dictation/preferences.h"
#include "dictation/spoken_commands.h"
#include "dictation/wav_file.h"
#include "dictation/whisper_speech.h"

namespace vesk {

SpeechHolder::SpeechHolder(Settings& config, SpeechModelLoader loader,
                           std::function<std::optional<ComputeDevice>()> gpu)
    : _config(config), _loader(std::move(loader)), _gpu(std::move(gpu)) {
  // English applies only when the key is absent. A stored null is kept as null, which options_for
  // reads as a request to detect the language.
  _language = _config.contains("language") ? _config.get("language") : Json("en");
}

SpeechHolder::SpeechHolder(Settings& config, SpeechModelLoader loader, bool has_cuda)
    : SpeechHolder(config, std::move(loader), [has_cuda]() -> std::optional<ComputeDevice> {
        // The flag is captured by value, so each load of this holder gets the same answer.
        if (!has_cuda) return std::nullopt;
        return ComputeDevice{"cuda", "CUDA", "cuda", 0};
      }) {}

Json SpeechHolder::installed_models() const {
  Json out = Json::array();
  for (const auto& m : speech_models()) {
    if (is_speech_model_installed(m.name)) out.push_back(m.name);
  }
  // These come after the catalogue's models, so chosen_model falls back to one of them only when
  // no catalogue model is installed.
  for (const auto& name : hand_placed_speech_models()) out.push_back(name);
  return out;
}

Json SpeechHolder::chosen_model(const Json& installed) const {
  const Json saved = _config.get("model");
  // With "a" and "c" installed, a saved "c" is returned, while a saved "b", an empty string or a
  // value that is no string gives "a". The setting itself is not changed here.
  if (saved.is_string() && !saved.get_ref<const std::string&>().empty()) {
    for (const auto& n : installed) {
      if (n == saved) return saved;
    }
  }
  return installed.empty() ? Json(nullptr) : installed[0];
}

Json SpeechHolder::language() const {
  std::lock_guard lock(_language_mu);
  return _language;
}

void SpeechHolder::set_language(const Json& code) {
  {
    // The lock ends before the settings are written, so a recognition reading the language does
    // not wait for that.
    std::lock_guard lock(_language_mu);
    _language = code;
  }
  _config.set("language", code);
}

bool SpeechHolder::english_only() const {
  // One reference serves both the null test and the call; reading the atomic twice could find a
  // model and then null.
  const auto model = _model_obj.load();
  return model && !model->multilingual();
}

std::string SpeechHolder::ready_status() const {
  std::lock_guard lock(_model_mu);
  std::string status = "Ready \xE2\x80\x94 " + _model_name.value_or("") + " on " + _device_name.value_or("") +
                       " (" + _compute_type.value_or("") + ")";
  if (_fallback) status += " \xE2\x80\x94 " + *_fallback;
  return status;
}

bool SpeechHolder::fell_back_to_cpu() const {
  std::lock_guard lock(_model_mu);
  return _fallback.has_value();
}

Json SpeechHolder::device_in_use() const {
  std::lock_guard lock(_model_mu);
  // The name tells whether a model is loaded. An empty `_device_in_use` alone means the CPU, so
  // this test has to come first.
  if (!_model_name) return nullptr;
  if (!_device_in_use) return Json{{"id", kCpuDevice}, {"name", "CPU"}};
  return Json{{"id", _device_in_use->id}, {"name", _device_in_use->name}};
}

bool SpeechHolder::load(const std::optional<std::string>& model_name) {
  if (!model_name) return false;
  // A model name is a folder of MODELS_DIR: nothing that could reach another folder.
  const std::string& name = *model_name;
  // The explicit length 3 keeps the NUL character in the search set, where a plain C string would
  // end before it. "a/b" is refused and "a.b" passes.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    throw std::runtime_error("not a model name: " + name);
  }
  // Taken before the slow loading, so tickets follow the order of the requests. If load 1 is still
  // running when load 2 finishes, `_loaded_ticket` is 2 and load 1 is dropped. Had load 2 failed,
  // the ticket would not have moved and load 1 would still be accepted.
  const std::uint64_t ticket = ++_load_tickets;
  std::optional<ComputeDevice> gpu = _gpu ? _gpu() : std::nullopt;
  // A GPU gets 16-bit weights, which GPUs serve best; the CPU keeps 8-bit ones.
  std::string device = gpu ? gpu->backend : "cpu";
  std::string compute = gpu ? "float16" : "int8";
  log_api().info("Loading whisper model %s (%s/%s)", name, device, compute);
  if (!_loader) throw std::runtime_error("no speech model loader");
  const std::string dir = (app_paths().models_dir / name).string();
  // The loaded model keeps serving while this one loads, and stays when this one fails.
  std::shared_ptr<SpeechModel> model;
  std::optional<std::string> fallback;
  try {
    // The loader gets the device's id, which names one particular GPU; `device` holds only the
    // backend for the log and the status.
    model = _loader(dir, gpu ? gpu->id : "cpu", compute);
    // Thrown inside the try so that a null model takes the same way to the CPU as a loader that
    // throws.
    if (!model) throw std::runtime_error("the speech model " + name + " could not be built");
  } catch (const std::exception& e) {
    if (!gpu) throw;
    // A GPU that fails (no memory, a driver that does not start) leaves the CPU.
    log_api().warning("The speech model %s could not run on %s (%s): %s; loading it on the CPU", name, gpu->id,
                      gpu->name, e.what());
    // Built before the reset below, which discards the name it needs.
    fallback = "could not use " + gpu->name + ": " + e.what();
    gpu.reset();
    device = "cpu";
    compute = "int8";
    log_api().info("Loading whisper model %s (%s/%s)", name, device, compute);
    // An exception from here on leaves the function before the model, its texts or the setting are
    // touched.
    model = _loader(dir, device, compute);
    if (!model) throw std::runtime_error("the speech model " + name + " could not be built");
  }
  {
    std::lock_guard lock(_model_mu);
    if (ticket < _loaded_ticket) {
      // A later choice finished first: it stays.
      log_api().info("Model %s loaded after a later choice; dropped", name);
      return false;
    }
    _loaded_ticket = ticket;
    _model_obj.store(std::move(model));
    _model_name = name;
    _device_name = device;
    _compute_type = compute;
    _device_in_use = gpu;
    _fallback = fallback;
    // Saved under the same lock as the model, so overlapping loads cannot leave the name of the
    // one that lost.
    _config.set("model", name);
  }
  log_api().info("Model %s loaded", name);
  return true;
}

std::optional<std::string> SpeechHolder::loaded_name() const {
  std::lock_guard lock(_model_mu);
  return _model_name;
}

bool SpeechHolder::unload(const std::string& model_name) {
  std::lock_guard lock(_model_mu);
  // The name is compared under the lock, so a model that has replaced the named one meanwhile
  // stays loaded.
  if (!_model_name || *_model_name != model_name) return false;
  _model_obj.store(nullptr);
  _model_name.reset();
  return true;
}

std::optional<std::string> SpeechHolder::transcribe(const std::shared_ptr<AudioBuffer>& chunks, int sample_rate,
                                                    bool release, const std::atomic<bool>* cancel) {
  if (!chunks) return std::nullopt;
  // The stream has stopped: no block arrives any more.
  if (chunks->blocks.empty()) return std::nullopt;
  PartRecognizer parts(*this, sample_rate, app_paths().models_dir / VAD_MODEL_FILE, {}, cancel);
  for (auto& block : chunks->blocks) {
    parts.add(block.data(), block.size());
    // Swapping with an empty vector gives the memory back at once; clear() would keep the
    // capacity.
    if (release) std::vector<float>().swap(block);
    while (parts.next_part()) {
    }
  }
  if (release) chunks->blocks.clear();
  return parts.finish();
}

std::optional<std::string> SpeechHolder::transcribe_file(WavReader& wav, const std::function<void(double)>& progress,
                                                         const std::atomic<bool>* cancel) {
  PartRecognizer parts(*this, wav.rate(), app_paths().models_dir / VAD_MODEL_FILE, {}, cancel);
  const double total = static_cast<double>(wav.frames());
  std::uint64_t read = 0;
  std::vector<float> piece;
  // Asks for at least one frame, because a read of 0 ends the loop. At 16000 Hz, 40000 frames come
  // as 16000, 16000 and 8000, and the progress is 0.4, 0.8 and 1.0.
  while (const size_t n = wav.read(piece, static_cast<size_t>(std::max(wav.rate(), 1)))) {
    read += n;
    parts.add(piece.data(), n);
    while (parts.next_part()) {
    }
    // A total of 0 reports 1.0 instead of dividing by it, and the cap holds if more frames arrive
    // than were announced.
    if (progress) progress(total > 0 ? std::min(1.0, static_cast<double>(read) / total) : 1.0);
  }
  return parts.finish();
}

std::string joined_segments(const std::vector<Segment>& segments) {
  std::string text;
  for (const auto& s : segments) {
    const std::string t = trim_space(s.text);
    // Skipping blank segments avoids double spaces: " Hello", " " and "there " give "Hello there".
    if (t.empty()) continue;
    if (!text.empty()) text += ' ';
    text += t;
  }
  return text;
}

RecognizeOptions SpeechHolder::options_for(const std::optional<std::string>& previous_text, bool filter_silence,
                                           const std::atomic<bool>* cancel) const {
  RecognizeOptions options;
  options.beam_size = 1;
  options.vad = filter_silence;
  options.cancel = cancel;
  // The setting turns the trimmed encoder window off (on unless it says false).
  options.trim_window = _config.get("trim_encoder_window") != Json(false);
  {
    std::lock_guard lock(_language_mu);
    // "auto" and a stored null both let the model detect the language.
    if (!_language.is_null() && !(_language.is_string() && _language.get<std::string>() == "auto")) {
      // A stored value that is no string is handed on as its JSON text.
      options.language = _language.is_string() ? _language.get<std::string>() : _language.dump();
    }
  }
  std::string prompt = _your_words.prompt();
  if (!prompt.empty()) options.initial_prompt = std::move(prompt);
  options.previous_text = previous_text;
  return options;
}

std::string SpeechHolder::apply_your_words(const std::string& text) const {
  std::string out = text;
  if (DictationPreferences::read(_config).spoken_commands) {
    const Json language = this->language();
    // A language that is no string, such as a stored null, counts as "auto" and so uses the
    // English commands.
    out = apply_spoken_commands(out, language.is_string() ? language.get<std::string>() : "auto");
  }
  return _your_words.apply(out);
}

std::optional<std::string> SpeechHolder::recognise(const std::vector<float>& samples,
                                                   const std::optional<std::string>& previous_text,
                                                   bool filter_silence, const std::atomic<bool>* cancel) {
  const std::shared_ptr<SpeechModel> model = _model_obj.load();
  if (!model) return std::nullopt;
  const std::string text = joined_segments(model->transcribe(samples, options_for(previous_text, filter_silence, cancel)));
  // Empty text becomes nothing, so callers have one case for silence and for a missing model.
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<Segment> SpeechHolder::recognise_segments(const std::vector<float>& samples,
                                                      const std::atomic<bool>* cancel) {
  const std::shared_ptr<SpeechModel> model = _model_obj.load();
  if (!model) return {};
  // The segments are recognised without earlier text as context.
  RecognizeOptions options = options_for(std::nullopt, false, cancel);
  options.timestamps = true;
  return model->transcribe(samples, options);
}

}  // namespace vesk
