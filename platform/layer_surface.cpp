/*
 * Works out where a floating window that takes no focus can live, and prepares windows for
 * Wayland. floating_place tests X11, then layer shell, then XWayland, and keeps its first answer
 * for the life of the process. The two window functions check the display themselves and do
 * nothing where they do not apply.
 */
#include "platform/layer_surface.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell.h>

#include <cstdlib>

namespace vesk::platform {

bool on_wayland_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display);
}

GdkDisplay* xwayland_display() {
  static bool tried = false;
  static GdkDisplay* display = nullptr;
  // A failure is remembered too: if DISPLAY is unset at the first call, later calls return nullptr
  // even once it is set.
  if (tried) return display;
  tried = true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  // GDK tries its backends in turn; a Wayland socket of that name does not exist, so the X11
  // backend opens it.
  GdkDisplay* opened = gdk_display_open(name);
  if (opened && !GDK_IS_X11_DISPLAY(opened)) {
    gdk_display_close(opened);
    opened = nullptr;
  }
  display = opened;
  return display;
}

FloatingPlace floating_place() {
  static const FloatingPlace place = [] {
    if (!on_wayland_display()) return FloatingPlace::X11Popup;
    if (gtk_layer_is_supported()) return FloatingPlace::LayerShell;
    // Reached only without layer shell, so other desktops open no second display connection here.
    if (xwayland_display()) return FloatingPlace::XWaylandPopup;
    return FloatingPlace::Nowhere;
  }();
  return place;
}

std::string floating_place_name(FloatingPlace place) {
  switch (place) {
    case FloatingPlace::X11Popup: return "an X11 popup";
    case FloatingPlace::LayerShell: return "a Wayland overlay-layer surface";
    case FloatingPlace::XWaylandPopup: return "an X11 popup on the desktop's XWayland";
    case FloatingPlace::Nowhere: break;
  }
  return "none";
}

bool make_overlay_layer_surface(GtkWindow* window, const char* name, std::optional<int> top_margin) {
  if (!on_wayland_display() || !gtk_layer_is_supported()) return false;
  // Comes before the setters below, which work only on a window that is already a layer surface.
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, name);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, top_margin.value_or(0));
  gtk_layer_set_exclusive_zone(window, 0);  // takes no room from other windows
  return true;
}

void announce_own_decorations(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return;
  // Realizing creates the GdkWindow; without it there would be nothing to announce.
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && GDK_IS_WAYLAND_WINDOW(gdk_window)) gdk_wayland_window_announce_csd(gdk_window);
}

}  // namespace vesk::platform
