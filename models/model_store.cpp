#include "models/model_store.h"

#include <filesystem>

#include "core/logging.h"
#include "core/paths.h"
#include "dictation/catalogue.h"
#include "dictation/voice_activity.h"
#include "postprocess/llm_catalogue.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDownloadRunning = "Download in progress \xE2\x80\x94 wait for it to finish";

Json failure_result(const std::exception& e) { return Json{{"error", e.what()}}; }

// The bytes of a folder's files (its subfolders' too); a link to a file counts with the size of
// that file, a link to a folder is not followed.
std::int64_t folder_bytes(const fs::path& dir) {
  std::int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fec;
    if (it->is_symlink(fec)) {
      // A model folder made of links to the files elsewhere: their sizes count.
      const auto size = fs::file_size(it->path(), fec);
      if (!fec) n += static_cast<std::int64_t>(size);
    } else if (it->is_regular_file(fec)) {
      n += static_cast<std::int64_t>(it->file_size(fec));
    }
  }
  return n;
}

std::string size_text(std::int64_t bytes) {
  const int mb = static_cast<int>((bytes + 999999) / 1000000);
  return format_size(mb);
}

// A speech model folder of a name outside the catalogue: put in place by hand.
bool is_hand_placed_folder(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
      find_speech_model(name)) {
    return false;
  }
  // A link to a folder elsewhere counts as the listing shows it; deleting it removes the link.
  std::error_code ec;
  return fs::is_directory(app_paths().models_dir / name, ec);
}

// Whether the voice-activity model's file loads; the verdict is kept until the file changes.
std::optional<std::string> voice_activity_problem(const fs::path& file) {
  static std::mutex mu;
  static std::string stamp_seen;
  static std::optional<std::string> verdict;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return "missing";
  const auto changed = fs::last_write_time(file, ec);
  const std::string stamp = file.string() + ":" + std::to_string(size) + "@" +
                            std::to_string(ec ? 0 : changed.time_since_epoch().count());
  std::lock_guard lock(mu);
  if (stamp == stamp_seen) return verdict;
  const VoiceActivity vad(16000, file, 0.5f);
  verdict = vad.has_model() ? std::nullopt : std::optional<std::string>("damaged");
  stamp_seen = stamp;
  return verdict;
}

