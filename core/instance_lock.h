#pragma once

// One running program per user and application directory: two would rewrite the same
// settings and history files over each other.

#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

// Where the lock of the application directory `app_dir` lives: in the user's runtime
// directory (`runtime_dir`, the value of XDG_RUNTIME_DIR) when there is one, named after
// app_dir so that separate installs do not exclude each other; otherwise in app_dir itself.
std::filesystem::path instance_lock_file(const std::filesystem::path& app_dir,
                                         const std::optional<std::string>& runtime_dir);

enum class InstanceLockResult { Acquired, HeldElsewhere, Failed };

// Takes the exclusive lock on `lock_file` (created readable by the user only) and keeps it
// until the process ends; the system drops it when the process ends, however it ends.
// HeldElsewhere when another process holds it; Failed (with the reason in *error) when the
// file cannot be opened or locked. Taking it twice in one process gives Acquired again.
InstanceLockResult acquire_instance_lock(const std::filesystem::path& lock_file,
                                         std::string* error = nullptr);

}  // namespace vesk

namespace vesk {

// Start-up: takes the lock of app_dir (in XDG_RUNTIME_DIR, else in app_dir). When another
// process holds it, prints "VESK is already running" on standard error and ends the process
// with status 1 before anything is written. When the lock cannot be taken at all, says why
// on standard error and goes on: a start without the lock is better than none.
void exit_if_already_running(const std::filesystem::path& app_dir);

}  // namespace vesk
