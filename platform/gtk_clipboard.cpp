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

struct GetRequest {
  std::promise<std::optional<std::string>> done;
};

// Runs `fn` with `req` on the GTK main thread; the request stays alive until the main loop
// has run it, even if the caller stops waiting.
template <typename Request>
void invoke_on_main(const std::shared_ptr<Request>& req, void (*fn)(const std::shared_ptr<Request>&)) {
  struct Call {
    std::shared_ptr<Request> req;
    void (*fn)(const std::shared_ptr<Request>&);
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->fn(call->req);
        return G_SOURCE_REMOVE;
      },
      new Call{req, fn}, [](gpointer data) { delete static_cast<Call*>(data); });
}

void set_on_main(const std::shared_ptr<SetRequest>& req) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(cb, req->text.data(), static_cast<gint>(req->text.size()));
  gtk_clipboard_set_can_store(cb, nullptr, 0);
  req->done.set_value();
}

void get_on_main(const std::shared_ptr<GetRequest>& req) {
  // Asked without blocking the main loop: the owner of the clipboard may be this program.
  auto* keep = new std::shared_ptr<GetRequest>(req);
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* held = static_cast<std::shared_ptr<GetRequest>*>(data);
        (*held)->done.set_value(text ? std::optional<std::string>(text) : std::nullopt);
        delete held;
      },
      keep);
}

constexpr auto kClipboardWait = std::chrono::seconds(5);

}  // namespace

void GtkClipboardWriter::set_text(const std::string& text) {
  auto req = std::make_shared<SetRequest>();
  req->text = text;
  std::future<void> done = req->done.get_future();
  invoke_on_main(req, &set_on_main);
  if (done.wait_for(kClipboardWait) != std::future_status::ready) {
    throw std::runtime_error("the clipboard did not answer within 5 seconds");
  }
}

std::optional<std::string> GtkClipboardWriter::get_text() {
  auto req = std::make_shared<GetRequest>();
  auto done = req->done.get_future();
  invoke_on_main(req, &get_on_main);
  if (done.wait_for(kClipboardWait) != std::future_status::ready) return std::nullopt;
  return done.get();
}

}  // namespace vesk
