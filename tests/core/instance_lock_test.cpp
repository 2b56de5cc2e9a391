#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

TEST(InstanceLock, Place) {
  // Without a runtime folder: in a folder of the application folder.
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const InstancePlace p = instance_place("/data/vesk", none);
    EXPECT_EQ(p.dir, fs::path("/data/vesk/run"));
    EXPECT_EQ(p.socket.parent_path(), p.dir);
    EXPECT_EQ(p.lock.parent_path(), p.dir);
  }
  // With one: in its "vesk" folder, one name per application folder, the same for the same
  // folder, the socket and the lock beside each other.
  const InstancePlace a = instance_place("/data/vesk", std::string("/run/user/1000"));
  const InstancePlace b = instance_place("/data/other", std::string("/run/user/1000"));
  EXPECT_EQ(a.dir, fs::path("/run/user/1000/vesk"));
  EXPECT_EQ(a.socket.parent_path(), a.dir);
  EXPECT_NE(a.socket, b.socket);
  EXPECT_NE(a.lock, b.lock);
  EXPECT_NE(a.socket, a.lock);
  EXPECT_EQ(a.socket, instance_place("/data/vesk/", std::string("/run/user/1000")).socket);
  EXPECT_EQ(a.socket.filename().string().rfind("vesk-", 0), 0u) << a.socket;
  EXPECT_EQ(a.socket.extension(), ".sock");
  EXPECT_EQ(a.lock.extension(), ".lock");
}

// The folder of the socket: made private, an open one of ours closed, anything that another
// user could reach or swap refused.
TEST(InstanceLock, PrivateFolder) {
  TempDir top;
  std::string error;
  // Missing: made, 0700.
  const fs::path made = top / "made";
  ASSERT_TRUE(make_private_dir(made, &error)) << error;
  struct stat st{};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(make_private_dir(made, &error)) << error;  // again: still fine
  // Ours but open: closed.
  const fs::path open_dir = top / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_TRUE(make_private_dir(open_dir, &error)) << error;
  ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A symbolic link (to a private folder even) and a file are refused.
  const fs::path link = top / "link";
  fs::create_directory_symlink(made, link);
  EXPECT_FALSE(make_private_dir(link, &error));
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
  const fs::path file = top / "file";
  test::write_text(file, "x");
  EXPECT_FALSE(make_private_dir(file, &error));
  // Another user's folder is refused (needs root to make one).
  if (::geteuid() == 0) {
    const fs::path theirs = top / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(make_private_dir(theirs, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
}

// A runtime folder that this user cannot keep private (another user's "vesk" folder, a
// symbolic link, a file) gives way to the data folder's own "run": the lock is still held
// there, so a second program on the same data folder still finds it.
TEST(InstanceLock, UnusableRuntimeFolderGivesWayToTheDataFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& vesk_in_runtime, const fs::path& elsewhere)> make;
    bool runtime_used;
    const char* note;
  };
  std::vector<Case> cases = {
      {"missing", [](const fs::path&, const fs::path&) {}, true, ""},
      {"a link to a private folder",
       [](const fs::path& v, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, v);
       },
       false, "not a folder"},
      {"a file", [](const fs::path& v, const fs::path&) { test::write_text(v, "x"); }, false, "not a folder"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's folder",
                     [](const fs::path& v, const fs::path&) {
                       ::mkdir(v.c_str(), 0700);
                       (void)!::chown(v.c_str(), 65534, 65534);
                     },
                     false, "belongs to another user"});
  } else {
    std::printf("not run: another user's folder needs root to make (running as uid %d)\n", ::geteuid());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const fs::path runtime = top / "runtime";
    fs::create_directories(runtime);
    const fs::path app = top / "app";
    fs::create_directories(app);
    c.make(runtime / "vesk", top / "elsewhere");
    std::string note;
    const InstancePlace place = usable_instance_place(app, runtime.string(), &note);
    EXPECT_EQ(place.dir, c.runtime_used ? runtime / "vesk" : app / "run");
    EXPECT_NE(note.find(c.note), std::string::npos) << note;
    // The place is usable: made private, and its lock excludes a second process.
    struct stat st{};
    ASSERT_EQ(::lstat(place.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const pid_t other = hold_in_second_process(place.lock);
    ASSERT_GT(other, 0);
    EXPECT_TRUE(instance_lock_held(place.lock));
    EXPECT_EQ(acquire_instance_lock(place.lock), InstanceLockResult::HeldElsewhere);
    // A second start, and `vesk --toggle`, choose the same place.
    EXPECT_EQ(usable_instance_place(app, runtime.string()).lock, place.lock);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_FALSE(instance_lock_held(place.lock));
  }
}

}  // namespace
}  // namespace vesk
