#pragma once

// Files the program found damaged and moved aside, and the one notice that tells the user.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vesk {

// Moves the damaged file `path` aside to the first free name of path.bad, path.bad.1,
// path.bad.2, ... (an earlier copy is never replaced), logs a warning with `reason`, and
// adds `consequence` (what the program does instead, e.g. "VESK started with default
// settings.") to the pending notice. Returns the new name, or nothing when the file could not
// be moved (that is logged too, and the file stays where it is).
// `stuck` replaces `consequence` when the file could not be moved.
std::optional<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path,
                                                       const std::string& reason,
                                                       const std::string& consequence,
                                                       const std::optional<std::string>& stuck = std::nullopt);

// Tells (once per path in a run) that `path` is there but is no regular file, so it was not
// read, and logs it; `consequence` says what the program does instead ("VESK goes on without
// your dictionary.").
void refuse_irregular_file(const std::filesystem::path& path, const std::string& consequence);

// Any other notice about the program's files (a settings file that cannot be written, ...),
// told the same way as the damaged files'.
void add_file_notice(const std::string& text);

// The pending notice about damaged files, as one text for the settings page, or nothing;
// taking it clears it.
std::optional<std::string> take_damaged_file_notice();

// Once set, notices about files found damaged later are handed to `show` at once (from the
// thread that found them) instead of waiting for the next take. An empty function unsets it.
void set_damaged_file_notice_sink(std::function<void(const std::string&)> show);

}  // namespace vesk
