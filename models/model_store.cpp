#include "models/model_store.h"

#include <filesystem>

#include "core/paths.h"
#include "dictation/catalogue.h"
#include "postprocess/llm_catalogue.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDownloadRunning = "Download in progress \xE2\x80\x94 wait for it to finish";

Json failure_result(const std::exception& e) { return Json{{"error", e.what()}}; }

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
  return list;
}

Json ModelStore::start_speech(const std::string& name) { return start_download(_downloads, ModelKind::Speech, name); }

Json ModelStore::delete_speech(const std::string& name) {
  if (!find_speech_model(name)) return Json{{"error", "Unknown model"}};
  // Removing files under a running job would leave it writing into a vanished folder.
  if (download_running(*_downloads, name)) return Json{{"error", kDownloadRunning}};
  try {
    std::error_code ec;
    fs::remove_all(app_paths().models_dir / name, ec);  // errors ignored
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

}  // namespace vesk
