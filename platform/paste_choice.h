#pragma once

// The paste facility chosen at start: how the text reaches the clipboard, and whether a
// keystroke pastes it or the user does.

#include <memory>
#include <optional>
#include <string>

#include "core/platform_facades.h"
#include "platform/wayland_paste.h"

namespace vesk {

enum class PasteMethod {
  XTest,                    // X11: XTest keystroke, GTK clipboard
  VirtualKeyboard,          // Wayland: virtual keyboard, data-control clipboard
  DataControlClipboardOnly, // Wayland: data-control clipboard, the user pastes
  GtkClipboardOnly,         // Wayland: GTK's clipboard, the user pastes
  NoClipboard,              // Wayland without a seat: there is no clipboard to put text on
};

struct PasteDecision {
  PasteMethod method;
  std::string reason;  // for the log
};

// The choice for a session: `offer` is what the Wayland compositor offers, nothing when
// there is none to connect to. Under Wayland the X11 keystroke is never chosen: it reaches
// only X11 windows, and would claim pastes that never happened.
PasteDecision decide_paste(bool wayland, const std::optional<WaylandOffer>& offer);

// The method's name as the user reads it.
std::string paste_method_name(PasteMethod method);

struct PasteSetup {
  PasteMethod method = PasteMethod::XTest;
  std::shared_ptr<Keyboard> keyboard;  // nothing when the user pastes
  std::shared_ptr<Clipboard> clipboard;
  bool clipboard_only = false;
};

// Asks the compositor of a Wayland session what it offers, builds the chosen facility and
// logs the choice and why.
PasteSetup choose_paste(bool wayland);

}  // namespace vesk
