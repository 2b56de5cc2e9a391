// Download jobs: the start rule, the poll, and the one streaming loop and job ending that the
// speech-model and the language-model installers share.
#include "models/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/threads.h"
#include "dictation/catalogue.h"
#include "models/hub.h"
#include "models/part_file.h"
#include "postprocess/llm_catalogue.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::runtime_error(file_error_text(errno, what, path));
}

// Flushes a folder's entries (a rename, a new file) to the disk.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open the folder", dir);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  if (rc != 0 && errno != EINVAL) throw_errno("cannot flush the folder", dir);
}

// Writes a small file durably: data, flush, then the folder's entry.
void write_file_synced(const fs::path& path, const std::string& text) {
  PartFile f(path, 0);
  f.write_all(text.data(), text.size());
  f.sync_and_close();
  sync_dir(path.parent_path());
}

std::string read_small(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return 0;
  const auto s = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(s);
}

bool in_catalogue(ModelKind kind, const std::string& name) {
  switch (kind) {
    case ModelKind::Speech:
      return find_speech_model(name) != nullptr;
    case ModelKind::Language:
      return find_llm_model(name) != nullptr;
    case ModelKind::VoiceActivity:
      return name == VOICE_ACTIVITY;
  }
  return false;
}

Json new_record() {
  return Json{{"progress", 0.0}, {"phase", "fetching"}, {"downloaded", 0}, {"total", 0},
              {"speed", 0.0}};
}

// A failure that ends a job; its text is what the page shows.
struct JobCancelled : std::runtime_error {
  JobCancelled() : std::runtime_error("Download cancelled") {}
};

// The staging folder of a model's download: hidden, never a model, kept between attempts.
fs::path staging_dir(ModelKind kind, const std::string& name) {
  return kind == ModelKind::Language ? app_paths().llm_models_dir / ("." + name + ".download")
                                     : app_paths().models_dir / ("." + name + ".download");
}

// Bytes that one try of a file must bring for the tries to be counted afresh.
constexpr std::int64_t kFreshTriesAfter = 1 << 20;

// One file of a job: where it comes from, where its bytes land, what it must be.
struct FileTask {
  std::string label;  // the repository path, for messages
  std::string url;
  fs::path part;
  std::int64_t size = 0;
  std::optional<std::string> sha256;
};

// One job's view of its progress record and cancel flag, with the counters of the streaming
// loop, and the fetch of one file with its resume, retries and checks.
class Job {
 public:
  Job(DownloadTables& tables, std::string name) : tables_(tables), name_(std::move(name)) {
    std::lock_guard lock(tables_.lock);
    timeouts_ = tables_.timeouts;
    https_only_ = tables_.https_redirects_only;
    auto& flag = tables_.cancels[name_];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    cancel_ = flag;
  }

  const DownloadTimeouts& timeouts() const { return timeouts_; }

  HubRequestOptions hub_options() const {
    HubRequestOptions o;
    o.timeout_s = timeouts_.listing;
    o.stall_floor_bps = timeouts_.stall_floor;
    o.stall_window_s = timeouts_.stall_window;
    o.https_redirects_only = https_only_;
    o.cancel = cancel_.get();
    return o;
  }

  // A request of the Hub, tried again after passing failures.
  template <typename F>
  auto with_retries(F&& f) -> decltype(f()) {
    for (int attempt = 1;; ++attempt) {
      try {
        return f();
      } catch (const HttpError& e) {
        if (e.kind() == HttpFailure::Cancelled) throw JobCancelled();
        if (!e.transient() || attempt >= timeouts_.tries) throw;
        pause_before_retry(attempt);
      }
    }
  }

  // Enters the downloading phase: total and phase together, counters started once per job;
  // `present` bytes are already on disk from an earlier attempt.
  void begin(std::int64_t total, std::int64_t present) {
    total_ = total;
    downloaded_ = present;
    window_start_ = Clock::now();
    window_bytes_ = present;
    speed_ = 0.0;
    last_update_ = window_start_;
    std::lock_guard lock(tables_.lock);
    if (Json* r = record()) {
      (*r)["total"] = total;
      (*r)["phase"] = "downloading";
      (*r)["downloaded"] = present;
      (*r)["progress"] = fraction();
    }
  }

