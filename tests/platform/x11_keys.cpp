// Real key events for the hotkey tests, through XTest by keycode (xdotool adds Alt to the
// function keys of some keymaps), and the server's key repeat. Kept apart: Xlib's macros
// clash with GoogleTest's.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::test {

namespace {

// Splits the combination at each '+' and keeps the order written: "ctrl+alt+h" gives the codes of
// Control, Alt and h. At the last part find returns npos, which min cuts to the length, so from
// ends at size + 1 and the loop stops. An empty part names no keysym and throws.
std::vector<KeyCode> keycodes(Display* d, const std::string& combo) {
  std::vector<KeyCode> out;
  size_t from = 0;
  while (from <= combo.size()) {
    const size_t end = std::min(combo.find('+', from), combo.size());
    const std::string part = combo.substr(from, end - from);
    KeySym sym = part == "ctrl"    ? XK_Control_L
                 : part == "alt"   ? XK_Alt_L
                 : part == "shift" ? XK_Shift_L
                 : part == "super" ? XK_Super_L
                                   : XStringToKeysym(part.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) throw std::runtime_error("no key for " + part);
    out.push_back(code);
    from = end + 1;
  }
  return out;
}

}  // namespace

// The server keeps the key state, so a "down" and its "up" may be separate calls, each on a
// connection of its own.
void xtest_keys(const std::string& action, const std::string& combo) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) throw std::runtime_error("no display");
  const auto codes = keycodes(d, combo);
  if (action == "down" || action == "tap") {
    // In the order written, so modifiers named first are already down when the main key goes down.
    for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
  }
  if (action == "up" || action == "tap") {
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  }
  // Waits until the server has handled the events, before the connection closes.
  XSync(d, False);
  XCloseDisplay(d);
}

bool fast_key_repeat() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XAutoRepeatOn(d);
  bool ok = XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 150, 33);
  XSync(d, False);
  unsigned delay = 0, interval = 0;
  ok = ok && XkbGetAutoRepeatRate(d, XkbUseCoreKbd, &delay, &interval) && delay == 150;
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  ok = ok && state.global_auto_repeat == AutoRepeatModeOn;
  XCloseDisplay(d);
  return ok;
}

}  // namespace vesk::test
