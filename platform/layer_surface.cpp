#include "platform/layer_surface.h"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell.h>

namespace vesk::platform {

bool on_wayland_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display);
}

bool make_overlay_layer_surface(GtkWindow* window, const char* name, std::optional<int> top_margin) {
  if (!on_wayland_display() || !gtk_layer_is_supported()) return false;
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, name);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, top_margin.value_or(0));
  gtk_layer_set_exclusive_zone(window, 0);  // takes no room from other windows
  return true;
}

}  // namespace vesk::platform
