#include "dictation/history.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <ctime>
#include <mutex>

#include "core/data_folder.h"
#include "core/files.h"
#include "core/json_parse.h"
#include "core/notices.h"

namespace vesk {

namespace {
std::mutex& history_mutex() {
  static std::mutex mu;
  return mu;
}

// The entries on file: an empty list when there is no file. A file that cannot be parsed, or
// whose value is not a list, is moved aside (history.json.bad, .bad.1, ...) so that it is
// neither lost nor in the way of new entries. Throws, saying why, when the file is there but
// cannot be read, or is damaged and cannot be moved aside: it must not be replaced then.
Json read_entries(const std::filesystem::path& file) {
  const FileRead read = read_regular_file(file);
  if (read.outcome == FileRead::kMissing) {
    // A link to nowhere is not replaced by a new history.
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
      throw std::runtime_error(file.string() + " is not a file");
    }
    return Json::array();
  }
  if (read.outcome == FileRead::kNotRegular) {
    refuse_irregular_file(file, "New dictations are not saved in the history until it is replaced by a file.");
    throw std::runtime_error(file.string() + " is not a file");
  }
  if (read.outcome == FileRead::kFailed) throw std::runtime_error("cannot read " + file.string() + ": " + read.reason);
  std::string reason;
  try {
    Json parsed = parse_json_bounded(read.bytes);
    if (parsed.is_array()) return parsed;
    reason = "its value is not a list";
  } catch (const JsonInputError& e) {
    reason = e.what();
  }
  if (!keep_damaged_file(file, reason, "A new history was started.",
                         "New dictations are not saved in the history until it is moved or removed.")) {
    throw std::runtime_error(file.string() + " is damaged (" + reason + ") and could not be moved aside");
  }
  return Json::array();
}

}  // namespace

std::string History::format(const Json& entries) {
  return write_json_line(entries, /*ascii_only=*/false, ", ", ": ");
}

std::string History::timestamp_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (tv.tv_usec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(tv.tv_usec));
    out += frac;
  }
  return out;
}

void History::append(const std::string& raw, const std::string& processed,
                     const std::optional<std::string>& instruction_name, bool recovered,
                     const std::optional<std::string>& recording) {
  Json entry = Json::object();
  entry["timestamp"] = timestamp_now();
  entry["raw"] = raw;
  entry["processed"] = processed;
  entry["instruction_name"] = instruction_name ? Json(*instruction_name) : Json(nullptr);
  if (recovered) entry["recovered"] = true;
  if (recording) entry["recording"] = *recording;
  std::lock_guard lock(history_mutex());
  Json entries = read_entries(file_);
  entries.insert(entries.begin(), std::move(entry));
  while (entries.size() > HISTORY_LIMIT) entries.erase(entries.end() - 1);
  // The data folder may have been removed while the program runs: it is made again rather
  // than the entry lost.
  std::error_code ec;
  create_private_directories(file_.parent_path(), ec);
  std::string error;
  if (!write_file_atomic(file_, format(entries), &error, kPrivateFileMode)) throw std::runtime_error(error);
}

Json History::read() const {
  std::lock_guard lock(history_mutex());
  try {
    return read_entries(file_);
  } catch (...) {
    return Json::array();
  }
}

std::set<std::string> History::recordings() const {
  std::set<std::string> out;
  for (const Json& entry : read()) {
    if (entry.is_object() && entry.contains("recording") && entry["recording"].is_string()) {
      out.insert(entry["recording"].get<std::string>());
    }
  }
  return out;
}

void History::clear() {
  std::lock_guard lock(history_mutex());
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

}  // namespace vesk
