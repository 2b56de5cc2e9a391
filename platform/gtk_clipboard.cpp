#include "platform/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace vesk {

namespace {

struct SetRequest {
  std::string text;
  std::promise<void> done;
};

gboolean set_on_main(gpointer data) {
  auto* req = static_cast<SetRequest*>(data);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(cb, req->text.data(), static_cast<gint>(req->text.size()));
  gtk_clipboard_set_can_store(cb, nullptr, 0);
  req->done.set_value();
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkClipboardWriter::set_text(const std::string& text) {
  auto req = std::make_shared<SetRequest>();
  req->text = text;
  std::future<void> done = req->done.get_future();
  // The request stays alive until the main loop has run it, even if we stop waiting.
  auto* keep = new std::shared_ptr<SetRequest>(req);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean { return set_on_main((*static_cast<std::shared_ptr<SetRequest>*>(data)).get()); },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<SetRequest>*>(data); });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    throw std::runtime_error("the clipboard did not answer within 5 seconds");
  }
}

}  // namespace vesk
