#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// What became of reading a file that is to be a regular file.
struct FileRead {
  enum Outcome { kRead, kMissing, kNotRegular, kFailed };
  Outcome outcome = kFailed;
  std::string bytes;   // kRead: the whole file
  std::string reason;  // kFailed: the system's words
};

// Reads the whole of `path` (a symbolic link is followed) when it is a regular file. Anything
// else in its place (a FIFO, which would hold the reader until a writer comes, a device, a
// socket, a folder) is not read: kNotRegular. Never waits for another program.
FileRead read_regular_file(const std::filesystem::path& path);

// Reads a whole regular file as bytes; nothing when it is missing, is no regular file, or
// cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// A path as UTF-8 text (for messages and the log), and a path from UTF-8 text. On Linux a
// path's bytes pass through as they are; on Windows the UTF-16 name is converted (a narrow
// std::string there means the ANSI code page to the standard library), and what cannot be
// converted becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& text);

// Files that hold the user's words (history, log): readable and writable by the user only.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kSharedFileMode = 0644;

// Replaces `path` with `bytes` atomically: a temporary file in the same folder is written,
// flushed to disk and renamed over the target, so readers and crashes see either the old or
// the new content, never a part. Returns false (and the reason in *error) on any failure;
// the temporary file is then removed. The new file gets `mode` (less the process's umask).
// On Windows the target is replaced with MoveFileExW, and `mode` is not applied: the file
// takes the permissions of its folder.
bool write_file_atomic(const std::filesystem::path& path, const std::string& bytes,
                       std::string* error = nullptr, unsigned mode = kSharedFileMode);

}  // namespace vesk
