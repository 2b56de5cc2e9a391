/*
 * Creates folders that only the user can enter, and finds the running program through
 * /proc/self/exe.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/data_folder.h"
#include "core/paths.h"

namespace vesk {

void create_private_directory(const fs::path& dir, std::error_code& ec) {
  // EEXIST passes even for a plain file; create_private_directories checks the type afterwards.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
}

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace vesk
