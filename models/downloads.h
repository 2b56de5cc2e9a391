#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json_text.h"

namespace vesk {

// Time limits of the download jobs, in seconds. Tests shorten them before starting jobs.
struct DownloadTimeouts {
  double listing = 15;       // the repository's file list
  double size_request = 15;  // each HEAD request that learns a size
  double speech_file = 60;   // each file request of a speech model
  double llm_file = 120;     // the file request of a language model
  double final_pause = 0.5;  // full bar shown before a success is posted
};

// The download tables: running jobs' progress records and finished results not yet polled,
// both guarded by one plain lock. The lock is held only for short steps on the tables, never
// during network or file work.
struct DownloadTables {
  std::mutex lock;
  std::map<std::string, Json> active;  // model name -> progress record
  std::map<std::string, Json> done;    // model name -> finished result
  DownloadTimeouts timeouts;           // read by each job when it starts
};

// The voice-activity model that recognition uses, kept beside the speech models and fetched
// by the first speech-model download that finds it missing.
inline constexpr const char* VAD_REPO = "ggml-org/whisper-vad";
inline constexpr const char* VAD_FILE = "ggml-silero-v6.2.0.bin";

enum class ModelKind { Speech, Language };

// Size text of a whole number of megabytes: "485 MB", "1.5 GB".
std::string format_size(int size_mb);

// The start rule without the thread: under one hold of the lock, refuses a name that is
// running ("Already downloading this model") or not in the kind's catalogue ("Unknown
// model"), else inserts a fresh progress record. Returns {"ok": true} or {"error": ...}.
Json accept_download(DownloadTables& tables, ModelKind kind, const std::string& name);

// The start rule: accept_download, then the job on a background thread of its own.
Json start_download(const std::shared_ptr<DownloadTables>& tables, ModelKind kind,
                    const std::string& name);

// The poll: copies of the running records, and each finished result exactly once.
Json poll_downloads(DownloadTables& tables);

// Whether a job for the name is running (its entry is in the active table).
bool download_running(DownloadTables& tables, const std::string& name);

// The job bodies, run on the job's thread after accept_download. Each ends with a posted
// finished result and the removal of the active entry, whatever happens.
void run_speech_download(DownloadTables& tables, const std::string& name);
void run_llm_download(DownloadTables& tables, const std::string& name);

}  // namespace vesk
