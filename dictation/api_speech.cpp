// Speech recognition: the model choice, loading and recognition.
#include <filesystem>

#include "app/api.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/paths.h"
#include "dictation/catalogue.h"
#include "dictation/recognizer.h"
#include "dictation/resampler.h"

namespace vesk {


// The error_code overload reports a path that cannot be examined as not installed where the other
// would throw.
bool Api::is_model_installed(const std::string& name) const {
  std::error_code ec;
  return std::filesystem::exists(app_paths().models_dir / name / ".complete", ec);
}

// Keeps the catalogue's order, which get_config relies on when it falls back to the first entry.
Json Api::get_installed_models() {
  Json out = Json::array();
  for (const auto& m : speech_models()) {
    if (is_model_installed(m.name)) out.push_back(m.name);
  }
  return out;
}

Json Api::get_languages() {
  Json out = Json::array();
  for (const auto& l : languages()) out.push_back(Json{{"code", l.code}, {"name", l.name}});
  return out;
}

// Reports the saved model only while it is installed. Otherwise the first installed one takes its
// place, or null when there is none: with "small" saved but only "tiny" and "base" installed, the
// answer is "tiny".
Json Api::get_config() {
  const Json installed = get_installed_models();
  Json model = nullptr;
  const Json saved = _config.get("model");
  if (saved.is_string() && !saved.get_ref<const std::string&>().empty()) {
    for (const auto& n : installed) {
      if (n == saved) model = saved;
    }
  }
  if (model.is_null() && !installed.empty()) model = installed[0];
  Json language;
  {
    std::lock_guard lock(_language_mu);
    language = _language;
  }
  const int device = _input_device.load();
  return Json{{"model", model},
              {"device_id", device},
              {"has_cuda", _has_cuda},
              {"installed_models", installed},
              {"language", language},
              {"platform", _platform}};
}

// The lock covers only the member, which _transcribe reads on the dictation thread; the
// configuration is written after its release.
Json Api::set_language(const Json& code) {
  {
    std::lock_guard lock(_language_mu);
    _language = code;
  }
  _config.set("language", code);
  return nullptr;
}

// ---- loading ----------------------------------------------------------------------------

std::string Api::_ready_status() const {
  std::lock_guard lock(_model_mu);
  return "Ready \xE2\x80\x94 " + _model_name.value_or("") + " on " + _device_name.value_or("") + " (" +
         _compute_type.value_or("") + ")";
}

// Builds the new model completely before exchanging _model_obj, so a load that throws leaves the
// previous model object in place. An empty name does nothing.
void Api::_load_model(const std::optional<std::string>& model_name) {
  if (!model_name) return;
  std::string device, compute;
  {
    std::lock_guard lock(_model_mu);
    _model_name = *model_name;
    _device_name = _has_cuda ? "cuda" : "cpu";
    _compute_type = _has_cuda ? "float16" : "int8";
    // Copied out so that the slow load runs without _model_mu, which _ready_status also takes.
    device = *_device_name;
    compute = *_compute_type;
  }
  log_api().info("Loading whisper model %s (%s/%s)", *model_name, device, compute);
  if (!_deps.load_speech_model) throw std::runtime_error("no speech model loader");
  std::shared_ptr<SpeechModel> model =
      _deps.load_speech_model((app_paths().models_dir / *model_name).string(), device, compute);
  if (!model) throw std::runtime_error("the speech model " + *model_name + " could not be built");
  _model_obj.store(std::move(model));
  log_api().info("Model %s loaded", *model_name);
}

// Start-up loading. With no installed model it returns early and the record button is not enabled
// here. The LLM comes last, so dictation is already possible while it loads.
void Api::_load() {
  const Json cfg = get_config();
  const Json name = cfg["model"];
  if (name.is_null()) return;
  _load_model(name.get<std::string>());
  // The name may be get_config's fallback; saving it makes that the stored choice.
  _config.set("model", name);
  _eval_settings("document.getElementById('record-btn').disabled = false");
  _update_settings_status(_ready_status(), "green");
  const Json llm = get_llm_config();
  if (llm.is_object() && llm.contains("model") && llm["model"].is_string()) {
    _load_llm_model(llm["model"].get<std::string>());
  }
}

// The name is saved only after the load succeeded, so a model that fails to load does not become
// the stored choice.
Json Api::set_model(const std::string& model_name) {
  _load_model(model_name);
  _config.set("model", model_name);
  _update_settings_status(_ready_status(), "green");
  return nullptr;
}

// ---- recognition ------------------------------------------------------------------------

std::optional<std::string> Api::_transcribe() {
  return _transcribe(_audio_chunks, _device_sample_rate.load());
}

// Joins the blocks, brings them to SAMPLE_RATE and runs the model. No audio, a recording that is
// too short, no model and no recognised words all return nothing, which the worker reports as no
// speech.
std::optional<std::string> Api::_transcribe(std::shared_ptr<AudioBuffer> chunks, int sample_rate) {
  if (!chunks) return std::nullopt;
  std::vector<float> samples;
  // The stream has stopped: no block arrives any more.
  if (chunks->blocks.empty()) return std::nullopt;
  // Counting first lets reserve allocate once for the whole recording.
  size_t n = 0;
  for (const auto& b : chunks->blocks) n += b.size();
  samples.reserve(n);
  for (const auto& b : chunks->blocks) samples.insert(samples.end(), b.begin(), b.end());
  if (sample_rate != SAMPLE_RATE) {
    samples = resample_fourier(samples, resampled_length(samples.size(), sample_rate, SAMPLE_RATE));
  }
  // Checked after resampling, so the limit does not depend on the device: 16000 * 0.3 is 4800
  // samples, and 4799 are rejected.
  if (static_cast<double>(samples.size()) < SAMPLE_RATE * MIN_AUDIO_SECONDS) return std::nullopt;
  // This reference keeps the model alive through the recognition even if set_model exchanges it
  // meanwhile.
  const std::shared_ptr<SpeechModel> model = _model_obj.load();
  if (!model) return std::nullopt;

  RecognizeOptions options;
  // A beam of 1 is greedy decoding: one candidate is followed, which favours speed.
  options.beam_size = 1;
  options.vad = true;
  {
    std::lock_guard lock(_language_mu);
    // "auto" and a stored null both let the model detect the language.
    if (!_language.is_null() && !(_language.is_string() && _language.get<std::string>() == "auto")) {
      // A stored value that is not a string is passed on as its JSON text: the number 5 becomes
      // "5".
      options.language = _language.is_string() ? _language.get<std::string>() : _language.dump();
    }
  }
  if (!_initial_prompt.empty()) options.initial_prompt = _initial_prompt;
  const std::vector<Segment> segments = model->transcribe(samples, options);
  std::string text;
  for (const auto& s : segments) {
    // Trimming and joining with one space keeps the spacing even: " Hello", "  " and " world" give
    // "Hello world".
    const std::string t = trim_space(s.text);
    if (t.empty()) continue;
    if (!text.empty()) text += ' ';
    text += t;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace vesk
