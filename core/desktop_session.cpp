/*
 * Works out from environment variables whether the session is Wayland, X11 or neither, and words
 * what the X11 key grab and paste can do in each. Detection sees the environment only through the
 * reader it is given, so any lookup function can stand in for the process's own.
 */
#include "core/desktop_session.h"

#include <cstdlib>

namespace vesk {

EnvironmentReader process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied, because a later setenv or putenv may change the storage getenv points into.
    return std::string(v);
  };
}

DesktopSession detect_desktop_session(const EnvironmentReader& env) {
  auto set = [&](const char* name) {
    const auto v = env(name);
    // A variable set to the empty string counts as unset.
    return v && !v->empty();
  };
  const std::string type = env("XDG_SESSION_TYPE").value_or("");
  // Tested before X11 because XWayland sets DISPLAY too: WAYLAND_DISPLAY=wayland-0 with DISPLAY=:0
  // gives Wayland.
  if (set("WAYLAND_DISPLAY") || type == "wayland") return DesktopSession::Wayland;
  if (set("DISPLAY") || type == "x11") return DesktopSession::X11;
  return DesktopSession::None;
}

const char* desktop_session_name(DesktopSession session) {
  switch (session) {
    case DesktopSession::X11:
      return "X11";
    case DesktopSession::Wayland:
      return "Wayland";
    case DesktopSession::None:
      break;
  }
  return "none";
}

InputMethods x11_input_methods(DesktopSession session, const std::string& hotkey) {
  switch (session) {
    case DesktopSession::X11:
      return {"X11 key grab (" + hotkey + ")", "Control+V through XTest"};
    case DesktopSession::Wayland:
      return {"X11 key grab through XWayland (" + hotkey + "): works only while an X11 window has "
              "the focus \xE2\x80\x94 bind `vesk --toggle` to a key in your desktop's settings",
              "Control+V through XTest on XWayland: reaches X11 windows only; the text is also on "
              "the clipboard"};
    case DesktopSession::None:
      break;
  }
  // None leaves the switch to end here, as would a value outside the enum.
  return {"none (no graphical session) \xE2\x80\x94 use `vesk --toggle`",
          "none (no graphical session): the text goes to the clipboard only"};
}

}  // namespace vesk
