/*
 * Runs a terminal emulator on a script that stores the bytes it receives. The constructor writes
 * the script, starts the terminal, waits for the script's "ready" file and then for a visible
 * window. The window id found there is what focus() needs, and typed() rereads the growing file on
 * every call. A wait that times out doesn't throw; ready() reports it.
 */
#include "tests/support/terminal_target.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace vesk::test {

namespace {

// A file that doesn't exist yet reads as "", so callers can poll for it; read_text() would throw.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

const Terminal kXterm{{"xterm", "-geometry", "80x10+0+0", "-e"}, "XTerm"};

const std::vector<Terminal>& real_terminals() {
  static const std::vector<Terminal> terminals = {
      kXterm,
      {{"urxvt", "-geometry", "80x10+0+0", "-e"}, "URxvt"},
      {{"st", "-g", "80x10+0+0", "-e"}, "st-256color"},
      {{"kitty", "-o", "remember_window_size=no"}, "kitty"},
      {{"alacritty", "-e"}, "Alacritty"},
      {{"konsole", "--separate", "--nofork", "-e"}, "konsole", true},
      {{"gnome-terminal", "--wait", "--geometry", "80x10+0+0", "--"}, "Gnome-terminal", true,
       {"org.gnome.Terminal"}},
      {{"terminator", "--no-dbus", "--geometry=640x200+0+0", "-x"}, "Terminator"},
      {{"tilix", "--geometry=80x10+0+0", "-e"}, "Tilix", true, {}, true},
  };
  return terminals;
}

TerminalTarget::TerminalTarget(const Terminal& terminal, const std::map<std::string, std::string>& env)
    : env_(env) {
  // Raw mode comes before "ready", so bytes sent after that signal are neither echoed nor changed
  // by the terminal line. "typed" appears slightly later, when cat starts.
  write_text(dir_ / "shell", "stty raw -echo; echo ready > '" + (dir_ / "ready").string() + "'; exec cat > '" +
                                (dir_ / "typed").string() + "'\n");
  std::vector<std::string> argv = terminal.command;
  if (terminal.command_as_one_string) {
    argv.push_back("sh " + (dir_ / "shell").string());
  } else {
    argv.insert(argv.end(), {"sh", (dir_ / "shell").string()});
  }
  std::map<std::string, std::string> all = env_;
  if (terminal.session_bus) {
    bus_ = std::make_unique<PortalDesktop>(PortalDesktop::Options{.portal = false, .services = terminal.services});
    all["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  }
  terminal_ = std::make_unique<ChildProcess>(argv, all);
  // The newline is part of the comparison, so a file created but not yet written doesn't count.
  ready_ = wait_for([&] { return file_text(dir_ / "ready") == "ready\n"; }, std::chrono::seconds(60));
  wait_for(
      [&] {
        const CommandOutput out =
            capture_command({"xdotool", "search", "--onlyvisible", "--class", terminal.window_class}, env_);
        // xdotool prints one id per line and the first is kept: "123\n456\n" gives "123".
        window_ = out.status == 0 ? out.out.substr(0, out.out.find('\n')) : std::string();
        return !window_.empty();
      },
      std::chrono::seconds(10));
}

void TerminalTarget::focus() const { run_command({"xdotool", "windowfocus", "--sync", window_}, env_); }

std::string TerminalTarget::typed() const { return file_text(dir_ / "typed"); }

}  // namespace vesk::test
