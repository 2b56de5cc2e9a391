#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// Reads a whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Files that hold the user's words (history, log): readable and writable by the user only.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kSharedFileMode = 0644;

// Replaces `path` with `bytes` atomically: a temporary file in the same folder is written,
// flushed to disk and renamed over the target, so readers and crashes see either the old or
// the new content, never a part. Returns false (and the reason in *error) on any failure;
// the temporary file is then removed. The new file gets `mode` (less the process's umask).
bool write_file_atomic(const std::filesystem::path& path, const std::string& bytes,
                       std::string* error = nullptr, unsigned mode = kSharedFileMode);

}  // namespace vesk
