#include "core/config.h"

#include <sstream>

#include "core/files.h"
#include "core/logging.h"
#include "core/json_parse.h"
#include "core/notices.h"
#include "core/paths.h"
#include "core/platform_name.h"
#include "core/text.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {
std::mutex g_save_mu;
// A damaged settings file that could not be moved aside: never written over.
std::optional<fs::path> g_damaged_in_place;
// A settings file that is no regular file (a FIFO, a folder): never written over.
std::optional<fs::path> g_not_regular;
// The file whose last rewrite failed (the user has been told).
std::optional<fs::path> g_failing;
}  // namespace

// A settings file that is there but damaged (not JSON, nested too deeply, or not an object)
// is first moved aside to config.json.bad (or .bad.1, .bad.2, ...), logged, and announced by
// take_damaged_file_notice; the result is then the empty map, as for a missing file.
Json load_config() {
  const fs::path& file = app_paths().config_file;
  const FileRead read = read_regular_file(file);
  if (read.outcome == FileRead::kNotRegular) {
    // Not written over either: whatever stands there is the user's.
    refuse_irregular_file(file, "VESK started with default settings, and changes are not saved until it is "
                                "replaced by a file.");
    std::lock_guard lock(g_save_mu);
    g_not_regular = file;
    return Json::object();
  }
  if (read.outcome == FileRead::kFailed) {
    log_vesk().error("Settings could not be read from %s: %s", path_to_utf8(file), read.reason);
  }
  if (read.outcome != FileRead::kRead) return Json::object();
  std::string reason;
  try {
    Json parsed = parse_json_bounded(read.bytes);
    if (parsed.is_object()) return parsed;
    reason = "its top level is not a JSON object";
  } catch (const JsonInputError& e) {
    reason = e.what();
  }
  // The next change would replace the file, and with it the user's instructions and
  // choices: it is kept aside first, under a name no later damage overwrites. When it cannot
  // be, it is not written over at all.
  if (!keep_damaged_file(file, reason, "VESK started with default settings.",
                         "VESK started with default settings, and changes are not saved until the file is "
                         "moved or removed.")) {
    std::lock_guard lock(g_save_mu);
    g_damaged_in_place = file;
  }
  return Json::object();
}

std::string format_config(const Json& map) {
  return write_json_indented(map, 2, /*ascii_only=*/true, LINE_END);
}

fs::path link_target(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return at;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at;
}

bool save_config(const Json& map) {
  std::lock_guard lock(g_save_mu);
  const fs::path& file = app_paths().config_file;
  std::string error;
  if (g_damaged_in_place && *g_damaged_in_place == file) {
    error = path_to_utf8(file) + " is damaged and could not be moved aside; it is left as it is";
  } else if (g_not_regular && *g_not_regular == file) {
    error = path_to_utf8(file) + " is not a regular file; it is left as it is";
  } else if (write_file_atomic(link_target(file), format_config(map), &error)) {
    if (g_failing) log_vesk().info("Settings saved again to %s", path_to_utf8(file));
    g_failing.reset();
    return true;
  }
  log_vesk().error("Settings not saved: %s", error);
  // Told once per run of failures, not at every change.
  if (g_failing != file) {
    g_failing = file;
    add_file_notice("Your settings could not be saved (" + error +
                    "). Changes hold until VESK ends; they are saved with the next change that can be written.");
  }
  return false;
}

std::vector<std::string> load_dictionary_terms() {
  const fs::path& file = app_paths().dictionary_file;
  const FileRead read = read_regular_file(file);
  if (read.outcome == FileRead::kNotRegular) refuse_irregular_file(file, "VESK goes on without your dictionary.");
  if (read.outcome == FileRead::kFailed) {
    log_vesk().error("Your dictionary could not be read from %s: %s", path_to_utf8(file), read.reason);
  }
  if (read.outcome != FileRead::kRead) return {};
  return dictionary_terms(read.bytes);
}

std::vector<std::string> dictionary_terms(const std::string& text) {
  std::vector<std::string> terms;
  std::istringstream in(repair_utf8(text));
  std::string line;
  // getline splits at line feeds; trimming removes a carriage return of CR LF ends. A lone
  // carriage return also ends a line.
  while (std::getline(in, line)) {
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '\r')) {
      std::string term = trim_space(part);
      if (!term.empty()) terms.push_back(std::move(term));
    }
  }
  return terms;
}

std::string join_dictionary(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += ", ";
    out += term;
  }
  return out;
}

std::string load_dictionary() { return join_dictionary(load_dictionary_terms()); }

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
