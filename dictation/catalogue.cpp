#include "dictation/catalogue.h"

#include <filesystem>

#include "core/paths.h"

namespace vesk {

const std::vector<SpeechModelEntry>& speech_models() {
  static const std::vector<SpeechModelEntry> models = {
      {"tiny", "Systran/faster-whisper-tiny", 75, false},
      {"base", "Systran/faster-whisper-base", 145, false},
      {"small", "Systran/faster-whisper-small", 485, false},
      {"medium", "Systran/faster-whisper-medium", 1500, false},
      {"large", "Systran/faster-distil-whisper-large-v3", 1500, true},
  };
  return models;
}

const SpeechModelEntry* find_speech_model(const std::string& name) {
  for (const auto& m : speech_models()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

const std::vector<LanguageEntry>& languages() {
  static const std::vector<LanguageEntry> table = {
      {"auto", "Auto-detect"}, {"en", "English"},    {"es", "Spanish"},   {"fr", "French"},
      {"de", "German"},        {"it", "Italian"},    {"pt", "Portuguese"}, {"nl", "Dutch"},
      {"pl", "Polish"},        {"ru", "Russian"},    {"uk", "Ukrainian"}, {"cs", "Czech"},
      {"sk", "Slovak"},        {"sl", "Slovenian"},  {"hr", "Croatian"},  {"sr", "Serbian"},
      {"ro", "Romanian"},      {"hu", "Hungarian"},  {"bg", "Bulgarian"}, {"el", "Greek"},
      {"tr", "Turkish"},       {"sv", "Swedish"},    {"no", "Norwegian"}, {"da", "Danish"},
      {"fi", "Finnish"},       {"ar", "Arabic"},     {"he", "Hebrew"},    {"hi", "Hindi"},
      {"zh", "Chinese"},       {"ja", "Japanese"},   {"ko", "Korean"},    {"vi", "Vietnamese"},
      {"th", "Thai"},          {"id", "Indonesian"},
  };
  return table;
}

bool is_speech_model_installed(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(app_paths().models_dir / name / ".complete", ec);
}

}  // namespace vesk
