#pragma once

// VESK in the background: whether closing the settings window only hides it (the tray icon
// or a second `vesk` brings it back), and whether the desktop starts VESK at login (an XDG
// autostart entry; Windows' Run key). Both are off unless the user turns them on, as before
// they existed.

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

// How the system starts VESK at login: on Linux the autostart entry at `entry` (nothing: it
// cannot be there); on Windows the value "VESK" of the user's Run key
// (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run), `entry` unused.
struct LoginStart {
  std::optional<std::filesystem::path> entry;

  // Whether the system starts VESK now: the user may have removed it by hand.
  bool is_on() const;
  // Writes what starts `program` (on) or removes it (off). Throws with a message for the user
  // when it cannot.
  void set(bool on, const std::filesystem::path& program) const;
};

// This system's: on Linux with the entry's place from the environment (autostart_entry_path).
LoginStart login_start(const std::function<std::optional<std::string>(const char*)>& env);

#ifdef _WIN32
// The Run key's command line: the program's path in quotes, then --background. Throws for a
// path that cannot be written there.
std::wstring login_start_command(const std::filesystem::path& program);
#endif

struct BackgroundOptions {
  bool keep_running = false;    // "keep_running": closing the window hides it
  bool start_at_login = false;  // "start_at_login": the system starts VESK at login

  static BackgroundOptions read(const Settings& config, const LoginStart& login);
  Json to_page() const;
};

// Stores one of the options the page changed; "start_at_login" writes or removes what starts
// `program` at login. Throws with a message for the user when the name or the value is not
// one of them, or the login start cannot be changed (the setting then stays as it was).
void store_background_option(Settings& config, const std::string& name, const Json& value, const LoginStart& login,
                             const std::filesystem::path& program);


}  // namespace vesk
