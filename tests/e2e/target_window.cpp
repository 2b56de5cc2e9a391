// A plain text field that stands for "the application the user works in" in end-to-end tests.
// It writes its text to argv[1] whenever it changes, and every focus change to argv[2].
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

const char* g_text_file = nullptr;
const char* g_focus_file = nullptr;

void write_file(const char* path, const std::string& content, const char* mode) {
  if (FILE* f = std::fopen(path, mode)) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buffer, &a, &b);
  char* text = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
  write_file(g_text_file, text, "wb");
  g_free(text);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer) {
  write_file(g_focus_file, ev->in ? "in\n" : "out\n", "ab");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_text_file = argv[1];
  g_focus_file = argv[2];
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Target");
  gtk_window_set_default_size(GTK_WINDOW(win), 500, 200);
  gtk_window_move(GTK_WINDOW(win), 600, 300);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
