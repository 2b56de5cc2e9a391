#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vesk {

namespace fs = std::filesystem;

// Every place the program reads or writes, fixed once at start-up.
struct AppPaths {
  fs::path app_dir;          // APP_DIR: holds every file the program writes
  fs::path ui_dir;           // UI_DIR: the page files, read only
  fs::path config_file;      // CONFIG_FILE
  fs::path history_file;     // HISTORY_FILE
  fs::path dictionary_file;  // APP_DIR / DICTIONARY_FILE
  fs::path replacements_file;  // APP_DIR / REPLACEMENTS_FILE
  fs::path log_file;         // LOG_FILE (its backup adds ".1")
  fs::path models_dir;       // MODELS_DIR
  fs::path llm_models_dir;   // LLM_MODELS_DIR
  bool installed = false;    // installed layout (as opposed to the development layout)

  static AppPaths in(const fs::path& app_dir, const fs::path& ui_dir);
};

inline constexpr const char* DICTIONARY_FILE = "dictionary.txt";
// The user's replacements ("VS code" -> "VS Code"), kept beside the dictionary.
inline constexpr const char* REPLACEMENTS_FILE = "replacements.json";
// Name of the marker file that an installed package carries in its resource directory.
inline constexpr const char* INSTALLED_MARKER = ".vesk-installed";

// What path resolution looks at; separated from the process so the rules can be tested.
struct PathInputs {
  std::string platform;                                        // "linux", "darwin", "win32"
  fs::path exe_dir;                                            // folder of the executable
  std::function<std::optional<std::string>(const char*)> env;  // environment lookup
  std::function<bool(const fs::path&)> exists;                 // file-system test
};

// Applies the layout rules; creates nothing.
AppPaths resolve_paths(const PathInputs& in);

// The package's resource directory of an installed executable in exe_dir.
fs::path installed_resource_dir(const fs::path& exe_dir);

// Resolves the paths of this process once (creating APP_DIR in the installed layout) and
// keeps them. Throws when the application directory cannot be created.
const AppPaths& init_app_paths();

// The paths of this process; init_app_paths (or set_app_paths in tests) must have run.
const AppPaths& app_paths();

// Replaces the process's paths; for tests and tools that work in a folder of their own.
void set_app_paths(const AppPaths& p);

// The running executable (empty when it cannot be told), and its folder.
fs::path executable_path();
fs::path executable_dir();

}  // namespace vesk
