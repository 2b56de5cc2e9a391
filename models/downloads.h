#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json_text.h"

namespace vesk {

// Time limits of the download jobs, in seconds. Tests shorten them before starting jobs.
struct DownloadTimeouts {
  double listing = 15;       // each request of the repository's commit and file list
  double size_request = 15;  // unused: sizes come from the file list
  double speech_file = 60;   // each wait for data of a speech model's file
  double llm_file = 120;     // each wait for data of a language model's file
  double final_pause = 0.5;  // full bar shown before a success is posted
  // A transfer slower than stall_floor bytes a second over stall_window seconds is stalled.
  double stall_floor = 1024;
  double stall_window = 30;
  // Tries of one request when it fails in a passing way (reset, 5xx, time-out, stall), with
  // pauses of retry_pause, then twice that, and so on, in between.
  int tries = 4;
  double retry_pause = 1;
};

// The download tables: running jobs' progress records and finished results not yet polled,
// both guarded by one plain lock. The lock is held only for short steps on the tables, never
// during network or file work.
struct DownloadTables {
  std::mutex lock;
  std::map<std::string, Json> active;  // model name -> progress record
  std::map<std::string, Json> done;    // model name -> finished result
  DownloadTimeouts timeouts;           // read by each job when it starts
  // Cancel flags of the running jobs, by model name.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancels;
  // Redirects may lead only to https addresses, also from a plain-http endpoint (from an
  // https endpoint they always must).
  bool https_redirects_only = false;
};

// The voice-activity model that recognition uses, kept beside the speech models and fetched
// by the first speech-model download that finds it missing, or on its own (a speech model put
// in place by hand) as the download named VOICE_ACTIVITY.
inline constexpr const char* VAD_REPO = "ggml-org/whisper-vad";
inline constexpr const char* VAD_FILE = "ggml-silero-v6.2.0.bin";
inline constexpr const char* VOICE_ACTIVITY = "voice-activity";
// Its size in MB, the bound of its download.
inline constexpr int VAD_SIZE_MB = 1;

enum class ModelKind { Speech, Language, VoiceActivity };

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

// Asks the running job of the name to stop; it keeps what it fetched for a later resume and
// ends with the finished result {"error": "Download cancelled", "cancelled": true}.
// Returns {"ok": true}, or {"error": ...} when no such job runs.
Json cancel_download(DownloadTables& tables, const std::string& name);

// Bytes kept on disk from an interrupted download of the model, ready to be resumed; 0 when
// there are none.
std::int64_t partial_download_bytes(ModelKind kind, const std::string& name);

// Removes what an interrupted download of the model left (its kept bytes included).
void discard_partial_download(ModelKind kind, const std::string& name);

// Tidies the model folders after an earlier run: a replaced copy that a crash left behind is
// put back or removed, and download leftovers of names outside the catalogues are removed.
// Kept partial downloads stay for their resume.
void tidy_model_folders();

// Bounds on what one download may bring: at most this many files in the repository, and at
// most twice the catalogue's size plus 64 MB in all.
inline constexpr std::size_t kMaxRepositoryFiles = 1000;
std::int64_t max_download_bytes(int catalogue_size_mb);

// What a failed download means for the user, in words, with what they can do: a refused or
// missing file, an unreachable or failing server, a full or read-only disk. Failures without
// a plainer sentence keep their own text.
std::string download_failure_words(std::exception_ptr failure);

// The job bodies, run on the job's thread after accept_download. Each ends with a posted
// finished result and the removal of the active entry, whatever happens.
void run_speech_download(DownloadTables& tables, const std::string& name);
void run_llm_download(DownloadTables& tables, const std::string& name);
// The voice-activity model alone, checked against the listing's size and digest and moved into
// place whole.
void run_vad_download(DownloadTables& tables);

}  // namespace vesk
