#include "app/background.h"

#include <stdexcept>
#include <system_error>

#include "core/files.h"

namespace vesk {

namespace fs = std::filesystem;

std::optional<fs::path> autostart_entry_path(const std::function<std::optional<std::string>(const char*)>& env) {
  // XDG base directories: a relative XDG_CONFIG_HOME is ignored.
  if (auto config = env("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "autostart" / "vesk.desktop";
  }
  if (auto home = env("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".config" / "autostart" / "vesk.desktop";
  }
  return std::nullopt;
}

std::string desktop_exec_argument(const std::string& argument) {
  // Quoted as a whole, with the characters that keep a meaning inside the quotes escaped;
  // then as a string value of the entry, whose own escape doubles every backslash. A percent
  // sign is a field code unless doubled.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::runtime_error("the program's path holds a control character, which a desktop entry cannot start");
    }
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string autostart_entry(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=VESK\n"
         "Comment=Dictate into any application with a local speech model\n"
         // At login VESK waits in the tray; the window opens from there.
         "Exec=" + desktop_exec_argument(program.string()) + " --background\n"
         "Icon=vesk\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

BackgroundOptions BackgroundOptions::read(const Settings& config, const LoginStart& login) {
  BackgroundOptions o;
  const Json keep = config.get("keep_running");
  o.keep_running = keep.is_boolean() && keep.get<bool>();
  o.start_at_login = login.is_on();
  return o;
}

Json BackgroundOptions::to_page() const {
  return Json{{"keep_running", keep_running}, {"start_at_login", start_at_login}};
}

void store_background_option(Settings& config, const std::string& name, const Json& value, const LoginStart& login,
                             const fs::path& program) {
  if (name != "keep_running" && name != "start_at_login") {
    throw std::runtime_error("there is no setting named \"" + name + "\"");
  }
  if (!value.is_boolean()) throw std::runtime_error(name + " is on or off (true or false)");
  if (name == "start_at_login") login.set(value.get<bool>(), program);
  config.set(name, value);
}

#ifndef _WIN32
LoginStart login_start(const std::function<std::optional<std::string>(const char*)>& env) {
  return LoginStart{autostart_entry_path(env)};
}

bool LoginStart::is_on() const {
  // The entry itself says whether the desktop starts VESK: the user may have removed it by hand.
  std::error_code ec;
  return entry && fs::exists(*entry, ec);
}

void LoginStart::set(bool on, const fs::path& program) const {
  if (!entry) throw std::runtime_error("the autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME is set");
  std::error_code ec;
  if (on) {
    fs::create_directories(entry->parent_path(), ec);
    std::string why;
    if (ec || !write_file_atomic(*entry, autostart_entry(program), &why)) {
      throw std::runtime_error("the autostart entry " + entry->string() + " could not be written: " +
                               (ec ? ec.message() : why));
    }
  } else if (!fs::remove(*entry, ec) && ec) {
    throw std::runtime_error("the autostart entry " + entry->string() + " could not be removed: " + ec.message());
  }
}
#endif

}  // namespace vesk