  // Fetches one file into its part file: resumes what an earlier attempt kept, checks the
  // whole against the listed size and digest, and flushes it to the disk.
  void fetch(const FileTask& t, double timeout_s) {
    std::int64_t have = file_size_or_zero(t.part);
    // Kept bytes are a base for a resume only when the digest will vouch for them: after a
    // crash a file may keep its length but not its data. Files without one are small.
    if (have > t.size || (have > 0 && !t.sha256)) {
      downloaded_ -= std::min(have, t.size);  // counted as present in begin()
      fs::remove(t.part);
      have = 0;
    }
    // Digested as the bytes are written, on a thread of the file's own, so that the thread
    // that receives does not wait for the digest.
    Sha256 hash;
    if (have > 0 && t.sha256) have = hash_existing(t, hash, have);
    PartFile out(t.part, have, t.sha256 ? PartFile::Reader([&hash](const char* d, size_t n) { hash.update(d, n); })
                                        : PartFile::Reader());
    for (int attempt = 1; have < t.size; ++attempt) {
      const std::int64_t before = have;
      try {
        stream(t, out, hash, have, timeout_s);
        if (have != t.size) {
          throw std::runtime_error(t.label + ": the server sent " + std::to_string(have) +
                                   " bytes, the file list gives " + std::to_string(t.size));
        }
      } catch (const HttpError& e) {
        if (e.kind() == HttpFailure::Cancelled) throw JobCancelled();
        // A try that moved on by a good piece counts the tries afresh; a line that drops
        // every few bytes still ends after the last try.
        if (have - before >= kFreshTriesAfter) attempt = 1;
        if (!e.transient() || attempt >= timeouts_.tries) {
          throw HttpError(t.label + ": " + e.what(), e.status(), e.kind());
        }
        pause_before_retry(attempt);
      }
    }
    if (t.sha256) publish_phase("verifying");
    out.sync_and_close();
    if (t.sha256) {
      const std::string got = hash.hex();
      if (got != *t.sha256) {
        std::error_code ec;
        fs::remove(t.part, ec);  // wrong bytes are no base for a resume
        downloaded_ -= have;
        throw std::runtime_error(t.label + ": the downloaded file is damaged (SHA-256 " + got +
                                 ", expected " + *t.sha256 + ")");
      }
      publish_phase("downloading");
    }
  }

  void set_complete() {
    std::lock_guard lock(tables_.lock);
    if (Json* r = record()) (*r)["progress"] = 1.0;
  }

  void pause_before_success() {
    std::this_thread::sleep_for(std::chrono::duration<double>(timeouts_.final_pause));
  }

  void check_cancel() const {
    if (cancel_->load()) throw JobCancelled();
  }

  // Posts the finished result, then (in a separate hold of the lock) leaves the active table.
  // A failure's result holds its own text (`error`) and what it means for the user
  // (`message`).
  void end(const std::optional<std::string>& error, bool cancelled = false,
           const std::optional<std::string>& message = std::nullopt) {
    {
      std::lock_guard lock(tables_.lock);
      Json result{{"error", error ? Json(*error) : Json(nullptr)}};
      if (cancelled) result["cancelled"] = true;
      if (message) result["message"] = *message;
      tables_.done[name_] = std::move(result);
    }
    std::lock_guard lock(tables_.lock);
    tables_.active.erase(name_);
    auto it = tables_.cancels.find(name_);
    if (it != tables_.cancels.end() && it->second == cancel_) tables_.cancels.erase(it);
  }

 private:
  Json* record() {
    auto it = tables_.active.find(name_);
    return it == tables_.active.end() ? nullptr : &it->second;
  }

  Json fraction() const {
    if (total_ == 0) return 0;
    return std::min(0.99, static_cast<double>(downloaded_) / static_cast<double>(total_));
  }

  void publish() {
    std::lock_guard lock(tables_.lock);
    Json* r = record();
    if (!r) return;
    (*r)["downloaded"] = downloaded_;
    (*r)["speed"] = speed_;
    (*r)["progress"] = fraction();
  }

  void publish_phase(const char* phase) {
    std::lock_guard lock(tables_.lock);
    if (Json* r = record()) (*r)["phase"] = phase;
  }

