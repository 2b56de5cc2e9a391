/*
 * Picks how text is pasted and builds the keyboard and clipboard for it. On Wayland, choose_paste
 * asks the compositor what it offers, lets decide_paste turn that into a method with a reason,
 * then creates the objects, stepping down to a clipboard-only method if the compositor refuses.
 * decide_paste works from its two arguments alone and touches no display.
 */
#include "platform/paste_choice.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/logging.h"
#include "platform/gtk_clipboard.h"
#include "platform/x11_keyboard.h"

namespace vesk {

// The order of the tests matters: an offer with a virtual keyboard and data control but no seat
// still ends as NoClipboard, because the seat is tested first.
PasteDecision decide_paste(bool wayland, const std::optional<WaylandOffer>& offer) {
  if (!wayland) return {PasteMethod::XTest, "X11 session"};
  if (!offer) return {PasteMethod::GtkClipboardOnly, "no Wayland compositor to connect to"};
  // The clipboard belongs to a seat; GTK's clipboard fails hard without one.
  if (!offer->seat) return {PasteMethod::NoClipboard, "the compositor lists no seat"};
  if (offer->virtual_keyboard && offer->data_control) {
    return {PasteMethod::VirtualKeyboard, "the compositor offers a virtual keyboard and a data-control clipboard"};
  }
  if (offer->data_control) {
    return {PasteMethod::DataControlClipboardOnly, "the compositor offers a data-control clipboard but no virtual keyboard"};
  }
  if (offer->virtual_keyboard) {
    // A keystroke without a clipboard of our own would paste whatever was there before.
    return {PasteMethod::GtkClipboardOnly,
            "the compositor offers a virtual keyboard but no clipboard a background program may own"};
  }
  return {PasteMethod::GtkClipboardOnly, "the compositor offers neither a virtual keyboard nor a data-control clipboard"};
}

std::string paste_method_name(PasteMethod method) {
  switch (method) {
    case PasteMethod::XTest: return "Ctrl+V keystroke (X11 XTest)";
    case PasteMethod::VirtualKeyboard: return "Ctrl+V keystroke (Wayland virtual keyboard)";
    case PasteMethod::DataControlClipboardOnly: return "Clipboard only (Wayland data-control): press Ctrl+V";
    case PasteMethod::GtkClipboardOnly: return "Clipboard only: press Ctrl+V";
    case PasteMethod::NoClipboard: return "None: the desktop has no seat";
  }
  return "";
}

PasteSetup choose_paste(bool wayland) {
  std::shared_ptr<WaylandPaste> compositor;
  std::optional<WaylandOffer> offer;
  if (wayland) {
    // A failure here leaves the offer empty, which decide_paste turns into the GTK clipboard
    // without a keystroke.
    try {
      compositor = WaylandPaste::connect();
      offer = compositor->offer();
    } catch (const std::exception& e) {
      log_api().warning("Wayland paste unavailable: %s", e.what());
    }
  }
  PasteDecision decision = decide_paste(wayland, offer);
  PasteSetup setup;
  try {
    // Both methods tested here come only from an offer that was read, so compositor is set.
    if (decision.method == PasteMethod::VirtualKeyboard) {
      setup.keyboard = compositor->keyboard();
      setup.clipboard = compositor->clipboard();
    } else if (decision.method == PasteMethod::DataControlClipboardOnly) {
      setup.clipboard = compositor->clipboard();
    }
  } catch (const std::exception& e) {
    // The compositor listed the interfaces but refused them.
    decision = {compositor->offer().data_control ? PasteMethod::DataControlClipboardOnly : PasteMethod::GtkClipboardOnly,
                std::string("the virtual keyboard was refused: ") + e.what()};
    // The keyboard may already exist when the clipboard call throws; dropping it keeps the setup
    // in line with its clipboard-only method.
    setup.keyboard = nullptr;
    // A null clipboard is filled in with GTK's further down.
    setup.clipboard = decision.method == PasteMethod::DataControlClipboardOnly ? compositor->clipboard() : nullptr;
  }
  setup.method = decision.method;
  // Stays false for NoClipboard as well, so false alone does not promise that a keystroke can be
  // sent.
  setup.clipboard_only = decision.method == PasteMethod::DataControlClipboardOnly ||
                         decision.method == PasteMethod::GtkClipboardOnly;
  // Covers X11 and the GTK fallback. NoClipboard keeps a null clipboard, since GTK's would fail
  // without a seat.
  if (!setup.clipboard && decision.method != PasteMethod::NoClipboard) {
    setup.clipboard = std::make_shared<GtkClipboardWriter>();
  }
  // If the keyboard cannot be made, the method remains XTest with a null keyboard, so the pointer
  // must be checked before use.
  if (decision.method == PasteMethod::XTest) {
    try {
      setup.keyboard = std::make_shared<XTestKeyboard>();
    } catch (const std::exception& e) {
      // Without it a dictation ends before delivery; the log records why.
      log_api().error("Synthetic keyboard unavailable: %s", e.what());
    }
  }
  log_api().info("Paste method: %s (%s)", paste_method_name(setup.method), decision.reason);
  return setup;
}

}  // namespace vesk
