#pragma once

#include <filesystem>
#include <optional>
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
  // The whole download (the weights, the vocabulary, the tokenizer) in MB of 10^6 bytes, the
  // unit of the download's progress.
  int size_mb;
  // Recommended before this computer's speed is known: only with a GPU (dictation/model_advice.h).
  bool recommended;
  // What it recognises, in the Models tab's words: the multilingual Whisper models take the
  // 99 languages Whisper was trained on; the distilled large model was trained on English
  // only.
  std::string languages;
  // Its recognition work relative to the others (millions of weights): the measured speed of
  // one model gives an estimate for the rest.
  int work = 0;
};

// The speech models on offer, in display order.
const std::vector<SpeechModelEntry>& speech_models();
const SpeechModelEntry* find_speech_model(const std::string& name);
// Whether a speech model is installed: its download finished (its folder holds the
// completion marker), or a folder of that name was put in place by hand and the loader takes
// it (see speech_folder_problem).
bool is_speech_model_installed(const std::string& name);

// Why a model folder without the completion marker cannot be loaded: nothing when it holds
// model.bin in CTranslate2's format with a Whisper network that whisper.cpp runs, and the
// vocabulary beside it (vocabulary.json or vocabulary.txt; config.json and
// preprocessor_config.json are read when present). A folder is checked again only when one of
// those files changes.
std::optional<std::string> speech_folder_problem(const std::filesystem::path& dir);

// The model folders put in place by hand under names outside the catalogue that the loader
// takes, by name (hidden folders, the downloads' own, are never models).
std::vector<std::string> hand_placed_speech_models();

// Every folder of the models folder under a name outside the catalogue (hidden ones aside),
// by name, with why the loader refuses it (nothing when it takes it).
struct SpeechFolder {
  std::string name;
  std::optional<std::string> problem;
};
std::vector<SpeechFolder> hand_placed_speech_folders();

// A speech model's recognition work (millions of weights): the catalogue's figure, or for a
// folder put in place by hand that the loader takes, its weights counted by the check; 0 when
// unknown.
int speech_model_work(const std::string& name);

struct LanguageEntry {
  std::string code;
  std::string name;
};

const std::vector<LanguageEntry>& languages();
// The row of the language table with this code ("auto" included); nullptr when none has it.
const LanguageEntry* find_language(const std::string& code);

}  // namespace vesk
