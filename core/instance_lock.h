#pragma once

// One running program per user and application directory: two would rewrite the same
// settings and history files over each other. The running program listens on a Unix socket
// (see platform/command_socket.h); this file says where that socket and its lock live and
// takes the lock.
//
// On Windows (instance_lock_win32.cpp) the same names stand for kernel objects: `socket` is
// the name of a named pipe ("\\.\pipe\..."), `lock` the name of a named mutex ("Local\..."),
// and `dir` is the application directory itself (nothing is made there); the runtime folder
// is not used.

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// The files of the running program of one application directory, in a folder that only the
// user can reach.
struct InstancePlace {
  std::filesystem::path dir;     // the private folder (0700)
  std::filesystem::path socket;  // where the running program answers commands
  std::filesystem::path lock;    // held (flock) by the running program for its whole life
};

// Where the files of the application directory `app_dir` live: in a folder "vesk" of the
// user's runtime directory (`runtime_dir`, the value of XDG_RUNTIME_DIR) when there is one,
// else in the folder "run" of app_dir. Named after app_dir so that separate installs do not
// exclude each other.
InstancePlace instance_place(const std::filesystem::path& app_dir,
                             const std::optional<std::string>& runtime_dir);

// The place that start-up and the commands use: the runtime folder's when that folder can be
// made private to this user, else the application directory's own "run" folder (made private
// too), so that the lock is held whatever stands in the runtime folder (a folder of another
// user, a symbolic link). `note` says why the runtime folder was passed over.
InstancePlace usable_instance_place(const std::filesystem::path& app_dir,
                                    const std::optional<std::string>& runtime_dir, std::string* note = nullptr);

#ifndef _WIN32
// Creates `dir` (mode 0700) when missing and checks that only this user can reach it: owned
// by this user, no access for group or others, not a symbolic link. False with the reason in
// *error otherwise.
bool make_private_dir(const std::filesystem::path& dir, std::string* error);
#endif

enum class InstanceLockResult { Acquired, HeldElsewhere, Failed };

// Takes the exclusive lock on `lock_file` (created readable by the user only) and keeps it
// until the process ends; the system drops it when the process ends, however it ends.
// HeldElsewhere when another process holds it; Failed (with the reason in *error) when the
// file cannot be opened or locked. Taking it twice in one process gives Acquired again.
InstanceLockResult acquire_instance_lock(const std::filesystem::path& lock_file,
                                         std::string* error = nullptr);

// Whether some process holds the lock on `lock_file` (false when there is no such file).
bool instance_lock_held(const std::filesystem::path& lock_file);

}  // namespace vesk
