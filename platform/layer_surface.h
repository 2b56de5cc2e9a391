#pragma once

// Windows that float above the others without taking the keyboard focus, on every desktop:
// an override-redirect popup on X11; under Wayland the layer-shell protocol's overlay layer
// where the compositor offers it (wlroots desktops, KDE Plasma, Hyprland, niri), else a popup
// on the desktop's X server (XWayland), which GNOME's mutter places where it is asked and never
// focuses. A plain Wayland toplevel is no pill: mutter gives it the keyboard and centres it.

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace vesk::platform {

// Whether GTK talks to a Wayland compositor (GDK_BACKEND unset in a Wayland session).
bool on_wayland_display();

// Where a floating, never focused window can live on this desktop.
enum class FloatingPlace {
  X11Popup,       // GTK is on X11: an override-redirect popup
  LayerShell,     // Wayland with layer shell: an overlay-layer surface
  XWaylandPopup,  // Wayland without layer shell: an override-redirect popup on XWayland
  Nowhere,        // Wayland with neither: no window can float without taking the focus
};
// Main thread, after GTK is up. Decided once.
FloatingPlace floating_place();
std::string floating_place_name(FloatingPlace place);

// The desktop's X server (XWayland) beside the Wayland display GTK uses, from DISPLAY;
// nullptr when there is none. Opened once, on the main thread.
GdkDisplay* xwayland_display();

// Makes the not yet shown `window` an overlay-layer surface: above every window, anchored to
// the top edge `top_margin` pixels down (centred across), never given the keyboard. False, doing
// nothing, when GTK is not on Wayland or the compositor has no layer shell.
bool make_overlay_layer_surface(GtkWindow* window, const char* name, std::optional<int> top_margin);

// A frameless window under Wayland: tells the compositor that the window draws its own
// decorations (its page's title bar), so that KWin adds no title bar of its own (GTK 3 asks
// for server-side decorations for an undecorated window). Realizes the window; nothing
// elsewhere.
void announce_own_decorations(GtkWindow* window);

}  // namespace vesk::platform
