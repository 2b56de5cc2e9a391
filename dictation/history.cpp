#include "dictation/history.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/files.h"

namespace vesk {

namespace {
std::mutex& history_mutex() {
  static std::mutex mu;
  return mu;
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
                     const std::optional<std::string>& instruction_name) {
  try {
    Json entry = Json::object();
    entry["timestamp"] = timestamp_now();
    entry["raw"] = raw;
    entry["processed"] = processed;
    entry["instruction_name"] = instruction_name ? Json(*instruction_name) : Json(nullptr);
    std::lock_guard lock(history_mutex());
    Json entries = Json::array();
    std::error_code ec;
    if (std::filesystem::exists(file_, ec)) {
      const auto text = read_file(file_);
      if (!text) return;
      entries = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (entries.is_discarded() || !entries.is_array()) return;
    }
    entries.insert(entries.begin(), std::move(entry));
    while (entries.size() > HISTORY_LIMIT) entries.erase(entries.end() - 1);
    write_file_atomic(file_, format(entries));
  } catch (...) {
    // The entry is lost; nothing is reported.
  }
}

Json History::read() const {
  std::lock_guard lock(history_mutex());
  const auto text = read_file(file_);
  if (!text) return Json::array();
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Json::array();
  return parsed;
}

void History::clear() {
  std::lock_guard lock(history_mutex());
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

}  // namespace vesk
