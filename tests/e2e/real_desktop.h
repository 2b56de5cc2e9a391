#pragma once

// The real GNOME and KDE Plasma desktops for end-to-end tests, headless, each with its own
// buses and desktop portal (tests/e2e/real_desktop_session.sh starts them), the PulseAudio
// virtual microphone, VESK installed as the package lays it out, and the input of a user:
// GNOME's own virtual pointer and keyboard (org.gnome.Shell.Eval, unsafe mode), KWin's seat
// through the X server it runs on (xdotool).

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pulse.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace vesk::test {

enum class DesktopKind { Gnome, Kde };

class RealDesktop {
 public:
  // Installs the build's program into a prefix of its own (cmake --install), starts the
  // microphone and the session, and returns once the desktop takes input.
  explicit RealDesktop(DesktopKind kind);
  ~RealDesktop();
  RealDesktop(const RealDesktop&) = delete;
  RealDesktop& operator=(const RealDesktop&) = delete;

  DesktopKind kind() const { return kind_; }
  std::string name() const { return kind_ == DesktopKind::Gnome ? "gnome" : "kde"; }
  // The environment of a program the user starts on this desktop.
  const std::map<std::string, std::string>& env() const { return env_; }
  // The installed program, and where it keeps its data.
  std::filesystem::path program() const { return prefix_ / "bin" / "vesk"; }
  std::filesystem::path data_dir() const { return home_ / ".local" / "share" / "vesk"; }
  const VirtualMicrophone& microphone() const { return *mic_; }
  // What the session wrote, for failure messages.
  std::string log() const;

  struct Window {
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool focused = false;
    bool decorated = false;  // KWin: the desktop draws a frame (a title bar) around the window
  };
  // Every window the desktop manages (and, on GNOME, the override-redirect ones), as it
  // places them now.
  std::vector<Window> windows() const;
  std::optional<Window> window(const std::string& title) const;
  // Waits until a window with this title is on screen.
  std::optional<Window> wait_window(const std::string& title, std::chrono::milliseconds timeout) const;

  // The user's pointer: a left click at a point of the screen.
  void click(int x, int y) const;
  // The user's keyboard: Control+Space; a chord of keys by their keysym names ("Control_L").
  void press_ctrl_space() const;
  void press(const std::vector<std::string>& keysyms) const;
  // A picture of the whole screen.
  void screenshot(const std::filesystem::path& png) const;

  // Accepts the portal's dialog with this title as a user would, clicking its controls; false
  // when it did not appear or did not go away.
  bool accept_dialog(const std::string& title, std::chrono::milliseconds timeout) const;

  // GNOME: runs `script` in the shell; its result as text (nothing when the call failed).
  std::optional<std::string> eval(const std::string& script) const;

 private:
  void start_gnome();
  void start_kde();
  void wait_for_bus(std::chrono::milliseconds timeout) const;

  DesktopKind kind_;
  TempDir scratch_;
  std::filesystem::path home_, runtime_, prefix_, session_dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<VirtualMicrophone> mic_;
  std::unique_ptr<XvfbDisplay> x_;  // KDE: the X server KWin runs on
  pid_t session_ = -1;              // the session's process group
  mutable int scripts_ = 0;         // KDE: KWin scripts loaded so far
};

}  // namespace vesk::test
