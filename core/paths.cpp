#include "core/paths.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/data_folder.h"
#include "core/files.h"
#include "core/platform_name.h"

// Where the executable is, and how a data folder is made, are per system: paths_linux.cpp,
// paths_win32.cpp.

namespace vesk {

void create_private_directories(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (fs::is_directory(dir, ec)) return;
  ec.clear();
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    create_private_directories(parent, ec);
    if (ec) return;
  }
  create_private_directory(dir, ec);
  if (ec) return;
  if (!fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

AppPaths AppPaths::in(const fs::path& app_dir, const fs::path& ui_dir) {
  AppPaths p;
  p.app_dir = app_dir;
  p.ui_dir = ui_dir;
  p.config_file = app_dir / "config.json";
  p.history_file = app_dir / "history.json";
  p.dictionary_file = app_dir / DICTIONARY_FILE;
  p.replacements_file = app_dir / REPLACEMENTS_FILE;
  p.log_file = app_dir / "vesk.log";
  p.models_dir = app_dir / "models";
  p.llm_models_dir = app_dir / "llm_models";
  return p;
}

// exe_dir must not end in a separator: the parent of "/usr/bin" is "/usr", but that of "/usr/bin/"
// is "/usr/bin".
fs::path installed_resource_dir(const fs::path& exe_dir) {
  // <prefix>/bin/vesk keeps its read-only files in <prefix>/share/vesk.
  return exe_dir.parent_path() / "share" / "vesk";
}

namespace {

std::optional<std::string> non_empty(const PathInputs& in, const char* name) {
  auto v = in.env(name);
  // An empty variable counts as unset; an empty XDG_DATA_HOME would otherwise make the data folder
  // the relative path "vesk".
  if (!v || v->empty()) return std::nullopt;
  return v;
}

fs::path home_dir(const PathInputs& in) {
  if (auto h = non_empty(in, "HOME")) return *h;
  return "/";
}

// The user's data directory: XDG_DATA_HOME, else ~/.local/share.
fs::path user_data_dir(const PathInputs& in) {
  if (auto x = non_empty(in, "XDG_DATA_HOME")) return *x;
  return home_dir(in) / ".local" / "share";
}

}  // namespace

AppPaths resolve_paths(const PathInputs& in) {
  const fs::path resources = installed_resource_dir(in.exe_dir);
  // The marker file alone decides the layout, whatever the platform.
  const bool installed = in.exists(resources / INSTALLED_MARKER);
  if (!installed) {
    // Development layout: the build output folder that holds the executable, ui/ beside it.
    AppPaths p = AppPaths::in(in.exe_dir, in.exe_dir / "ui");
    p.installed = false;
    return p;
  }
  fs::path app_dir;
  if (in.platform == "darwin") {
    app_dir = home_dir(in) / "Library" / "Application Support" / "vesk";
  } else if (in.platform == "win32") {
    app_dir = in.exe_dir;
  } else {
    // Linux, inside an AppImage or not: a system install's executable folder is not
    // writable, so the user's data directory serves in both cases.
    app_dir = user_data_dir(in) / "vesk";
  }
  AppPaths p = AppPaths::in(app_dir, resources / "ui");
  p.installed = true;
  return p;
}

fs::path executable_dir() {
  const fs::path exe = executable_path();
  // Without a known executable the working directory stands in, and the development layout may
  // then be resolved from there.
  return exe.empty() ? fs::current_path() : exe.parent_path();
}

namespace {
std::mutex g_paths_mutex;
std::shared_ptr<const AppPaths> g_paths;
}  // namespace

const AppPaths& init_app_paths() {
  PathInputs in;
  in.platform = PLATFORM;
  in.exe_dir = executable_dir();
  in.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  in.exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  AppPaths p = resolve_paths(in);
  if (p.installed) {
    std::error_code ec;
    create_private_directories(p.app_dir, ec);
    if (ec) {
      throw std::runtime_error("cannot create the application directory " + path_to_utf8(p.app_dir) +
                               ": " + ec.message());
    }
  }
  set_app_paths(p);
  return app_paths();
}

const AppPaths& app_paths() {
  std::lock_guard lock(g_paths_mutex);
  if (!g_paths) throw std::logic_error("application paths are not resolved yet");
  // The reference outlives the lock and stays valid after a later set_app_paths, which keeps the
  // earlier objects. It goes on showing the old paths, though.
  return *g_paths;
}

void set_app_paths(const AppPaths& p) {
  std::lock_guard lock(g_paths_mutex);
  // Earlier copies stay alive: callers may hold references for the life of the process.
  static std::vector<std::shared_ptr<const AppPaths>> keep;
  g_paths = std::make_shared<const AppPaths>(p);
  keep.push_back(g_paths);
}

}  // namespace vesk
