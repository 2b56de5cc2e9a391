#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/desktop_session.h"

namespace vesk {
namespace {

TEST(DesktopSession, DetectionTable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    DesktopSession want;
  };
  const Case cases[] = {
      {{}, DesktopSession::None},
      {{{"DISPLAY", ":0"}}, DesktopSession::X11},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, DesktopSession::X11},
      {{{"XDG_SESSION_TYPE", "x11"}}, DesktopSession::X11},
      {{{"WAYLAND_DISPLAY", "wayland-1"}}, DesktopSession::Wayland},
      // A Wayland session with XWayland: DISPLAY is set too.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}},
       DesktopSession::Wayland},
      // Started from a service that knows the session type but not the socket's name.
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, DesktopSession::Wayland},
      // An X11 program started inside a Wayland session still sees a Wayland session.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "x11"}}, DesktopSession::Wayland},
      // Empty values count as unset; a text console is no graphical session.
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, DesktopSession::X11},
      {{{"DISPLAY", ""}, {"XDG_SESSION_TYPE", "tty"}}, DesktopSession::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    const EnvironmentReader env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(desktop_session_name(detect_desktop_session(env)), std::string(desktop_session_name(c.want)));
  }
}

TEST(DesktopSession, X11MethodsSayWhatTheyReach) {
  const InputMethods x11 = x11_input_methods(DesktopSession::X11);
  EXPECT_EQ(x11.hotkey, "X11 key grab (Control+Space)");
  EXPECT_EQ(x11.paste, "Control+V through XTest");
  // Under Wayland the grab and the keystrokes only reach X11 windows: the words say so and
  // point to the command that works everywhere.
  const InputMethods wayland = x11_input_methods(DesktopSession::Wayland);
  EXPECT_NE(wayland.hotkey.find("XWayland"), std::string::npos) << wayland.hotkey;
  EXPECT_NE(wayland.hotkey.find("vesk --toggle"), std::string::npos) << wayland.hotkey;
  EXPECT_NE(wayland.paste.find("X11 windows only"), std::string::npos) << wayland.paste;
  const InputMethods none = x11_input_methods(DesktopSession::None);
  EXPECT_NE(none.paste.find("clipboard only"), std::string::npos) << none.paste;
}

}  // namespace
}  // namespace vesk
