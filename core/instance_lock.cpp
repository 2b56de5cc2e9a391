#include "core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace vesk {

namespace fs = std::filesystem;

fs::path instance_lock_file(const fs::path& app_dir, const std::optional<std::string>& runtime_dir) {
  if (!runtime_dir || runtime_dir->empty()) return app_dir / "vesk.lock";
  // FNV-1a of the folder's absolute name: short, and the same in every build of the program.
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(app_dir, ec);
  if (ec) absolute = fs::absolute(app_dir, ec);
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_parent_path()) absolute = absolute.parent_path();  // "dir/"
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : absolute.string()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[40];
  std::snprintf(name, sizeof name, "vesk-%016llx.lock", static_cast<unsigned long long>(h));
  return fs::path(*runtime_dir) / name;
}

InstanceLockResult acquire_instance_lock(const fs::path& lock_file, std::string* error) {
  static std::mutex mu;
  static std::map<fs::path, int> held;  // open for the life of the process
  std::lock_guard lock(mu);
  if (held.count(lock_file)) return InstanceLockResult::Acquired;
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = "cannot open " + lock_file.string() + ": " + std::strerror(errno);
    return InstanceLockResult::Failed;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return InstanceLockResult::HeldElsewhere;
    if (error) *error = "cannot lock " + lock_file.string() + ": " + std::strerror(e);
    return InstanceLockResult::Failed;
  }
  held[lock_file] = fd;
  return InstanceLockResult::Acquired;
}

}  // namespace vesk

namespace vesk {

void exit_if_already_running(const fs::path& app_dir) {
  std::optional<std::string> runtime_dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v) runtime_dir = v;
  std::string error;
  switch (acquire_instance_lock(instance_lock_file(app_dir, runtime_dir), &error)) {
    case InstanceLockResult::Acquired:
      return;
    case InstanceLockResult::HeldElsewhere:
      std::fputs("VESK is already running\n", stderr);
      std::fflush(stderr);
      std::_Exit(1);
    case InstanceLockResult::Failed:
      std::fprintf(stderr, "vesk: starting without the single-instance lock: %s\n", error.c_str());
      return;
  }
}

}  // namespace vesk
