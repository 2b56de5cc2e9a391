#pragma once

// The model store: the catalogues as the page lists them, download jobs and deletion.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/json_text.h"
#include "core/surface.h"
#include "models/downloads.h"

namespace vesk {

// What the store asks of the features that hold a loaded model when that model's files go.
struct LoadedModels {
  // Each drops the loaded model when it has this name; true when it did.
  std::function<bool(const std::string& name)> drop_speech;
  std::function<bool(const std::string& name)> drop_llm;
};

class ModelStore {
 public:
  ModelStore(LoadedModels loaded, Settings& config, UserSurface& surface);

  Json status();  // the poll: running records, finished results once
  Json speech_models();
  Json start_speech(const std::string& name);
  Json delete_speech(const std::string& name);
  Json llm_models();
  Json start_llm(const std::string& name);
  Json delete_llm(const std::string& name);
  // Stops a running download; its data so far is kept for a later resume.
  Json cancel(const std::string& name);

  // The voice-activity model that auto-stop, the live words and the checks of every word
  // need: {"state": "ok"} or {"state": "missing" | "damaged", "file", "downloading"}.
  Json voice_activity();
  // Starts its download on its own.
  Json start_voice_activity();
  // After a look at the models folder: when a speech model is installed and the
  // voice-activity model is missing or damaged, a copy put beside a model folder's files is
  // taken when it loads; else its download starts (once a run: after that the page offers it).
  // True when a copy was taken.
  bool provide_voice_activity();

  // ---- state ---------------------------------------------------------------------------
  LoadedModels _loaded;
  Settings& _config;
  UserSurface& _surface;
  // Download tables: one lock over both tables and every record in them.
  std::shared_ptr<DownloadTables> _downloads;  // shared with the running jobs
  std::atomic<bool> _vad_fetch_started{false};  // provide_voice_activity's download, once a run
};

}  // namespace vesk
