/*
 * Keeps a recording on disk as a 16-bit mono WAV file while it is still being made, and finds and
 * repairs such files afterwards. A background thread wakes at intervals, takes the samples that
 * are new since its last pass, appends them and rewrites the header to match, so the file is
 * playable up to the last completed pass. Stopping joins that thread before one last pass on the
 * caller's thread, which picks up the tail. The first failure ends the writing and removes the
 * file, but samples go on being taken. For files left behind, the header is rebuilt from the
 * file's size.
 */
#include "dictation/recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "core/data_folder.h"
#include "core/logging.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderBytes = 44;
// A WAV file counts its bytes in 32 bits.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;

// Low byte first, as WAV requires, whatever the processor's own order: 0x12345678 becomes 78 56 34
// 12.
void put_u32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

// 16-bit PCM, one channel.
void make_header(unsigned char* h, int rate, std::uint64_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so 1000 bytes of samples give
  // 1036.
  put_u32(h + 4, static_cast<std::uint32_t>(36 + data_bytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 1);  // one channel
  put_u32(h + 24, static_cast<std::uint32_t>(rate));
  // Bytes per second: at 16000 Hz with 2 bytes a sample, 32000.
  put_u32(h + 28, static_cast<std::uint32_t>(rate * 2));
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, static_cast<std::uint32_t>(data_bytes));
}

// Loops because one call may write less than asked. A negative `at` writes at the descriptor's own
// position and advances it; otherwise the write goes to that offset and the position stays put.
void write_all(int fd, const void* data, size_t size, off_t at, const fs::path& path) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = at < 0 ? ::write(fd, p, size) : ::pwrite(fd, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    p += n;
    size -= static_cast<size_t>(n);
    if (at >= 0) at += n;
  }
}

// Tells apart recordings that one process starts within the same second; the process id in the
// name does so between processes.
std::atomic<unsigned> g_count{0};

}  // namespace

RecordingFile::RecordingFile(const fs::path& folder, int rate, std::uint64_t max_samples)
    : rate_(rate), max_samples_(std::min<std::uint64_t>(max_samples, kMaxDataBytes / 2)) {
  std::error_code ec;
  create_private_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot make " + folder.string() + ": " + ec.message());
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  path_ = folder / ("recording-" + std::string(stamp) + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(g_count.fetch_add(1)) + ".wav");
  // O_EXCL makes an existing name an error instead of overwriting another recording.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path_.string());
  unsigned char header[kHeaderBytes];
  // A header for zero samples reserves the first 44 bytes, so that appended samples follow it.
  make_header(header, rate_, 0);
  try {
    write_all(fd_, header, sizeof header, -1, path_);
  } catch (...) {
    ::close(fd_);
    ::unlink(path_.c_str());
    throw;
  }
}

RecordingFile::~RecordingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RecordingFile::append(const float* samples, size_t count) {
  // samples_ never passes max_samples_, so the subtraction cannot wrap; samples beyond the limit
  // are dropped silently.
  count = static_cast<size_t>(std::min<std::uint64_t>(count, max_samples_ - samples_));
  if (count == 0) return;
  std::vector<std::int16_t> pcm(count);
  for (size_t i = 0; i < count; ++i) {
    // NaN and infinities become silence, since clamping would let a NaN through to lround. 1.0
    // gives 32767, -1.0 gives -32767 and 0.5 (16383.5) gives 16384.
    const float v = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    pcm[i] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
  }
  write_all(fd_, pcm.data(), pcm.size() * sizeof(std::int16_t), -1, path_);
  samples_ += count;
}

void RecordingFile::flush() {
  unsigned char header[kHeaderBytes];
  make_header(header, rate_, samples_ * 2);
  // Written at offset 0 without moving the append position, so the next samples still land at the
  // end.
  write_all(fd_, header, sizeof header, 0, path_);
  if (::fdatasync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "cannot flush " + path_.string());
}

