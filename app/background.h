#pragma once

// VESK in the background: whether closing the settings window only hides it (the tray icon
// or a second `vesk` brings it back), and whether the desktop starts VESK at login through an
// XDG autostart entry. Both are off unless the user turns them on, as before they existed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/json_text.h"

namespace vesk {

// The autostart entry's place: $XDG_CONFIG_HOME/autostart/vesk.desktop, or
// $HOME/.config/autostart/vesk.desktop when XDG_CONFIG_HOME is unset or not absolute;
// nothing when neither can be told.
std::optional<std::filesystem::path> autostart_entry_path(
    const std::function<std::optional<std::string>(const char*)>& env);

// One argument of a desktop entry's Exec line, quoted so that no character of it (a space,
// a quote, a dollar sign, a backslash, a percent sign) can change what is run. Throws for an
// argument that cannot be written there (a line break or another control character).
std::string desktop_exec_argument(const std::string& argument);

// The autostart entry that starts `program`.
std::string autostart_entry(const std::filesystem::path& program);

struct BackgroundOptions {
  bool keep_running = false;    // "keep_running": closing the window hides it
  bool start_at_login = false;  // "start_at_login": the autostart entry is there

  // `entry`: the autostart entry's place (nothing: it cannot be there).
  static BackgroundOptions read(const Settings& config, const std::optional<std::filesystem::path>& entry);
  Json to_page() const;
};

// Stores one of the options the page changed; "start_at_login" writes or removes the entry
// that starts `program`. Throws with a message for the user when the name or the value is
// not one of them, or the entry cannot be written or removed (the setting then stays as it
// was).
void store_background_option(Settings& config, const std::string& name, const Json& value,
                           const std::optional<std::filesystem::path>& entry, const std::filesystem::path& program);

#ifdef _WIN32
// Windows starts VESK at login through the value "VESK" of the user's Run key
// (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run), in place of the
// autostart entry.

// The value's command line: the program's path in quotes, then --background.
std::wstring login_start_command(const std::filesystem::path& program);
// Whether the value is there (the user may have removed it by hand).
bool login_start_registered();
// Writes the value that starts `program` (on) or removes it (off). Throws with a message for
// the user when the key cannot be changed.
void register_login_start(bool on, const std::filesystem::path& program);
#endif

}  // namespace vesk
