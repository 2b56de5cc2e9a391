/*
 * Keeps the log on one POSIX descriptor, with fd_ below zero meaning closed. A record is written
 * in full or reported as failed. The backup is made by removing the old one and renaming the log
 * onto its name; an open descriptor would follow the renamed file, so the log is closed before
 * move_to_backup and opened again after it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logging.h"

namespace vesk {

namespace {
// The log holds what the user dictated: a file it creates is readable by the user only. An
// existing file keeps its mode.
constexpr mode_t kLogFileMode = 0600;
}  // namespace

bool RotatingLogFile::open_file(std::string* reason) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd_ < 0 && reason) *reason = std::strerror(errno);
  return fd_ >= 0;
}

void RotatingLogFile::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RotatingLogFile::is_open() const { return fd_ >= 0; }

std::uint64_t RotatingLogFile::file_size() const {
  struct stat st{};
  return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool RotatingLogFile::append(const std::string& bytes, std::string* reason) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = std::strerror(errno);
      return false;
    }
    // A write may take fewer bytes than asked: with 60 of 100 written, off becomes 60 and the next
    // turn sends the last 40.
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RotatingLogFile::move_to_backup(const std::filesystem::path& backup, std::string* error) {
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove " + backup.string() + ": " + std::strerror(errno);
  } else if (::rename(path_.c_str(), backup.c_str()) != 0) {
    *error = "cannot rename " + path_.string() + ": " + std::strerror(errno);
  }
  // Success is read from the message, so the caller must pass in an empty string.
  return error->empty();
}

}  // namespace vesk
