#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/json_text.h"

namespace vesk {

inline constexpr size_t HISTORY_LIMIT = 50;

// The history file: one JSON array, newest first. Appends, reads and clears are serialised
// within the process, and every rewrite replaces the file atomically.
class History {
 public:
  explicit History(std::filesystem::path file) : file_(std::move(file)) {}

  // Adds an entry at the front, keeping the newest 50. A damaged file (not JSON, or not a
  // list) is moved aside to history.json.bad (.bad.1, ...) and a new history starts with the
  // entry. Throws, saying why, when the entry could not be saved: the file cannot be read or
  // written, something else stands in its place, or it is damaged and cannot be moved aside
  // (it is then left as it is). The file is readable by the user only.
  // `recovered`: the text of a recording that a crash interrupted, never pasted (the entry
  // says so with "recovered": true after the other keys).
  // `recording`: the name of the recording file the text came from ("recording": after the
  // other keys). The entry and that name reach the disk in one atomic write, so a program
  // killed before the file is removed leaves a file that the next start knows as done.
  void append(const std::string& raw, const std::string& processed,
              const std::optional<std::string>& instruction_name, bool recovered = false,
              const std::optional<std::string>& recording = std::nullopt);
  // The file's entries; an empty list when it is missing or cannot be read. A damaged file is
  // moved aside as by append.
  Json read() const;
  // The recording names that the entries carry.
  std::set<std::string> recordings() const;
  void clear();

  // The on-disk form: one line, ", " and ": " separators, UTF-8 unescaped.
  static std::string format(const Json& entries);
  // Local time in ISO 8601 without zone: 2026-12-15T11:13:37.123456 (no fraction at .000000).
  static std::string timestamp_now();

 private:
  std::filesystem::path file_;
};

}  // namespace vesk
