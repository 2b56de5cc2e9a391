// A GTK 3 window on the accessibility bus for the focused-field tests, in one of three kinds:
//   text FILE TEXT CARET  a text field holding TEXT with its caret at character CARET
//   drops FILE TEXT CARET the same, but a paste fetches the clipboard and drops what it got
//   terminal FILE         a screen whose role is a terminal's: Control+Shift+V pastes the
//                         clipboard, Control+V arrives as the byte ^V
// It writes what the field holds (or what the screen got) to FILE whenever it changes, and takes
// the keyboard focus when shown (there is no window manager).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* g_file = nullptr;
std::string g_screen;

void write_file(const std::string& content) {
  const std::string part = std::string(g_file) + ".part";
  if (FILE* f = std::fopen(part.c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    std::rename(part.c_str(), g_file);
  }
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buffer, &a, &b);
  char* text = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
  write_file(text);
  g_free(text);
}

void on_dropped(GtkClipboard*, const char* text, gpointer) {
  // The text was fetched and goes nowhere.
  std::fprintf(stderr, "dropped %zu bytes\n", text ? std::strlen(text) : 0);
}

void on_paste_dropped(GtkTextView* view, gpointer) {
  g_signal_stop_emission_by_name(view, "paste-clipboard");
  gtk_clipboard_request_text(gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD), on_dropped,
                             nullptr);
}

void on_terminal_text(GtkClipboard*, const char* text, gpointer) {
  if (!text) return;
  g_screen += text;
  write_file(g_screen);
}

gboolean on_terminal_key(GtkWidget* widget, GdkEventKey* ev, gpointer) {
  const GdkModifierType mods = static_cast<GdkModifierType>(ev->state & gtk_accelerator_get_default_mod_mask());
  const guint key = gdk_keyval_to_lower(ev->keyval);
  if (key == GDK_KEY_v && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
    gtk_clipboard_request_text(gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD), on_terminal_text, nullptr);
  } else if (key == GDK_KEY_v && mods == GDK_CONTROL_MASK) {
    g_screen += '\x16';
    write_file(g_screen);
  }
  return TRUE;
}

gboolean take_focus(gpointer win) {
  gtk_window_present_with_time(GTK_WINDOW(win), GDK_CURRENT_TIME);
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(win)), GDK_CURRENT_TIME);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string kind = argv[1];
  g_file = argv[2];
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), ("Target " + kind).c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), 500, 200);
  GtkWidget* focus = nullptr;
  if (kind == "terminal") {
    focus = gtk_drawing_area_new();
    gtk_widget_set_can_focus(focus, TRUE);
    gtk_widget_add_events(focus, GDK_KEY_PRESS_MASK);
    g_signal_connect(focus, "key-press-event", G_CALLBACK(on_terminal_key), nullptr);
    atk_object_set_role(gtk_widget_get_accessible(focus), ATK_ROLE_TERMINAL);
    write_file("");
  } else {
    if (argc < 5) return 2;
    focus = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(focus));
    gtk_text_buffer_set_text(buffer, argv[3], -1);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(buffer, &at, std::atoi(argv[4]));
    gtk_text_buffer_place_cursor(buffer, &at);
    on_changed(buffer, nullptr);
    g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
    if (kind == "drops") g_signal_connect(focus, "paste-clipboard", G_CALLBACK(on_paste_dropped), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(win), focus);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(focus);
  g_timeout_add(100, take_focus, win);
  gtk_main();
  return 0;
}
