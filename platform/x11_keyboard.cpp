#include "platform/x11_keyboard.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <stdexcept>

namespace vesk {

XTestKeyboard::XTestKeyboard() = default;

XTestKeyboard::~XTestKeyboard() {
  if (display_) XCloseDisplay(display_);
}

void XTestKeyboard::paste_chord(const std::string& modifier, const std::string& key) {
  std::lock_guard lock(mu_);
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
  const KeySym mod_sym = modifier == "cmd" ? XK_Super_L : XK_Control_L;
  const KeySym key_sym = XStringToKeysym(key.c_str());
  const KeyCode mod = XKeysymToKeycode(display_, mod_sym);
  const KeyCode k = key_sym == NoSymbol ? 0 : XKeysymToKeycode(display_, key_sym);
  if (!mod || !k) throw std::runtime_error("the keyboard map has no key for the paste keystroke");
  XTestFakeKeyEvent(display_, mod, True, CurrentTime);
  XTestFakeKeyEvent(display_, k, True, CurrentTime);
  XTestFakeKeyEvent(display_, k, False, CurrentTime);
  XTestFakeKeyEvent(display_, mod, False, CurrentTime);
  XSync(display_, False);
}

}  // namespace vesk
