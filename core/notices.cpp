/*
 * Moves damaged files aside, reports paths that are no regular files, and carries the notices
 * about both to the user. Each text goes through add_file_notice, which hands it to the sink when
 * one is set and otherwise joins it to the pending text until take_damaged_file_notice collects
 * it. g_mu guards sink and pending text together, so a notice goes exactly one of the two ways.
 * Setting a sink does not replay text that is already pending; that still waits for a take.
 */
#include "core/notices.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "core/logging.h"
#ifdef _WIN32
#include "core/win32_error.h"
#endif

namespace vesk {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::string g_pending;
std::function<void(const std::string&)> g_sink;

enum class Rename { Done, NameTaken, Failed };

// Renames without replacing an existing target; the system's reason in *reason on failure.
Rename rename_no_replace(const fs::path& from, const fs::path& to, std::string* reason) {
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING a taken name fails the move.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return Rename::Done;
  const DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return Rename::NameTaken;
  *reason = windows_error_text(e);
  return Rename::Failed;
#else
  auto failed = [&] {
    if (errno == EEXIST) return Rename::NameTaken;
    *reason = std::strerror(errno);
    return Rename::Failed;
  };
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Rename::Done;
  // These two errors mean that the file system or the kernel lacks the flag, so the link below is
  // tried; any other error is final.
  if (errno != EINVAL && errno != ENOSYS) return failed();
#endif
  // File systems without that flag: a new link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return failed();
  ::unlink(from.c_str());
  return Rename::Done;
#endif
}

}  // namespace

std::optional<fs::path> keep_damaged_file(const fs::path& path, const std::string& reason,
                                          const std::string& consequence, const std::optional<std::string>& stuck) {
  const std::string name = path_to_utf8(path.filename());
  std::optional<fs::path> kept;
  std::string error;
  // Tries .bad, then .bad.1 up to .bad.999. Only a taken name leads on to the next number; another
  // failure ends the search with its reason in error.
  for (int i = 0; i < 1000 && !kept; ++i) {
    fs::path target = path;
    target += i == 0 ? ".bad" : ".bad." + std::to_string(i);
    const Rename done = rename_no_replace(path, target, &error);
    if (done == Rename::Done) {
      kept = target;
    } else if (done == Rename::Failed) {
      break;
    }
  }
  std::string text;
  if (kept) {
    log_vesk().warning("%s is damaged (%s); kept as %s", path_to_utf8(path), reason, path_to_utf8(*kept));
    text = "The file " + name + " was damaged and could not be read. It was kept as " +
           path_to_utf8(kept->filename()) + ". " + consequence;
  } else {
    // Only a failed rename fills error, so an empty one here means that all 1000 names were taken.
    const std::string why = error.empty() ? "no free name" : error;
    log_vesk().error("%s is damaged (%s) and could not be moved aside: %s", path_to_utf8(path), reason, why);
    text = "The file " + name + " is damaged and could not be read, nor moved aside (" + why + "). " +
           stuck.value_or(consequence);
  }
  add_file_notice(text);
  return kept;
}

void refuse_irregular_file(const fs::path& path, const std::string& consequence) {
  static std::mutex mu;
  static std::vector<fs::path> told;
  {
    // Search and entry happen under one lock, so two threads that meet the same path together
    // still give one notice.
    std::lock_guard lock(mu);
    if (std::find(told.begin(), told.end(), path) != told.end()) return;
    told.push_back(path);
  }
  std::error_code ec;
  const char* kind = "something else";
  // status follows symbolic links, so a link to a folder is told as a folder. When the status
  // cannot be read, the type matches no case and the general wording stays.
  switch (fs::status(path, ec).type()) {
    case fs::file_type::fifo: kind = "a FIFO"; break;
    case fs::file_type::directory: kind = "a folder"; break;
    case fs::file_type::socket: kind = "a socket"; break;
    case fs::file_type::block:
    case fs::file_type::character: kind = "a device"; break;
    default: break;
  }
  const std::string where = path_to_utf8(path);
  log_vesk().warning("%s is not a regular file but %s; it is not read", where, kind);
  add_file_notice(where + " is not a regular file but " + kind + ", so VESK did not read it. " + consequence);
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
  // Called on a copy after g_mu is released: a sink that calls back into these functions would
  // otherwise block on the lock its own thread holds.
  if (sink) sink(text);
}

std::optional<std::string> take_damaged_file_notice() {
  std::lock_guard lock(g_mu);
  if (g_pending.empty()) return std::nullopt;
  std::string out = std::move(g_pending);
  // A moved-from string has no promised value; clearing it makes sure that the next notice does
  // not repeat old text.
  g_pending.clear();
  return out;
}

void set_damaged_file_notice_sink(std::function<void(const std::string&)> show) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(show);
}

}  // namespace vesk
