#include "core/files.h"


// Reading a regular file, the atomic write and the names of paths are per system:
// files_linux.cpp, files_win32.cpp.

namespace vesk {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  FileRead r = read_regular_file(path);
  if (r.outcome != FileRead::kRead) return std::nullopt;
  return std::move(r.bytes);
}

}  // namespace vesk