// A catalogue as the page lists it: name, size text, installed, recommended.
// A model with bytes kept from an interrupted download also gives their count, `partial`.
template <typename Entries, typename Installed>
Json model_list(const Entries& entries, ModelKind kind, Installed installed) {
  Json out = Json::array();
  for (const auto& m : entries) {
    Json row{{"name", m.name},
             {"size", format_size(m.size_mb)},
             {"installed", static_cast<bool>(installed(m.name))},
             {"recommended", m.recommended}};
    if (const std::int64_t kept = partial_download_bytes(kind, m.name); kept > 0) row["partial"] = kept;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

ModelStore::ModelStore(LoadedModels loaded, Settings& config, UserSurface& surface)
    : _loaded(std::move(loaded)), _config(config), _surface(surface), _downloads(std::make_shared<DownloadTables>()) {
  tidy_model_folders();
}

Json ModelStore::status() { return poll_downloads(*_downloads); }

Json ModelStore::speech_models() {
  Json list = model_list(vesk::speech_models(), ModelKind::Speech, is_speech_model_installed);
  for (Json& row : list) row["languages"] = find_speech_model(row["name"].get<std::string>())->languages;
  // A folder of a catalogue name that is not installed was put there by hand (or left by an
  // older version): the row says why it cannot be used.
  for (Json& row : list) {
    if (row["installed"] == true) continue;
    const fs::path dir = app_paths().models_dir / row["name"].get<std::string>();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (const auto problem = speech_folder_problem(dir)) row["problem"] = *problem;
  }
  // Then the folders put in place by hand under names of their own: usable ones with Delete,
  // the others with what is wrong.
  for (const auto& f : hand_placed_speech_folders()) {
    Json row{{"name", f.name},
             {"size", size_text(folder_bytes(app_paths().models_dir / f.name))},
             {"installed", !f.problem},
             {"recommended", false},
             {"hand_placed", true}};
    if (f.problem) row["problem"] = *f.problem;
    list.push_back(std::move(row));
  }
  return list;
}

Json ModelStore::start_speech(const std::string& name) { return start_download(_downloads, ModelKind::Speech, name); }

Json ModelStore::delete_speech(const std::string& name) {
  if (!find_speech_model(name) && !is_hand_placed_folder(name)) return Json{{"error", "Unknown model"}};
  // Removing files under a running job would leave it writing into a vanished folder.
  if (download_running(*_downloads, name)) return Json{{"error", kDownloadRunning}};
  try {
    std::error_code ec;
    fs::remove_all(app_paths().models_dir / name, ec);
    if (ec && find_speech_model(name) == nullptr) {
      // A folder of the user's own that stays (read-only, say) must not look deleted.
      return Json{{"error", "Could not delete the folder " + name + ": " + ec.message()}};
    }
    discard_partial_download(ModelKind::Speech, name);
    if (_loaded.drop_speech && _loaded.drop_speech(name)) {
      _config.erase("model");
      _surface.status("No model loaded \xE2\x80\x94 open settings to download one", "");
    }
  } catch (const std::exception& e) {
    return failure_result(e);
  }
  return Json{{"ok", true}};
}

Json ModelStore::llm_models() { return model_list(vesk::llm_models(), ModelKind::Language, is_llm_model_installed); }

Json ModelStore::start_llm(const std::string& name) { return start_download(_downloads, ModelKind::Language, name); }

Json ModelStore::cancel(const std::string& name) { return cancel_download(*_downloads, name); }

Json ModelStore::delete_llm(const std::string& name) {
  if (!find_llm_model(name)) return Json{{"error", "Unknown model"}};
  if (download_running(*_downloads, name)) return Json{{"error", kDownloadRunning}};
  try {
    std::error_code ec;
    fs::remove(llm_model_file(name), ec);
    if (ec) return Json{{"error", ec.message() + ": " + llm_model_file(name).string()}};
    fs::remove(llm_marker_file(name), ec);
    if (ec) return Json{{"error", ec.message() + ": " + llm_marker_file(name).string()}};
    discard_partial_download(ModelKind::Language, name);
    if (_loaded.drop_llm && _loaded.drop_llm(name)) _config.erase("llm_model");
  } catch (const std::exception& e) {
    return failure_result(e);
  }
  return Json{{"ok", true}};
}

Json ModelStore::voice_activity() {
  const auto problem = voice_activity_problem(app_paths().models_dir / VAD_FILE);
  if (!problem) return Json{{"state", "ok"}};
  return Json{{"state", *problem}, {"file", VAD_FILE}, {"downloading", download_running(*_downloads, VOICE_ACTIVITY)}};
}

Json ModelStore::start_voice_activity() { return start_download(_downloads, ModelKind::VoiceActivity, VOICE_ACTIVITY); }

bool ModelStore::provide_voice_activity() {
  const fs::path models_dir = app_paths().models_dir;
  const fs::path target = models_dir / VAD_FILE;
  if (!voice_activity_problem(target)) return false;
  std::vector<std::string> installed;
  for (const auto& m : vesk::speech_models()) {
    if (is_speech_model_installed(m.name)) installed.push_back(m.name);
  }
  for (const auto& name : hand_placed_speech_models()) installed.push_back(name);
  if (installed.empty()) return false;
  // A copy brought along with a model folder.
  for (const auto& name : installed) {
    const fs::path beside = models_dir / name / VAD_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(beside, ec) || voice_activity_problem(beside)) continue;
    try {
      const fs::path part = models_dir / (std::string(".") + VAD_FILE + ".part");
      fs::copy_file(beside, part, fs::copy_options::overwrite_existing);
      fs::rename(part, target);
      log_api().info("The voice-activity model was taken from the model folder %s", name);
      return true;
    } catch (const std::exception& e) {
      log_api().warning("The voice-activity model beside %s could not be copied: %s", name, e.what());
    }
  }
  // A speech model's download brings it too.
  if (download_running(*_downloads, VOICE_ACTIVITY)) return false;
  for (const auto& m : vesk::speech_models()) {
    if (download_running(*_downloads, m.name)) return false;
  }
  if (_vad_fetch_started.exchange(true)) return false;
  log_api().info("The voice-activity model is %s; downloading it",
                 fs::exists(target) ? "damaged" : "missing");
  start_voice_activity();
  return false;
}

}  // namespace vesk