  // Waits retry_pause * 2^(attempt-1) seconds, ending early on a cancel.
  void pause_before_retry(int attempt) {
    const auto until = Clock::now() + std::chrono::duration<double>(timeouts_.retry_pause * (1 << std::min(attempt - 1, 10)));
    while (Clock::now() < until) {
      check_cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    check_cancel();
  }

  // Digests the bytes an earlier attempt kept; returns how many of them stay (all of them,
  // or none when they cannot be read).
  std::int64_t hash_existing(const FileTask& t, Sha256& hash, std::int64_t have) {
    publish_phase("verifying");
    const int fd = ::open(t.part.c_str(), O_RDONLY | O_CLOEXEC);
    std::int64_t done = 0;
    if (fd >= 0) {
      std::vector<char> buf(1 << 20);
      while (done < have) {
        check_cancel_closing(fd);
        const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<std::int64_t>(buf.size(), have - done)));
        if (n <= 0) break;
        hash.update(buf.data(), static_cast<size_t>(n));
        done += n;
      }
      ::close(fd);
    }
    publish_phase("downloading");
    if (done == have) return have;
    hash.reset();
    downloaded_ -= have;
    return 0;
  }

  void check_cancel_closing(int fd) const {
    if (cancel_->load()) {
      ::close(fd);
      throw JobCancelled();
    }
  }

  // One request for the rest of the file (a range request when some of it is there). A
  // server that answers a range request with the whole file restarts the file.
  void stream(const FileTask& t, PartFile& out, Sha256& hash, std::int64_t& have, double timeout_s) {
    HttpRequest req;
    req.url = t.url;
    req.timeout_s = timeout_s;
    req.stall_floor_bps = timeouts_.stall_floor;
    req.stall_window_s = timeouts_.stall_window;
    req.https_redirects_only = https_only_;
    req.cancel = cancel_.get();
    if (have > 0) req.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
    const std::int64_t asked_from = have;
    http_perform(
        req,
        [&](const char* data, size_t n) {
          if (have + static_cast<std::int64_t>(n) > t.size) {
            throw std::runtime_error(t.label + ": the server sent more than the " + std::to_string(t.size) +
                                     " bytes that the file list gives");
          }
          out.write_all(data, n);
          have += static_cast<std::int64_t>(n);
          count(static_cast<std::int64_t>(n));
        },
        [&](const HttpResponse& r) {
          long long from = 0;
          if (r.status == 206) {
            const auto range = r.header("Content-Range");
            if (!range || std::sscanf(range->c_str(), "bytes %lld-", &from) != 1 || from != asked_from) {
              throw std::runtime_error(t.label + ": the server answered with another part of the file");
            }
          } else if (asked_from > 0) {
            // The whole file again: start it anew (the file first, so that its writer has
            // handed over every earlier byte).
            out.restart_at(0);
            hash.reset();
            downloaded_ -= have;
            have = 0;
          }
          if (const auto len = r.header("Content-Length"); len && !len->empty()) {
            const long long n = std::atoll(len->c_str());
            if (n != t.size - from) {
              throw std::runtime_error(t.label + ": the server's size (" + std::to_string(n + from) +
                                       " bytes) differs from the file list's (" + std::to_string(t.size) + ")");
            }
          }
        });
  }

  // The streaming loop's counters for `n` new bytes.
  void count(std::int64_t n) {
    downloaded_ += n;
    const auto now = Clock::now();
    const double window = std::chrono::duration<double>(now - window_start_).count();
    if (window >= 0.5) {
      speed_ = static_cast<double>(downloaded_ - window_bytes_) / window;
      window_start_ = now;
      window_bytes_ = downloaded_;
    }
    if (std::chrono::duration<double>(now - last_update_).count() >= 0.1) {
      publish();
      last_update_ = now;
    }
  }

  DownloadTables& tables_;
  std::string name_;
  DownloadTimeouts timeouts_;
  bool https_only_ = false;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::int64_t total_ = 0;
  std::int64_t downloaded_ = 0;
  Clock::time_point window_start_;
  std::int64_t window_bytes_ = 0;
  double speed_ = 0.0;
  Clock::time_point last_update_;
};

std::string failure_text(std::exception_ptr e);

