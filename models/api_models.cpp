// Download jobs and the two model installers.
#include <filesystem>

#include "app/api.h"
#include "core/paths.h"
#include "dictation/catalogue.h"
#include "dictation/recognizer.h"
#include "models/downloads.h"
#include "postprocess/llm.h"
#include "postprocess/llm_catalogue.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The space after \x94 ends the hex escape; a letter a to f or a digit placed directly there would
// be read as part of it.
constexpr const char* kDownloadRunning = "Download in progress \xE2\x80\x94 wait for it to finish";

Json failure_result(const std::exception& e) { return Json{{"error", e.what()}}; }

// A catalogue as the page lists it: name, size text, installed, recommended.
// A model with bytes kept from an interrupted download also gives their count, `partial`.
template <typename Entries, typename Installed>
Json model_list(const Entries& entries, ModelKind kind, Installed installed) {
  // One template serves both catalogues, whose entry types need only name, size_mb and
  // recommended; `installed` is asked once per entry, by name.
  Json out = Json::array();
  for (const auto& m : entries) {
    Json row{{"name", m.name},
             {"size", format_size(m.size_mb)},
             {"installed", static_cast<bool>(installed(m.name))},
             {"recommended", m.recommended}};
    // The key is left out when nothing is kept, so a row without `partial` means zero bytes.
    if (const std::int64_t kept = partial_download_bytes(kind, m.name); kept > 0) row["partial"] = kept;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Json Api::get_download_status() { return poll_downloads(*_downloads); }

Json Api::get_all_models() {
  return model_list(speech_models(), ModelKind::Speech, [this](const std::string& name) { return is_model_installed(name); });
}

Json Api::download_model_start(const std::string& name) {
  return start_download(_downloads, ModelKind::Speech, name);
}

Json Api::delete_model(const std::string& name) {
  // The name becomes part of a path below, so it must be in the catalogue first: with an empty
  // name, remove_all would be given the models folder itself.
  if (!find_speech_model(name)) return Json{{"error", "Unknown model"}};
  // Removing files under a running job would leave it writing into a vanished folder.
  if (download_running(*_downloads, name)) return Json{{"error", kDownloadRunning}};
  try {
    std::error_code ec;
    fs::remove_all(app_paths().models_dir / name, ec);  // errors ignored
    discard_partial_download(ModelKind::Speech, name);
    bool was_loaded = false;
    {
      // Name and object are cleared under one lock, so code holding _model_mu sees both or
      // neither. The block ends before the setting and the status are updated, which keeps the
      // lock short.
      std::lock_guard lock(_model_mu);
      if (_model_name && *_model_name == name) {
        was_loaded = true;
        _model_obj.store(nullptr);
        _model_name.reset();
      }
    }
    // Deleting a model other than the loaded one leaves the saved choice and the status as they
    // are.
    if (was_loaded) {
      _config.erase("model");
      _update_settings_status("No model loaded \xE2\x80\x94 open settings to download one", "");
    }
  } catch (const std::exception& e) {
    return failure_result(e);
  }
  return Json{{"ok", true}};
}

Json Api::get_all_llm_models() {
  return model_list(llm_models(), ModelKind::Language, [this](const std::string& name) { return is_llm_installed(name); });
}

Json Api::download_llm_start(const std::string& name) {
  return start_download(_downloads, ModelKind::Language, name);
}

// Without vesk:: the call would find this method, which hides the namespace's function of the same
// name.
Json Api::cancel_download(const std::string& name) { return vesk::cancel_download(*_downloads, name); }

Json Api::delete_llm_model(const std::string& name) {
  if (!find_llm_model(name)) return Json{{"error", "Unknown model"}};
  if (download_running(*_downloads, name)) return Json{{"error", kDownloadRunning}};
  try {
    std::error_code ec;
    // A file that is already absent sets no error, so a delete that stopped halfway can be
    // repeated. A real failure returns here, before the loaded model or its setting is touched.
    fs::remove(llm_model_file(name), ec);
    if (ec) return Json{{"error", ec.message() + ": " + llm_model_file(name).string()}};
    fs::remove(llm_marker_file(name), ec);
    if (ec) return Json{{"error", ec.message() + ": " + llm_marker_file(name).string()}};
    discard_partial_download(ModelKind::Language, name);
    bool was_loaded = false;
    {
      std::lock_guard lock(_llm_mu);
      if (_llm_model_name && *_llm_model_name == name) {
        was_loaded = true;
        _llm_obj.store(nullptr);
        _llm_model_name.reset();
      }
    }
    if (was_loaded) _config.erase("llm_model");
  } catch (const std::exception& e) {
    // Exceptions from the steps above reach the page as an `error` entry, the same shape as the
    // early returns.
    return failure_result(e);
  }
  return Json{{"ok", true}};
}

}  // namespace vesk
