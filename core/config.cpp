#include "core/config.h"

#include <sstream>

#include "core/files.h"
#include "core/json_parse.h"
#include "core/notices.h"
#include "core/paths.h"
#include "core/text.h"

namespace vesk {

namespace fs = std::filesystem;

// A settings file that is there but damaged (not JSON, nested too deeply, or not an object)
// is first moved aside to config.json.bad (or .bad.1, .bad.2, ...), logged, and announced by
// take_damaged_file_notice; the result is then the empty map, as for a missing file.
Json load_config() {
  const fs::path& file = app_paths().config_file;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return Json::object();  // missing, or not a file at all
  const auto text = read_file(file);
  if (!text) return Json::object();
  std::string reason;
  try {
    Json parsed = parse_json_bounded(*text);
    if (parsed.is_object()) return parsed;
    reason = "its top level is not a JSON object";
  } catch (const JsonInputError& e) {
    reason = e.what();
  }
  // The next change would replace the file, and with it the user's instructions and
  // choices: it is kept aside first, under a name no later damage overwrites.
  keep_damaged_file(file, reason, "VESK started with default settings.");
  return Json::object();
}

std::string format_config(const Json& map) {
  return write_json_indented(map, 2, /*ascii_only=*/true, "\n");
}

void save_config(const Json& map) {
  static std::mutex write_mutex;
  std::lock_guard lock(write_mutex);
  write_file_atomic(app_paths().config_file, format_config(map));
}

std::string load_dictionary() {
  const auto text = read_file(app_paths().dictionary_file);
  if (!text) return "";
  std::string out;
  std::istringstream in(*text);
  std::string line;
  // getline splits at line feeds; trimming removes a carriage return of CR LF ends. A lone
  // carriage return also ends a line.
  while (std::getline(in, line)) {
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '\r')) {
      std::string term = trim_space(part);
      if (term.empty()) continue;
      if (!out.empty()) out += ", ";
      out += term;
    }
  }
  return out;
}

Settings::Settings(Json initial) : map_(std::move(initial)) {
  if (!map_.is_object()) map_ = Json::object();
}

Json Settings::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? Json() : *it;
}

bool Settings::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return map_.contains(key);
}

Json Settings::snapshot() const {
  std::lock_guard lock(mu_);
  return map_;
}

void Settings::set(const std::string& key, Json value) {
  update([&](Json& m) { m[key] = std::move(value); });
}

void Settings::erase(const std::string& key) {
  update([&](Json& m) { m.erase(key); });
}

void Settings::update(const std::function<void(Json&)>& change) {
  std::lock_guard lock(mu_);
  change(map_);
  save_config(map_);
}

}  // namespace vesk