RecordingSpool::RecordingSpool(std::unique_ptr<RecordingFile> file, Take take, Failed failed)
    : file_(std::move(file)), take_(std::move(take)), on_failure_(std::move(failed)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, kSpoolInterval, [this] { return stop_; });
      if (stop_) break;
      // Unlocked during the pass, so that a stop request does not wait for the disk just to set
      // stop_.
      lock.unlock();
      turn();
      lock.lock();
    }
  });
}

// Makes no last pass: without finish(), samples since the latest pass are not written. The join
// must come before the members the thread uses are destroyed.
RecordingSpool::~RecordingSpool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordingSpool::turn() {
  try {
    // Taken even when the file has failed: what is taken is also kept for recognition.
    const std::vector<float> more = take_(taken_);
    // Counted before the write, so a failed write does not make the next pass take the same
    // samples again.
    taken_ += more.size();
    if (failed_) return;
    file_->append(more.data(), more.size());
    file_->flush();
  } catch (const std::exception& e) {
    failed_ = true;
    log_api().error("The recording is no longer written to disk: %s", e.what());
    std::error_code ec;
    std::filesystem::remove(file_->path(), ec);
    if (ec) log_api().warning("The cut recording %s could not be removed: %s", file_->path().string(), ec.message());
    if (on_failure_) {
      try {
        on_failure_(write_failure_reason(e));
      } catch (const std::exception& told) {
        log_api().warning("The failed recording could not be told: %s", told.what());
      }
    }
  }
}

std::string write_failure_reason(const std::exception& e) {
  // The code's message is the bare system reason, such as "No space left on device", without the
  // path that what() carries.
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
  return e.what();
}

std::optional<fs::path> RecordingSpool::finish() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // With the thread joined, nothing else touches taken_, failed_ or the file, so this pass needs
  // no lock.
  turn();
  if (failed_) return std::nullopt;
  return file_->path();
}

std::vector<fs::path> leftover_recordings(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("recording-", 0) == 0 && it->path().extension() == ".wav" && it->is_regular_file(ec)) {
      out.push_back(it->path());
    }
  }
  // The name starts with the time: the oldest comes first.
  std::sort(out.begin(), out.end());
  return out;
}

std::string recording_time_label(const fs::path& file) {
  // recording-YYYYMMDD-HHMMSS-...
  const std::string name = file.filename().string();
  // 26 characters reach through the dash after the seconds, so each substr below stays in range. A
  // time part of 142530 reads as "14:25".
  if (name.size() < 26) return "an earlier session";
  const std::string day = name.substr(10, 8);
  const std::string hm = name.substr(19, 2) + ":" + name.substr(21, 2);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y%m%d", &tm);
  if (day == today) return hm;
  return hm + " on " + day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2);
}

// Rewrites the header from the file's actual length, for a recording whose last samples were
// written but not yet counted. The rate is kept from the old header; a file too short or without
// the RIFF mark is left untouched.
void repair_recording_header(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size < kHeaderBytes) return;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  char riff[4] = {};
  if (::pread(fd, riff, 4, 0) != 4 || std::memcmp(riff, "RIFF", 4) != 0) {
    ::close(fd);
    return;
  }
  unsigned char rate_bytes[4] = {};
  if (::pread(fd, rate_bytes, 4, 24) == 4) {
    const std::uint32_t rate = rate_bytes[0] | rate_bytes[1] << 8 | rate_bytes[2] << 16 |
                               static_cast<std::uint32_t>(rate_bytes[3]) << 24;
    // Whole samples only.
    const std::uint64_t data = std::min<std::uint64_t>((size - kHeaderBytes) / 2 * 2, kMaxDataBytes);
    unsigned char header[kHeaderBytes];
    make_header(header, static_cast<int>(rate), data);
    try {
      write_all(fd, header, sizeof header, 0, file);
    } catch (const std::exception& e) {
      log_api().warning("%s", e.what());
    }
  }
  ::close(fd);
}

}  // namespace vesk
