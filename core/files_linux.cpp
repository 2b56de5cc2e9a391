#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vesk {

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(text); }

FileRead read_regular_file(const std::filesystem::path& path) {
  FileRead r;
  const auto failed = [&](int e) {
    r.outcome = e == ENOENT || e == ENOTDIR ? FileRead::kMissing : FileRead::kFailed;
    r.reason = std::strerror(e);
    return r;
  };
  // Looked at before it is opened: opening a device may act on it.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) {
    r.outcome = FileRead::kNotRegular;
    return r;
  }
  // Without waiting, and checked again once open: something else may have taken its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.outcome = FileRead::kNotRegular;
    return r;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int e = errno;
      ::close(fd);
      r.bytes.clear();
      return failed(e);
    }
  }
  ::close(fd);
  r.outcome = FileRead::kRead;
  return r;
}

bool write_file_atomic(const std::filesystem::path& path, const std::string& bytes,
                       std::string* error, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  auto fail = [&](const std::string& what, const std::string& tmp) {
    int e = errno;
    if (error) *error = what + ": " + std::strerror(e);
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return false;
  };
  // A file that is marked read-only stays as it is (also for a privileged user, who could
  // otherwise replace it).
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    errno = EACCES;
    return fail("cannot write " + path.string(), "");
  }
  const std::string tmp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail("cannot create " + tmp, "");
  // A stale temporary file of the same name would keep its own mode through O_CREAT.
  struct stat made{};
  if (::fstat(fd, &made) == 0 && (made.st_mode & 07777 & ~static_cast<mode_t>(mode)) != 0) {
    ::fchmod(fd, made.st_mode & static_cast<mode_t>(mode));
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("cannot write " + tmp, tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail("cannot flush " + tmp, tmp);
  }
  if (::close(fd) != 0) return fail("cannot close " + tmp, tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot replace " + path.string(), tmp);
  return true;
}

}  // namespace vesk