// Ends a job with the failure under way: its text in the log and the result, and its words
// for the page.
void end_failed(Job& job, const std::string& name) {
  const std::exception_ptr failure = std::current_exception();
  const std::string text = failure_text(failure);
  log_api().error("Download of %s failed: %s", name, text);
  job.end(text, false, download_failure_words(failure));
}

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const fs::filesystem_error& f) {
    std::string msg = f.code().message();
    if (!f.path1().empty()) msg += ": " + f.path1().string();
    return msg;
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "Unknown error";
  }
}

// The local place of a repository path inside `dir`, or a failure when the path would lie
// outside it once its "." and ".." segments are resolved (absolute paths included).
fs::path local_path(const fs::path& dir, const std::string& repo_path) {
  const fs::path rel(repo_path);
  if (repo_path.empty() || rel.has_root_path() || repo_path.find('\0') != std::string::npos) {
    throw std::runtime_error("Refusing a repository path outside the model folder: " + repo_path);
  }
  const fs::path target = (dir / rel).lexically_normal();
  const fs::path inside = target.lexically_relative(dir.lexically_normal());
  if (inside.empty() || inside == "." || *inside.begin() == "..") {
    throw std::runtime_error("Refusing a repository path outside the model folder: " + repo_path);
  }
  if (inside == ".complete") {
    throw std::runtime_error("Refusing a repository file named like the completion marker");
  }
  return target;
}

// The one file of a pinned listing, with its size bound.
const HubFileInfo& listed_file(const HubSnapshot& snap, const std::string& repo, const std::string& path) {
  for (const auto& f : snap.files) {
    if (f.path == path) return f;
  }
  throw std::runtime_error("The repository " + repo + " has no file " + path);
}

void check_total(std::int64_t total, int size_mb, const std::string& repo) {
  if (total > max_download_bytes(size_mb)) {
    throw std::runtime_error("The repository " + repo + " holds " + std::to_string(total / 1000000) +
                             " MB, far more than the expected " + std::to_string(size_mb) +
                             " MB; refusing to download it");
  }
}

// The staging folder for the pinned versions: kept when it holds the same versions, else
// emptied. The versions are written down before any file.
void prepare_staging(const fs::path& staging, const std::string& pins) {
  std::error_code ec;
  const fs::path pin_file = staging / "revision";
  if (fs::exists(staging, ec) && read_small(pin_file) != pins) fs::remove_all(staging);
  fs::create_directories(staging);
  fs::remove(staging / "files" / ".complete", ec);  // a marker never waits in the staging folder
  if (read_small(pin_file) != pins) write_file_synced(pin_file, pins);
  sync_dir(staging.parent_path());
}

std::int64_t present_bytes(const std::vector<FileTask>& tasks) {
  std::int64_t n = 0;
  for (const auto& t : tasks) n += std::min(t.size, file_size_or_zero(t.part));
  return n;
}

// Puts back a copy that a crash left renamed aside during a replacement, or removes it.
void settle_old_copy(const fs::path& current, const fs::path& old, const fs::path& marker_in_current,
                     const fs::path& marker_in_old) {
  std::error_code ec;
  if (!fs::exists(old, ec)) return;
  if (!fs::exists(marker_in_current, ec) && fs::exists(marker_in_old, ec)) {
    fs::remove_all(current, ec);
    fs::rename(old, current, ec);
    sync_dir(current.parent_path());
  } else {
    fs::remove_all(old, ec);
  }
}

void tidy_leftovers();

std::int64_t tree_bytes(const fs::path& dir) {
  std::int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename() != "revision") n += file_size_or_zero(it->path());
  }
  return n;
}

}  // namespace

std::string format_size(int size_mb) {
  if (size_mb >= 1000) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GB", size_mb / 1000.0);
    return buf;
  }
  return std::to_string(size_mb) + " MB";
}

