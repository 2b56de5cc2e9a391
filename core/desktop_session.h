#pragma once

// Which kind of graphical session the program runs in, from the session's environment, and
// what the X11 hotkey and keystrokes can do there.

#include <functional>
#include <optional>
#include <string>

namespace vesk {

enum class DesktopSession {
  X11,
  Wayland,
  None,  // no graphical session in the environment
};

// Reads a variable of the environment; nothing when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
EnvironmentReader process_environment();

// A Wayland session when WAYLAND_DISPLAY names a compositor or XDG_SESSION_TYPE says
// "wayland" (GTK then talks Wayland too); an X11 session when DISPLAY names a server or
// XDG_SESSION_TYPE says "x11".
DesktopSession detect_desktop_session(const EnvironmentReader& env);

const char* desktop_session_name(DesktopSession session);  // "X11", "Wayland", "none"

// How the X11 key grab and the XTest paste reach other applications in `session`, in the
// words the About tab shows; `hotkey` is the combination grabbed, in a sentence's words
// ("Control+Shift+F9").
struct InputMethods {
  std::string hotkey;
  std::string paste;
};
InputMethods x11_input_methods(DesktopSession session, const std::string& hotkey = "Control+Space");

}  // namespace vesk
