#pragma once

// The recording on disk while it is captured: a 16-bit WAV in the data folder's "recordings"
// folder, readable by the user only, brought up to date every two seconds, so that a crash, a
// kill or a power cut loses at most those seconds of what the user said. Once its text is in
// the history it is removed, or kept as the last recording for Retry; one that a crash left
// behind is recognised at the next start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

inline constexpr const char* kRecordingsFolder = "recordings";
// The recording of the newest history entry, kept for Retry.
inline constexpr const char* kLastRecording = "last-recording.wav";
// How often the file is brought up to date and flushed to disk.
inline constexpr std::chrono::milliseconds kSpoolInterval{2000};

// The WAV file of one recording, written as the samples come.
class RecordingFile {
 public:
  // Creates a new file (mode 0600) named after the local time in `folder` (made 0700 when
  // missing). Throws with the reason when it cannot.
  RecordingFile(const std::filesystem::path& folder, int rate, std::uint64_t max_samples);
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // Appends samples (beyond `max_samples` they are dropped); throws on a failed write.
  void append(const float* samples, size_t count);
  // Brings the header's sizes up to date and flushes the file to disk; throws on failure.
  void flush();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int rate_;
  std::uint64_t max_samples_;
  std::uint64_t samples_ = 0;
};

// Writes a running recording to its file on a thread of its own: every kSpoolInterval it
// takes the samples captured since the last turn (`take`, called with the count of samples
// already taken, returns the ones after them) and appends them. The capture callback never
// waits for the disk.
// A write that fails (a full disk) ends the writing: the part written is removed at once, so
// that no cut recording is left for the next start to recover beside the dictation's own
// text, and `failed` is told why (from the thread that found it, once). The spool goes on
// taking after that, so that the taker can keep the samples in memory.
class RecordingSpool {
 public:
  using Take = std::function<std::vector<float>(std::uint64_t taken)>;
  using Failed = std::function<void(const std::string& reason)>;
  RecordingSpool(std::unique_ptr<RecordingFile> file, Take take, Failed failed = {});
  ~RecordingSpool();
  // The last samples written and flushed; the thread ends. Returns the file's path, or
  // nothing when writing failed (the failure has been logged and told, the file removed).
  std::optional<std::filesystem::path> finish();

 private:
  void turn();
  std::unique_ptr<RecordingFile> file_;
  Take take_;
  Failed on_failure_;
  std::uint64_t taken_ = 0;
  bool failed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: started when everything above exists
};

// Why a write of a recording failed, in the system's words ("No space left on device").
std::string write_failure_reason(const std::exception& e);

// The recordings a crash left in `folder`, oldest first (not the kept last recording).
std::vector<std::filesystem::path> leftover_recordings(const std::filesystem::path& folder);

// "10:42", or "10:42 on 2026-12-15" when the recording is not from today: when a recording
// (named by RecordingFile) was made, for the notice of its recovery.
std::string recording_time_label(const std::filesystem::path& file);

// Sets a recording's header sizes from the file's length: a power cut may have kept the data
// but not the header that counted it (or the other way round).
void repair_recording_header(const std::filesystem::path& file);

}  // namespace vesk
