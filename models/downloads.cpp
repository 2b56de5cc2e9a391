// Download jobs: the start rule, the poll, and the one streaming loop and job ending that the
// speech-model and the language-model installers share.
#include "models/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/threads.h"
#include "dictation/catalogue.h"
#include "core/http.h"
#include "models/hub.h"
#include "postprocess/llm_catalogue.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::runtime_error(std::string(std::strerror(errno)) + ": " + what + " " + path.string());
}

// A local file written with plain system calls, so that every failure (a full disk, a size
// limit) surfaces at the write that meets it.
class OutFile {
 public:
  explicit OutFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_errno("cannot create", path);
  }
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write_all(const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot write", path_);
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno("cannot write", path_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

void write_empty_file(const fs::path& path) { OutFile(path).close(); }

bool in_catalogue(ModelKind kind, const std::string& name) {
  return kind == ModelKind::Speech ? find_speech_model(name) != nullptr
                                   : find_llm_model(name) != nullptr;
}

Json new_record() {
  return Json{{"progress", 0.0}, {"phase", "fetching"}, {"downloaded", 0}, {"total", 0},
              {"speed", 0.0}};
}

// The size that a HEAD reply reports: its Content-Length as a whole number, 0 when the
// header is missing or empty. Throws when the header is something else.
std::int64_t reported_size(const HttpResponse& r) {
  const auto v = r.header("Content-Length");
  if (!v || v->empty()) return 0;
  std::int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
      throw std::runtime_error("invalid Content-Length: " + *v);
    }
    n = n * 10 + (c - '0');
  }
  return n;
}

// One job's view of its progress record, with the counters of the streaming loop.
class Job {
 public:
  Job(DownloadTables& tables, std::string name) : tables_(tables), name_(std::move(name)) {
    std::lock_guard lock(tables_.lock);
    timeouts_ = tables_.timeouts;
  }

  const DownloadTimeouts& timeouts() const { return timeouts_; }

  // Enters the downloading phase: total and phase together, counters started once per job.
  void begin(std::int64_t total) {
    total_ = total;
    downloaded_ = 0;
    window_start_ = Clock::now();
    window_bytes_ = 0;
    speed_ = 0.0;
    last_update_ = window_start_;
    std::lock_guard lock(tables_.lock);
    if (Json* r = record()) {
      (*r)["total"] = total;
      (*r)["phase"] = "downloading";
    }
  }

  // The streaming loop over one file; returns the bytes written to it.
  std::int64_t fetch(const std::string& url, const fs::path& dest, double timeout_s) {
    OutFile out(dest);
    std::int64_t written = 0;
    HttpRequest req;
    req.url = url;
    req.timeout_s = timeout_s;
    http_perform(req, [&](const char* data, size_t n) {
      out.write_all(data, n);
      written += static_cast<std::int64_t>(n);
      downloaded_ += static_cast<std::int64_t>(n);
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
    });
    out.close();
    return written;
  }

  void set_complete() {
    std::lock_guard lock(tables_.lock);
    if (Json* r = record()) (*r)["progress"] = 1.0;
  }

  void pause_before_success() {
    std::this_thread::sleep_for(std::chrono::duration<double>(timeouts_.final_pause));
  }

  // Posts the finished result, then (in a separate hold of the lock) leaves the active table.
  void end(const std::optional<std::string>& error) {
    {
      std::lock_guard lock(tables_.lock);
      tables_.done[name_] = Json{{"error", error ? Json(*error) : Json(nullptr)}};
    }
    std::lock_guard lock(tables_.lock);
    tables_.active.erase(name_);
  }

 private:
  Json* record() {
    auto it = tables_.active.find(name_);
    return it == tables_.active.end() ? nullptr : &it->second;
  }

  void publish() {
    std::lock_guard lock(tables_.lock);
    Json* r = record();
    if (!r) return;
    (*r)["downloaded"] = downloaded_;
    (*r)["speed"] = speed_;
    if (total_ != 0) {
      (*r)["progress"] =
          std::min(0.99, static_cast<double>(downloaded_) / static_cast<double>(total_));
    } else {
      (*r)["progress"] = 0;
    }
  }

  DownloadTables& tables_;
  std::string name_;
  DownloadTimeouts timeouts_;
  std::int64_t total_ = 0;
  std::int64_t downloaded_ = 0;
  Clock::time_point window_start_;
  std::int64_t window_bytes_ = 0;
  double speed_ = 0.0;
  Clock::time_point last_update_;
};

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
  if (repo_path.empty() || rel.has_root_path()) {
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

bool has_size(const fs::path& p, std::int64_t size) {
  std::error_code ec;
  const auto s = fs::file_size(p, ec);
  return !ec && static_cast<std::int64_t>(s) == size;
}

struct Planned {
  std::string url;
  fs::path dest;
  std::int64_t written = 0;
};

}  // namespace

std::string format_size(int size_mb) {
  if (size_mb >= 1000) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GB", size_mb / 1000.0);
    return buf;
  }
  return std::to_string(size_mb) + " MB";
}

