#pragma once

// Paste on Wayland compositors that let a background program type and own the clipboard
// (the wlroots family: Sway, Hyprland, labwc, niri): a virtual keyboard for the paste
// keystroke and a data-control source for the clipboard. One connection of its own, served by
// a thread of its own; the callers' threads only post work to it and wait for the answer.

#include <memory>
#include <string>

#include "core/platform_facades.h"

namespace vesk {

// What the compositor offers a background program.
struct WaylandOffer {
  bool seat = false;
  bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1
  bool data_control = false;      // ext_data_control_manager_v1
};

class WaylandConnection;

class WaylandPaste {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY (or `display` when given) and reads
  // what it offers. Throws when there is no compositor to connect to.
  static std::shared_ptr<WaylandPaste> connect(const std::string& display = "");
  ~WaylandPaste();

  const WaylandOffer& offer() const { return offer_; }
  // The paste keystroke through a virtual keyboard; nullptr when the compositor has none.
  // The virtual keyboard is created here, so that the seat has a keyboard from now on.
  std::shared_ptr<Keyboard> keyboard();
  // The clipboard as a data-control source that keeps serving the text until another
  // program replaces it; nullptr when the compositor has no data-control manager.
  std::shared_ptr<Clipboard> clipboard();

 private:
  WaylandPaste() = default;
  std::shared_ptr<WaylandConnection> conn_;
  WaylandOffer offer_;
};

}  // namespace vesk