std::string download_failure_words(std::exception_ptr failure) {
  const std::string again = " Retry to try again.";
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    const std::string code = std::to_string(e.status());
    switch (e.kind()) {
      case HttpFailure::Connection:
        return "The model server could not be reached. Check the internet connection." + again;
      case HttpFailure::TimedOut:
      case HttpFailure::Stalled:
        return "The connection to the model server stopped sending data. Check the internet connection." + again;
      case HttpFailure::ServerStatus:
        return "The model server had a problem (error " + code + "). Try again in a few minutes.";
      case HttpFailure::ClientStatus:
        if (e.status() == 404 || e.status() == 410) {
          return "The model server no longer has this model's files (error " + code +
                 "). Try again later; if it persists, a newer VESK may list another source.";
        }
        if (e.status() == 401 || e.status() == 403) {
          return "The model server refused access to this model's files (error " + code + ").";
        }
        if (e.status() == 429) return "The model server is busy (too many requests). Try again in a few minutes.";
        return "The model server refused the download (error " + code + ")." + again;
      case HttpFailure::InsecureRedirect:
        return "The model server sent the download to an insecure address, which VESK refuses.";
      case HttpFailure::Cancelled:
        return "Download cancelled";
      case HttpFailure::Other:
        break;
    }
    return std::string("The download failed: ") + e.what();
  } catch (const std::exception& e) {
    // Disk failures name their cause first (file_error_text, filesystem errors).
    std::error_code code;
    if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) code = f->code();
    const std::string what = e.what();
    const auto is = [&](int err) {
      return code == std::errc(err) || what.rfind(std::string(std::strerror(err)) + ":", 0) == 0;
    };
    if (is(ENOSPC) || is(EDQUOT)) {
      return "There is not enough free space on the disk for this model. Free some space; Retry goes on where it stopped.";
    }
    if (is(EACCES) || is(EPERM) || is(EROFS)) {
      return "VESK may not write to its models folder (" + app_paths().models_dir.string() + ").";
    }
    if (what.find("is damaged") != std::string::npos) {
      return "A downloaded file was damaged on the way and was dropped." + again;
    }
    return "The download failed: " + what;
  } catch (...) {
    return "The download failed.";
  }
}

Json accept_download(DownloadTables& tables, ModelKind kind, const std::string& name) {
  std::lock_guard lock(tables.lock);
  if (tables.active.count(name)) return Json{{"error", "Already downloading this model"}};
  if (!in_catalogue(kind, name)) return Json{{"error", "Unknown model"}};
  tables.active[name] = new_record();
  tables.cancels[name] = std::make_shared<std::atomic<bool>>(false);
  return Json{{"ok", true}};
}

Json start_download(const std::shared_ptr<DownloadTables>& tables, ModelKind kind,
                    const std::string& name) {
  Json r = accept_download(*tables, kind, name);
  if (!r.contains("ok")) return r;
  start_thread("download " + name, [tables, kind, name] {
    switch (kind) {
      case ModelKind::Speech:
        run_speech_download(*tables, name);
        break;
      case ModelKind::Language:
        run_llm_download(*tables, name);
        break;
      case ModelKind::VoiceActivity:
        run_vad_download(*tables);
        break;
    }
  });
  return r;
}

Json poll_downloads(DownloadTables& tables) {
  std::lock_guard lock(tables.lock);
  Json done = Json::object();
  for (auto& [k, v] : tables.done) done[k] = v;
  tables.done.clear();
  Json active = Json::object();
  for (auto& [k, v] : tables.active) active[k] = v;
  return Json{{"active", std::move(active)}, {"done", std::move(done)}};
}

bool download_running(DownloadTables& tables, const std::string& name) {
  std::lock_guard lock(tables.lock);
  return tables.active.count(name) > 0;
}

std::int64_t max_download_bytes(int catalogue_size_mb) {
  return 2LL * catalogue_size_mb * 1000000 + 64LL * 1000000;
}

Json cancel_download(DownloadTables& tables, const std::string& name) {
  std::lock_guard lock(tables.lock);
  auto it = tables.cancels.find(name);
  if (!tables.active.count(name) || it == tables.cancels.end()) {
    return Json{{"error", "No download of this model is running"}};
  }
  it->second->store(true);
  return Json{{"ok", true}};
}

std::int64_t partial_download_bytes(ModelKind kind, const std::string& name) {
  if (!in_catalogue(kind, name)) return 0;
  return tree_bytes(staging_dir(kind, name));
}

void discard_partial_download(ModelKind kind, const std::string& name) {
  if (!in_catalogue(kind, name)) return;
  std::error_code ec;
  fs::remove_all(staging_dir(kind, name), ec);
}