Json accept_download(DownloadTables& tables, ModelKind kind, const std::string& name) {
  std::lock_guard lock(tables.lock);
  if (tables.active.count(name)) return Json{{"error", "Already downloading this model"}};
  if (!in_catalogue(kind, name)) return Json{{"error", "Unknown model"}};
  tables.active[name] = new_record();
  return Json{{"ok", true}};
}

Json start_download(const std::shared_ptr<DownloadTables>& tables, ModelKind kind,
                    const std::string& name) {
  Json r = accept_download(*tables, kind, name);
  if (!r.contains("ok")) return r;
  start_thread("download " + name, [tables, kind, name] {
    if (kind == ModelKind::Speech) {
      run_speech_download(*tables, name);
    } else {
      run_llm_download(*tables, name);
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

void run_speech_download(DownloadTables& tables, const std::string& name) {
  Job job(tables, name);
  const auto* entry = find_speech_model(name);
  const fs::path models_dir = app_paths().models_dir;
  const fs::path dir = models_dir / name;
  std::error_code ec;
  // An installed model stays in place and usable until the new copy is complete; a fresh
  // download writes straight into the model folder, which counts as partial until the marker.
  const bool reinstall = fs::exists(dir / ".complete", ec);
  const fs::path work = reinstall ? models_dir / ("." + name + ".download") : dir;
  const fs::path vad_final = models_dir / VAD_FILE;
  const fs::path vad_part = models_dir / ("." + std::string(VAD_FILE) + "." + name + ".part");
  bool fetch_vad = false;
  try {
    if (!entry) throw std::runtime_error("Unknown model");
    if (fs::exists(work, ec)) fs::remove_all(work, ec);
    fs::create_directories(work);

    std::vector<Planned> plan;
    for (const auto& path : hub_list_files(entry->repo, job.timeouts().listing)) {
      plan.push_back({hub_file_url(entry->repo, path), local_path(work, path)});
    }
    fetch_vad = !fs::exists(vad_final, ec);
    if (fetch_vad) plan.push_back({hub_file_url(VAD_REPO, VAD_FILE), vad_part});

    std::int64_t total = 0;
    for (const auto& p : plan) {
      try {
        total += reported_size(http_head(p.url, job.timeouts().size_request));
      } catch (const std::exception&) {
        // An unknown size counts as 0; the file is still fetched.
      }
    }
    job.begin(total);

    for (auto& p : plan) {
      fs::create_directories(p.dest.parent_path());
      p.written = job.fetch(p.url, p.dest, job.timeouts().speech_file);
    }
    // Every fetched file must still be whole: a folder that lost files never gets a marker.
    for (const auto& p : plan) {
      if (!has_size(p.dest, p.written)) {
        throw std::runtime_error("Model files were removed during the download");
      }
    }
    if (fetch_vad) fs::rename(vad_part, vad_final);
    if (!fs::exists(vad_final)) throw std::runtime_error("Voice activity model is missing");

    write_empty_file(work / ".complete");
    if (reinstall) {
      const fs::path old = models_dir / ("." + name + ".old");
      fs::remove_all(old, ec);
      fs::rename(dir, old);
      try {
        fs::rename(work, dir);
      } catch (...) {
        fs::rename(old, dir, ec);
        throw;
      }
      fs::remove_all(old, ec);
    }
    job.set_complete();
    job.pause_before_success();
    job.end(std::nullopt);
  } catch (...) {
    const std::string msg = failure_text(std::current_exception());
    fs::remove_all(work, ec);
    if (fetch_vad) fs::remove(vad_part, ec);
    job.end(msg);
  }
}

void run_llm_download(DownloadTables& tables, const std::string& name) {
  Job job(tables, name);
  const auto* entry = find_llm_model(name);
  const fs::path file = llm_model_file(name);
  const fs::path marker = llm_marker_file(name);
  std::error_code ec;
  // An installed model file is replaced only once its successor is complete.
  const bool reinstall = fs::exists(marker, ec);
  const fs::path target =
      reinstall ? file.parent_path() / ("." + name + ".gguf.download") : file;
  try {
    if (!entry) throw std::runtime_error("Unknown model");
    fs::create_directories(app_paths().llm_models_dir);
    const std::string url = hub_file_url(entry->repo, entry->filename);
    const std::int64_t total = reported_size(http_head(url, job.timeouts().size_request));
    job.begin(total);
    const std::int64_t written = job.fetch(url, target, job.timeouts().llm_file);
    job.set_complete();
    if (!has_size(target, written)) {
      throw std::runtime_error("Model file was removed during the download");
    }
    if (reinstall) fs::rename(target, file);
    write_empty_file(marker);
    job.pause_before_success();
    job.end(std::nullopt);
  } catch (...) {
    const std::string msg = failure_text(std::current_exception());
    fs::remove(target, ec);
    if (!reinstall) fs::remove(marker, ec);
    job.end(msg);
  }
}

}  // namespace vesk
