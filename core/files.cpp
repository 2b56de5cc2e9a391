#include "core/files.h"

#include <fstream>
#include <sstream>

// The atomic write and the names of paths are per system: files_linux.cpp, files_win32.cpp.

namespace vesk {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace vesk