void tidy_model_folders() {
  try {
    tidy_leftovers();
  } catch (const std::exception&) {
    // A folder that cannot be tidied now is tidied by the model's next download.
  }
}

namespace {
void tidy_leftovers() {
  std::error_code ec;
  const fs::path models_dir = app_paths().models_dir;
  const fs::path llm_dir = app_paths().llm_models_dir;
  for (const auto& m : speech_models()) {
    settle_old_copy(models_dir / m.name, models_dir / ("." + m.name + ".old"), models_dir / m.name / ".complete",
                    models_dir / ("." + m.name + ".old") / ".complete");
  }
  // Leftovers of names that are not (or no longer) in the catalogues, and the VAD model's
  // temporary files of an earlier layout.
  for (const auto& [dir, kind] : {std::pair{models_dir, ModelKind::Speech}, std::pair{llm_dir, ModelKind::Language}}) {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string f = it->path().filename().string();
      if (f.size() < 2 || f[0] != '.') continue;
      for (const char* suffix : {".download", ".old", ".part"}) {
        const std::string sx = suffix;
        if (f.size() > sx.size() + 1 && f.compare(f.size() - sx.size(), sx.size(), sx) == 0) {
          const std::string base = f.substr(1, f.size() - sx.size() - 1);
          const bool kept = sx == ".download" && in_catalogue(kind, base);
          if (!kept) fs::remove_all(it->path(), ec);
        }
      }
    }
  }
}

}  // namespace

void run_speech_download(DownloadTables& tables, const std::string& name) {
  Job job(tables, name);
  const auto* entry = find_speech_model(name);
  const fs::path models_dir = app_paths().models_dir;
  const fs::path dir = models_dir / name;
  const fs::path old = models_dir / ("." + name + ".old");
  const fs::path staging = staging_dir(ModelKind::Speech, name);
  const fs::path files = staging / "files";
  std::error_code ec;
  try {
    if (!entry) throw std::runtime_error("Unknown model");
    fs::create_directories(models_dir);
    settle_old_copy(dir, old, dir / ".complete", old / ".complete");
    // A folder without a marker that the loader takes was put in place by hand: it is replaced
    // like a download, only once the new one is whole. Any other is the remainder of an
    // earlier layout's interrupted download.
    const bool reinstall = is_speech_model_installed(name);
    if (!reinstall && fs::exists(dir, ec)) fs::remove_all(dir, ec);

    // Pin the repository (and the VAD model's when it is missing), list, and check every
    // bound before anything is written.
    HubListingLimits limits;
    limits.max_files = kMaxRepositoryFiles;
    const HubSnapshot snap = job.with_retries([&] { return hub_snapshot(entry->repo, limits, job.hub_options()); });
    const bool fetch_vad = !fs::exists(models_dir / VAD_FILE, ec);
    std::optional<HubSnapshot> vad;
    if (fetch_vad) vad = job.with_retries([&] { return hub_snapshot(VAD_REPO, limits, job.hub_options()); });

    std::vector<FileTask> tasks;
    std::int64_t total = 0;
    for (const auto& f : snap.files) {
      tasks.push_back({f.path, hub_file_url(entry->repo, f.path, snap.revision), local_path(files, f.path), f.size, f.sha256});
      total += f.size;
    }
    if (vad) {
      const HubFileInfo f = listed_file(*vad, VAD_REPO, VAD_FILE);
      tasks.push_back({VAD_FILE, hub_file_url(VAD_REPO, VAD_FILE, vad->revision), staging / "vad" / VAD_FILE, f.size, f.sha256});
      total += f.size;
    }
    check_total(total, entry->size_mb, entry->repo);

    std::string pins = std::string(entry->repo) + "@" + snap.revision + "\n";
    if (vad) pins += std::string(VAD_REPO) + "@" + vad->revision + "\n";
    prepare_staging(staging, pins);
    job.begin(total, present_bytes(tasks));

    for (const auto& t : tasks) {
      job.check_cancel();
      fs::create_directories(t.part.parent_path());
      job.fetch(t, job.timeouts().speech_file);
    }
    // Every file is flushed; now the folders' entries, the marker, and the move into place.
    for (const auto& t : tasks) sync_dir(t.part.parent_path());
    fs::create_directories(files);
    write_file_synced(files / ".complete", "");
    if (vad) {
      fs::rename(staging / "vad" / VAD_FILE, models_dir / VAD_FILE);
    }
    if (reinstall) {
      fs::remove_all(old, ec);
      fs::rename(dir, old);
      try {
        fs::rename(files, dir);
      } catch (...) {
        fs::rename(old, dir, ec);
        throw;
      }
      sync_dir(models_dir);
      fs::remove_all(old, ec);
    } else {
      fs::rename(files, dir);
    }
    sync_dir(models_dir);
    fs::remove_all(staging, ec);
    job.set_complete();
    job.pause_before_success();
    job.end(std::nullopt);
  } catch (const JobCancelled& c) {
    job.end(std::string(c.what()), /*cancelled=*/true);
  } catch (...) {
    end_failed(job, name);
  }
}

