#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/instance_lock.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::TempDir;

// A second process that tries to take the lock the way any other program would (its own open
// file and flock) and holds it until it is killed. Returns its id once it holds the lock, or -1
// when it could not take it (the process has then ended).
pid_t hold_in_second_process(const fs::path& lock_file) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    if (ok != 'y') ::_exit(0);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 'n';
  const bool got = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  if (!got) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(InstanceLock, HeldByAnotherProcessUntilItEnds) {
  TempDir dir;
  const fs::path lock = dir / "vesk.lock";
  const pid_t other = hold_in_second_process(lock);
  ASSERT_GT(other, 0);
  EXPECT_EQ(acquire_instance_lock(lock), InstanceLockResult::HeldElsewhere);
  EXPECT_EQ(acquire_instance_lock(lock), InstanceLockResult::HeldElsewhere);
  // However the holder ends, the lock is free again.
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(acquire_instance_lock(lock), InstanceLockResult::Acquired);
  EXPECT_EQ(acquire_instance_lock(lock), InstanceLockResult::Acquired);  // again, same process
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Now this process holds it, and a second one is refused.
  EXPECT_EQ(hold_in_second_process(lock), -1);
}

TEST(InstanceLock, UnusableLockPlaceIsAFailureNotARefusal) {
  std::string error;
  EXPECT_EQ(acquire_instance_lock("/nonexistent-folder/vesk.lock", &error), InstanceLockResult::Failed);
  EXPECT_NE(error.find("/nonexistent-folder/vesk.lock"), std::string::npos) << error;
}

TEST(InstanceLock, LockFilePlace) {
  // Without a runtime folder: in the application folder.
  EXPECT_EQ(instance_lock_file("/data/vesk", std::nullopt), fs::path("/data/vesk/vesk.lock"));
  EXPECT_EQ(instance_lock_file("/data/vesk", std::string()), fs::path("/data/vesk/vesk.lock"));
  // With one: there, one name per application folder, the same for the same folder.
  const fs::path a = instance_lock_file("/data/vesk", std::string("/run/user/1000"));
  const fs::path b = instance_lock_file("/data/other", std::string("/run/user/1000"));
  EXPECT_EQ(a.parent_path(), fs::path("/run/user/1000"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, instance_lock_file("/data/vesk/", std::string("/run/user/1000")));
  EXPECT_EQ(a.filename().string().rfind("vesk-", 0), 0u) << a;
}

}  // namespace
}  // namespace vesk
