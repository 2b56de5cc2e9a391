/*
 * Keeps the fixed tables of speech models and dictation languages, and decides which model folders
 * on disk can be used. A folder counts as installed when it holds the .complete marker, or else
 * when check_folder can build a WhisperByteStream from it without an exception. That check is
 * costly, so its verdict is kept for the life of the process under the folder's path and reused
 * while folder_stamp gives the same text. The listing, the installed test and the work figure of
 * hand-placed folders all rest on that one cached verdict.
 */
#include "dictation/catalogue.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/paths.h"
#include "dictation/whisper_loader.h"

namespace vesk {

// Built on the first call and never changed afterwards, so the pointers find_speech_model hands
// out stay valid. The last column is close to half the size in MB, as 16-bit weights take two
// bytes each: small has 487 MB and 244 million weights.
const std::vector<SpeechModelEntry>& speech_models() {
  static const std::vector<SpeechModelEntry> models = {
      {"tiny", "Systran/faster-whisper-tiny", 78, false, "99 languages", 39},
      {"base", "Systran/faster-whisper-base", 148, false, "99 languages", 74},
      {"small", "Systran/faster-whisper-small", 487, false, "99 languages", 244},
      {"medium", "Systran/faster-whisper-medium", 1530, false, "99 languages", 769},
      {"large", "Systran/faster-distil-whisper-large-v3", 1510, true, "English only", 756},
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

const LanguageEntry* find_language(const std::string& code) {
  for (const auto& l : languages()) {
    if (l.code == code) return &l;
  }
  return nullptr;
}

namespace {

namespace fs = std::filesystem;

// The files a model folder's check reads, each with its size and time of change (or absent):
// equal stamps mean the same verdict.
std::string folder_stamp(const fs::path& dir) {
  std::string stamp;
  for (const char* f : {"model.bin", "config.json", "vocabulary.json", "vocabulary.txt", "preprocessor_config.json"}) {
    std::error_code ec;
    const auto size = fs::file_size(dir / f, ec);
    // A file whose size cannot be read still adds its own "-;", so the five fields keep their
    // places and a change in one file cannot pass for a change in another.
    if (ec) {
      stamp += "-;";
      continue;
    }
    const auto changed = fs::last_write_time(dir / f, ec);
    stamp += std::to_string(size) + "@" + std::to_string(ec ? 0 : changed.time_since_epoch().count()) + ";";
  }
  return stamp;
}

bool is_model_name(const std::string& name) {
  // The length 3 puts the NUL into the search set; without it the literal would end before that
  // character. Refusing separators and a leading dot, which covers "." and "..", keeps the joined
  // path a direct child of the models folder.
  return !name.empty() && name[0] != '.' && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

struct Verdict {
  std::string stamp;
  std::optional<std::string> problem;
  int work = 0;  // millions of weights, when the loader takes the folder
};

Verdict check_folder(const fs::path& dir) {
  static std::mutex mu;
  static std::map<std::string, Verdict> verdicts;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Verdict{"", "there is no folder " + dir.filename().string()};
  // Taken before the check, so a file that changes during it leaves an outdated stamp in the cache
  // and the next call checks again.
  const std::string stamp = folder_stamp(dir);
  {
    std::lock_guard lock(mu);
    // The lock is not held during the check itself: two threads may check the same folder at once,
    // and the later one overwrites the entry.
    if (auto it = verdicts.find(dir.string()); it != verdicts.end() && it->second.stamp == stamp) return it->second;
  }
  Verdict v{stamp, std::nullopt, 0};
  try {
    // The same checks as a load, without converting a weight: the format, the network, every
    // variable's shape and type, the vocabulary. 16-bit weights: the one conversion every
    // Whisper model's widths allow, two bytes a weight.
    WhisperByteStream checked(dir, WeightType::F16);
    // Two bytes a weight and 10^6 weights a unit: 488,000,000 bytes give 244.
    v.work = static_cast<int>(checked.size() / 2000000);
  } catch (const std::exception& e) {
    v.problem = e.what();
  }
  std::lock_guard lock(mu);
  verdicts[dir.string()] = v;
  return v;
}

}  // namespace

std::optional<std::string> speech_folder_problem(const fs::path& dir) {
  return check_folder(dir).problem;
}

bool is_speech_model_installed(const std::string& name) {
  if (!is_model_name(name)) return false;
  const fs::path dir = app_paths().models_dir / name;
  std::error_code ec;
  if (fs::exists(dir / ".complete", ec)) return true;
  // A folder put in place by hand: converted by the user or copied from another machine.
  return fs::is_directory(dir, ec) && !speech_folder_problem(dir);
}

std::vector<SpeechFolder> hand_placed_speech_folders() {
  std::vector<SpeechFolder> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(app_paths().models_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_directory writes to the loop's own ec, but increment sets it anew before the loop
    // condition reads it, so one unreadable entry does not end the listing.
    if (!is_model_name(name) || find_speech_model(name) || !it->is_directory(ec)) continue;
    std::error_code mec;
    const bool marked = fs::exists(it->path() / ".complete", mec);
    out.push_back(SpeechFolder{name, marked ? std::nullopt : speech_folder_problem(it->path())});
  }
  std::sort(out.begin(), out.end(), [](const SpeechFolder& a, const SpeechFolder& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> hand_placed_speech_models() {
  std::vector<std::string> out;
  for (const auto& f : hand_placed_speech_folders()) {
    if (!f.problem) out.push_back(f.name);
  }
  return out;
}

int speech_model_work(const std::string& name) {
  if (const SpeechModelEntry* m = find_speech_model(name)) return m->work;
  if (!is_model_name(name)) return 0;
  try {
    // The completion marker plays no part here: a marked folder outside the catalogue is still
    // checked, since only the check counts its weights.
    const Verdict v = check_folder(app_paths().models_dir / name);
    return v.problem ? 0 : v.work;
  } catch (const std::logic_error&) {
    return 0;  // no models folder in this process (a tool's or a test's): no such model
  }
}

}  // namespace vesk
