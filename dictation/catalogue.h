#pragma once

#include <string>
#include <vector>

namespace vesk {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr double MIN_AUDIO_SECONDS = 0.3;
inline constexpr int CHANNELS = 1;
#if defined(__APPLE__)
inline constexpr const char* HOTKEY = "<cmd>+<shift>+<space>";
#else
inline constexpr const char* HOTKEY = "<ctrl>+<space>";
#endif

struct SpeechModelEntry {
  std::string name;
  std::string repo;
  int size_mb;
  bool recommended;
};

// The speech models on offer, in display order.
const std::vector<SpeechModelEntry>& speech_models();
const SpeechModelEntry* find_speech_model(const std::string& name);
// Whether a speech model's download finished (its folder holds the completion marker).
bool is_speech_model_installed(const std::string& name);

struct LanguageEntry {
  std::string code;
  std::string name;
};

const std::vector<LanguageEntry>& languages();

}  // namespace vesk
