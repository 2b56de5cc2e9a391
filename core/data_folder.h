#pragma once

#include <filesystem>
#include <system_error>

namespace vesk {

// Creates `dir` and its missing parents, each readable by the user only (0700, less the
// umask), as the base-directory convention asks of a data folder: the folder holds what the
// user dictated. Folders that exist keep their mode. On Windows a new folder takes the
// permissions its parent passes on. Sets `ec` on failure.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

// One folder of it, whose parent exists (per system); a folder already there is no failure.
void create_private_directory(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace vesk
