#include "platform/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk {

namespace {

// "ctrl", "cmd" or parts joined with "+": the modifier keys, pressed in that order.
std::vector<KeySym> modifier_keys(const std::string& modifier) {
  std::vector<KeySym> out;
  size_t from = 0;
  while (from <= modifier.size()) {
    const size_t end = std::min(modifier.find('+', from), modifier.size());
    const std::string part = modifier.substr(from, end - from);
    if (part == "ctrl") {
      out.push_back(XK_Control_L);
    } else if (part == "shift") {
      out.push_back(XK_Shift_L);
    } else if (part == "cmd" || part == "super") {
      out.push_back(XK_Super_L);
    } else if (part == "alt") {
      out.push_back(XK_Alt_L);
    } else {
      throw std::runtime_error("unknown modifier \"" + part + "\" for the paste keystroke");
    }
    from = end + 1;
  }
  return out;
}

// The modifier keys (Shift, Control, Alt, Super ...) that are down now; lock keys (Caps Lock,
// Num Lock) are left out: they stay on without being held.
std::vector<KeyCode> held_modifier_keys(Display* d) {
  std::vector<KeyCode> held;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return held;
  const KeyCode caps = XKeysymToKeycode(d, XK_Caps_Lock), num = XKeysymToKeycode(d, XK_Num_Lock);
  for (int m = 0; m < 8; ++m) {
    if (m == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode k = map->modifiermap[m * map->max_keypermod + i];
      if (!k || k == caps || k == num) continue;
      if ((keys[k / 8] & (1 << (k % 8))) && std::find(held.begin(), held.end(), k) == held.end()) held.push_back(k);
    }
  }
  XFreeModifiermap(map);
  return held;
}

}  // namespace

XTestKeyboard::XTestKeyboard() = default;

XTestKeyboard::~XTestKeyboard() {
  if (display_) XCloseDisplay(display_);
}

Display* XTestKeyboard::display() {
  if (!display_) {
    // Opened on first use, so a missing display fails the delivery, not start-up.
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("cannot open the X display to send the paste keystroke");
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &ev, &err, &major, &minor)) {
      XCloseDisplay(display_);
      display_ = nullptr;
      throw std::runtime_error("the X server has no XTest extension");
    }
  }
  return display_;
}

void XTestKeyboard::paste_chord(const std::string& modifier, const std::string& key) {
  std::lock_guard lock(mu_);
  Display* d = display();
  std::vector<KeyCode> mods;
  for (KeySym sym : modifier_keys(modifier)) mods.push_back(XKeysymToKeycode(d, sym));
  const KeySym key_sym = XStringToKeysym(key.c_str());
  const KeyCode k = key_sym == NoSymbol ? 0 : XKeysymToKeycode(d, key_sym);
  for (KeyCode m : mods) {
    if (!m) throw std::runtime_error("the keyboard map has no key for the paste keystroke");
  }
  if (!k) throw std::runtime_error("the keyboard map has no key for the paste keystroke");
  // The user's own modifiers would change the chord (Control+Alt+V pastes nothing): wait for
  // them to come up, as they do at the end of a hold-to-talk, and release those still held
  // after that, for the server only.
  const auto until = std::chrono::steady_clock::now() + kModifierReleaseWait;
  std::vector<KeyCode> held = held_modifier_keys(d);
  while (!held.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = held_modifier_keys(d);
  }
  for (KeyCode m : held) XTestFakeKeyEvent(d, m, False, CurrentTime);
  for (KeyCode m : mods) XTestFakeKeyEvent(d, m, True, CurrentTime);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
}

std::optional<std::string> XTestKeyboard::focused_window_class() {
  // On a connection of its own through xcb: a window that goes away while it is read gives
  // an error value here, never a call of the process's X error handler.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  std::optional<std::string> out;
  xcb_window_t window = 0;
  if (auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)) {
    window = focus->focus;
    std::free(focus);
  }
  // The focus is often a child of the program's top-level window: walk up to the window
  // that carries the class.
  for (int depth = 0; depth < 16 && window > 1 && !out; ++depth) {
    auto* prop = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    if (prop && prop->format == 8 && xcb_get_property_value_length(prop) > 0) {
      // Two strings, each ending in a zero: the instance name, then the class name.
      const char* v = static_cast<const char*>(xcb_get_property_value(prop));
      const std::string both(v, static_cast<size_t>(xcb_get_property_value_length(prop)));
      const size_t cut = both.find('\0');
      const std::string instance = both.substr(0, cut);
      std::string cls = cut == std::string::npos ? "" : both.substr(cut + 1);
      if (!cls.empty() && cls.back() == '\0') cls.pop_back();
      out = cls + "\n" + instance;
    }
    std::free(prop);
    if (out) break;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree) break;
    const xcb_window_t parent = tree->parent, root = tree->root;
    std::free(tree);
    if (parent == root || parent == 0) break;
    window = parent;
  }
  xcb_disconnect(c);
  return out;
}

}  // namespace vesk
