#pragma once

// Which addresses the program's own web views may show.

#include <filesystem>
#include <string>

namespace vesk {

// True when `uri` is a local file URI (file:///... or file://localhost/...) of a file inside
// `ui_dir`, after percent-decoding, removal of "." and ".." and resolution of symbolic links.
// Query and fragment are ignored.
bool is_own_page_uri(const std::string& uri, const std::filesystem::path& ui_dir);

// True for addresses that belong in the user's browser: http, https and mailto.
bool is_outside_link(const std::string& uri);

}  // namespace vesk
