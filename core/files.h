#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// Reads a whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically: a temporary file in the same folder is written,
// flushed to disk and renamed over the target, so readers and crashes see either the old or
// the new content, never a part. Returns false (and the reason in *error) on any failure;
// the temporary file is then removed.
bool write_file_atomic(const std::filesystem::path& path, const std::string& bytes,
                       std::string* error = nullptr);

}  // namespace vesk
