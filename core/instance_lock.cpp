/*
 * Gives each application directory its own socket and lock path, prepares the folder that holds
 * them, and takes or probes an flock on the lock file. The paths come from a hash of the
 * directory's resolved name, so every start from the same directory arrives at the same lock. The
 * folder has to exist before the lock is taken, because opening the lock file creates the file but
 * not its folder. The only state kept between calls is the table of descriptors whose locks this
 * process holds.
 */
#include "core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace vesk {

namespace fs = std::filesystem;

InstancePlace instance_place(const fs::path& app_dir, const std::optional<std::string>& runtime_dir) {
  // FNV-1a of the folder's absolute name: short, and the same in every build of the program.
  std::error_code ec;
  // Resolving symbolic links first lets two routes to one folder hash alike; when that fails, the
  // plain absolute name has to do.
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
  std::snprintf(name, sizeof name, "vesk-%016llx", static_cast<unsigned long long>(h));
  InstancePlace place;
  place.dir = runtime_dir && !runtime_dir->empty() ? fs::path(*runtime_dir) / "vesk" : app_dir / "run";
  place.socket = place.dir / (std::string(name) + ".sock");
  place.lock = place.dir / (std::string(name) + ".lock");
  return place;
}

InstancePlace usable_instance_place(const fs::path& app_dir, const std::optional<std::string>& runtime_dir,
                                    std::string* note) {
  InstancePlace place = instance_place(app_dir, runtime_dir);
  const fs::path own = app_dir / "run";
  if (place.dir == own) return place;
  std::string why;
  if (make_private_dir(place.dir, &why)) return place;
  if (note) *note = "the runtime folder is not usable (" + why + "); using " + own.string();
  // Made here too, so that the lock can be taken there (a failure is told by the claim).
  InstancePlace fallback = instance_place(app_dir, std::nullopt);
  std::string ignored;
  make_private_dir(fallback.dir, &ignored);
  return fallback;
}

bool make_private_dir(const fs::path& dir, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = dir.string() + ": " + why;
    return false;
  };
  // An existing entry is no error yet: the checks below decide whether it will do. Only the last
  // level is created, so a missing parent fails here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the folder test even when it points
  // to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a folder");
  if (st.st_uid != ::geteuid()) return fail("belongs to another user");
  // The mask picks the group and other bits: 0755 leaves 055 and is closed, 0700 leaves 0 and
  // stays as it is.
  if ((st.st_mode & 077) != 0) {
    // Ours but open to others (made by an older program or by hand): close it.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(std::string("cannot make it private: ") + std::strerror(errno));
  }
  return true;
}

InstanceLockResult acquire_instance_lock(const fs::path& lock_file, std::string* error) {
  // Held across the lookup, the open and the flock, so two threads cannot both miss the entry and
  // then compete for the lock.
  static std::mutex mu;
  static std::map<fs::path, int> held;  // open for the life of the process
  std::lock_guard lock(mu);
  // An flock belongs to the open file, not the process, so a second open here would be refused by
  // our own lock. The lookup goes by the path as given.
  if (held.count(lock_file)) return InstanceLockResult::Acquired;
  // With O_CLOEXEC a program started from this one does not inherit the descriptor, which would
  // keep the lock alive after this process ends.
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
    // Saved first, as close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return InstanceLockResult::HeldElsewhere;
    if (error) *error = "cannot lock " + lock_file.string() + ": " + std::strerror(e);
    return InstanceLockResult::Failed;
  }
  // Closing this descriptor would release the lock, so it is stored and left open.
  held[lock_file] = fd;
  return InstanceLockResult::Acquired;
}

// Probes by asking for a shared lock without waiting, which an exclusive holder blocks, while two
// probes at once do not block each other. A lock held by this very process also counts, since the
// probe opens the file anew. Failures other than EWOULDBLOCK give false.
bool instance_lock_held(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops a lock this call took
  return held;
}

}  // namespace vesk
