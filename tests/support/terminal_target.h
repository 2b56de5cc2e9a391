#pragma once

// A real terminal emulator on an X server whose shell copies every byte typed or pasted into
// it, unprocessed, to a file: what a paste into a terminal really delivers.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/portal_desktop.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace vesk::test {

// The program (its command line before the command it runs) and its window's WM_CLASS class.
struct Terminal {
  std::vector<std::string> command;
  std::string window_class;
  bool session_bus = false;  // it talks to a session bus at start (it gets a private one)
  std::vector<std::string> services = {};  // session services that bus starts for it
  bool command_as_one_string = false;      // it takes the command to run as one argument
};

extern const Terminal kXterm;
// xterm, rxvt-unicode, st, kitty, alacritty, konsole, gnome-terminal, terminator and tilix,
// as Debian has them.
const std::vector<Terminal>& real_terminals();

class TerminalTarget {
 public:
  // `env`: the display's environment (nothing: the process's own).
  explicit TerminalTarget(const Terminal& terminal = kXterm, const std::map<std::string, std::string>& env = {});
  // The terminal runs its shell and shows its window.
  bool ready() const { return ready_ && !window_.empty(); }
  void focus() const;
  std::string typed() const;

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<PortalDesktop> bus_;  // before the terminal: it goes last
  std::unique_ptr<ChildProcess> terminal_;
  bool ready_ = false;
  std::string window_;
};

}  // namespace vesk::test
