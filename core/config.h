#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace vesk {

// The settings map as read from CONFIG_FILE: the empty map when the file is missing,
// unreadable, not JSON, or not a JSON object.
Json load_config();

// Rewrites CONFIG_FILE from the map in the settings file format (atomically; when the file
// is a symbolic link, its target is replaced, in the target's folder). On failure the map in
// memory keeps the change, the log says why and the user is told once (until a rewrite works
// again); false then. A damaged file that could not be moved aside at start is never written
// over.
bool save_config(const Json& map);

// Where a path leads through symbolic links (the path itself when it is none); a dangling
// link gives its missing target.
std::filesystem::path link_target(const std::filesystem::path& path);

// The settings file format: two-space indent, ASCII only, the system's line end between lines
// (CR LF on Windows, LF elsewhere), none at the end.
std::string format_config(const Json& map);

// The custom-vocabulary prompt from APP_DIR/dictionary.txt: trimmed non-empty lines joined
// with ", "; empty when the file is missing or unreadable.
std::string load_dictionary();
// The terms of that file in file order (invalid UTF-8 repaired), and their join as a prompt.
std::vector<std::string> load_dictionary_terms();
// The terms of a dictionary file's text: one a line (any line end), trimmed, blank ones dropped.
std::vector<std::string> dictionary_terms(const std::string& text);
std::string join_dictionary(const std::vector<std::string>& terms);

// The one in-memory copy of the settings. Every change is made and written under one lock,
// so concurrent changes never interleave their rewrites.
class Settings {
 public:
  explicit Settings(Json initial = Json::object());

  // The stored value, or null when the key is absent.
  Json get(const std::string& key) const;
  bool contains(const std::string& key) const;
  Json snapshot() const;

  void set(const std::string& key, Json value);
  void erase(const std::string& key);
  // Any change of the map, then one rewrite.
  void update(const std::function<void(Json&)>& change);

 private:
  mutable std::mutex mu_;
  Json map_;
};

}  // namespace vesk
