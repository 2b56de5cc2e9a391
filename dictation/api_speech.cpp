// Speech recognition: the model choice, loading and recognition.
#include <filesystem>

#include "app/api.h"
#include "app/logging.h"
#include "app/paths.h"
#include "dictation/catalogue.h"
#include "dictation/recognizer.h"

namespace vesk {

bool Api::is_model_installed(const std::string& name) const {
  std::error_code ec;
  return std::filesystem::exists(app_paths().models_dir / name / ".complete", ec);
}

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

Json Api::set_language(const Json& code) {
  {
    std::lock_guard lock(_language_mu);
    _language = code;
  }
  _config.set("language", code);
  return nullptr;
}

// ---- built by the speech-recognition work --------------------------------------------------

Json Api::set_model(const std::string&) { throw std::runtime_error("speech models are not available yet"); }
void Api::_load_model(const std::optional<std::string>&) { throw std::runtime_error("speech models are not available yet"); }
void Api::_load() { throw std::runtime_error("speech models are not available yet"); }
std::optional<std::string> Api::_transcribe() { return std::nullopt; }
std::optional<std::string> Api::_transcribe(std::shared_ptr<AudioBuffer>, int) { return std::nullopt; }
std::string Api::_ready_status() const { return "Ready"; }

}  // namespace vesk
