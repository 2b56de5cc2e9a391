/*
 * Moves unreadable files out of the way and collects the sentences that tell the user.
 * keep_damaged_file renames, logs the outcome and hands its text to add_file_notice, which calls
 * the sink if there is one and otherwise appends to the pending text. Both are guarded by g_mu.
 * Setting a sink does not deliver text that is already pending; that waits for
 * take_damaged_file_notice.
 */
#include "core/notices.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/logging.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::string g_pending;
std::function<void(const std::string&)> g_sink;

// Renames without replacing an existing target; false with errno set on failure.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean the flag or the call is not supported, so the link below is tried.
  // Other errors, EEXIST among them, go to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // File systems without that flag: a new link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

std::optional<fs::path> keep_damaged_file(const fs::path& path, const std::string& reason,
                                          const std::string& consequence, const std::optional<std::string>& stuck) {
  const std::string name = path.filename().string();
  std::optional<fs::path> kept;
  int error = 0;
  // A taken name leads to the next number: if config.json.bad exists, config.json.bad.1 is tried.
  // Other errors end the search. If error is still 0 without a kept file, all 1000 names were
  // taken.
  for (int i = 0; i < 1000 && !kept; ++i) {
    fs::path target = path;
    target += i == 0 ? ".bad" : ".bad." + std::to_string(i);
    if (rename_no_replace(path, target)) {
      kept = target;
    } else if (errno != EEXIST) {
      error = errno;
      break;
    }
  }
  std::string text;
  if (kept) {
    log_vesk().warning("%s is damaged (%s); kept as %s", path.string(), reason, kept->string());
    text = "The file " + name + " was damaged and could not be read. It was kept as " +
           kept->filename().string() + ". " + consequence;
  } else {
    log_vesk().error("%s is damaged (%s) and could not be moved aside: %s", path.string(), reason,
                     error ? std::strerror(error) : "no free name");
    text = "The file " + name + " is damaged and could not be read, nor moved aside (" +
           (error ? std::strerror(error) : "no free name") + "). " + stuck.value_or(consequence);
  }
  add_file_notice(text);
  return kept;
}

void add_file_notice(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(g_mu);
    if (g_sink) {
      sink = g_sink;
    } else {
      if (!g_pending.empty()) g_pending += "\n";
      g_pending += text;
    }
  }
  // Called on a copy with the lock released, so the sink may itself call the functions here
  // without a deadlock.
  if (sink) sink(text);
}

std::optional<std::string> take_damaged_file_notice() {
  std::lock_guard lock(g_mu);
  if (g_pending.empty()) return std::nullopt;
  std::string out = std::move(g_pending);
  // A moved-from string has no specified content; clearing makes the next empty() test reliable.
  g_pending.clear();
  return out;
}

void set_damaged_file_notice_sink(std::function<void(const std::string&)> show) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(show);
}

}  // namespace vesk