void run_llm_download(DownloadTables& tables, const std::string& name) {
  Job job(tables, name);
  const auto* entry = find_llm_model(name);
  const fs::path file = llm_model_file(name);
  const fs::path marker = llm_marker_file(name);
  const fs::path staging = staging_dir(ModelKind::Language, name);
  std::error_code ec;
  try {
    if (!entry) throw std::runtime_error("Unknown model");
    fs::create_directories(app_paths().llm_models_dir);
    const bool reinstall = fs::exists(marker, ec);
    // A model file without a marker is the remainder of an earlier layout's interrupted
    // download; with the staging folder it is never written before it is whole.
    if (!reinstall) fs::remove(file, ec);

    HubListingLimits limits;
    limits.max_files = kMaxRepositoryFiles;
    const HubSnapshot snap = job.with_retries([&] { return hub_snapshot(entry->repo, limits, job.hub_options()); });
    const HubFileInfo f = listed_file(snap, entry->repo, entry->filename);
    check_total(f.size, entry->size_mb, entry->repo);
    const FileTask task{entry->filename, hub_file_url(entry->repo, entry->filename, snap.revision),
                        staging / "model.gguf", f.size, f.sha256};

    prepare_staging(staging, std::string(entry->repo) + "@" + snap.revision + "\n");
    job.begin(f.size, present_bytes({task}));
    job.fetch(task, job.timeouts().llm_file);
    sync_dir(staging);
    job.set_complete();
    // The rename replaces an installed file in one step: it is whole before and after.
    fs::rename(task.part, file);
    sync_dir(file.parent_path());
    write_file_synced(marker, "");
    fs::remove_all(staging, ec);
    job.pause_before_success();
    job.end(std::nullopt);
  } catch (const JobCancelled& c) {
    job.end(std::string(c.what()), /*cancelled=*/true);
  } catch (...) {
    end_failed(job, name);
  }
}

void run_vad_download(DownloadTables& tables) {
  const std::string name = VOICE_ACTIVITY;
  Job job(tables, name);
  const fs::path models_dir = app_paths().models_dir;
  const fs::path staging = staging_dir(ModelKind::VoiceActivity, name);
  std::error_code ec;
  try {
    fs::create_directories(models_dir);
    HubListingLimits limits;
    limits.max_files = kMaxRepositoryFiles;
    const HubSnapshot snap = job.with_retries([&] { return hub_snapshot(VAD_REPO, limits, job.hub_options()); });
    const HubFileInfo f = listed_file(snap, VAD_REPO, VAD_FILE);
    check_total(f.size, VAD_SIZE_MB, VAD_REPO);
    const FileTask task{VAD_FILE, hub_file_url(VAD_REPO, VAD_FILE, snap.revision), staging / VAD_FILE, f.size, f.sha256};
    prepare_staging(staging, std::string(VAD_REPO) + "@" + snap.revision + "\n");
    job.begin(f.size, present_bytes({task}));
    job.fetch(task, job.timeouts().speech_file);
    sync_dir(staging);
    job.set_complete();
    // The rename puts the whole file in place in one step (a damaged one it replaces).
    fs::rename(task.part, models_dir / VAD_FILE);
    sync_dir(models_dir);
    fs::remove_all(staging, ec);
    job.pause_before_success();
    job.end(std::nullopt);
  } catch (const JobCancelled& c) {
    job.end(std::string(c.what()), /*cancelled=*/true);
  } catch (...) {
    end_failed(job, name);
  }
}

}  // namespace vesk
