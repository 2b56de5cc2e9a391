#pragma once

// Windows that float above the others on a Wayland desktop: the layer-shell protocol's
// overlay layer, where the compositor offers it (wlroots desktops, KDE Plasma, Hyprland,
// niri); GNOME does not.

#include <gtk/gtk.h>

#include <optional>

namespace vesk::platform {

// Whether GTK talks to a Wayland compositor (GDK_BACKEND unset in a Wayland session).
bool on_wayland_display();

// Makes the not yet shown `window` an overlay-layer surface: above every window, anchored to
// the top edge `top_margin` pixels down (centred across), never given the keyboard. False, doing
// nothing, when GTK is not on Wayland or the compositor has no layer shell.
bool make_overlay_layer_surface(GtkWindow* window, const char* name, std::optional<int> top_margin);

}  // namespace vesk::platform
