#include "platform/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace vesk {

namespace {

struct SetRequest {
  std::string text;
  GdkAtom selection;
  std::promise<void> done;
};

constexpr auto kClipboardWait = std::chrono::seconds(5);

// Fetches of the text this program serves, by any other program.
std::atomic<unsigned long> g_fetched{0};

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
  GtkClipboard* cb = gtk_clipboard_get(req->selection);
  // Served from a copy of its own that the clipboard frees when another owner takes over;
  // the list of text targets (TARGETS itself is answered by GTK without asking).
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* text = new std::string(req->text);
  const bool owned = gtk_clipboard_set_with_data(
      cb, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
        const auto* served = static_cast<const std::string*>(user);
        gtk_selection_data_set_text(data, served->data(), static_cast<gint>(served->size()));
        g_fetched.fetch_add(1);
      },
      [](GtkClipboard*, gpointer user) { delete static_cast<std::string*>(user); }, text);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (!owned) {
    delete text;
    req->done.set_exception(std::make_exception_ptr(std::runtime_error("the selection could not be taken")));
    return;
  }
  if (req->selection == GDK_SELECTION_CLIPBOARD) gtk_clipboard_set_can_store(cb, nullptr, 0);
  req->done.set_value();
}

void set_selection(GdkAtom selection, const std::string& text) {
  auto req = std::make_shared<SetRequest>();
  req->text = text;
  req->selection = selection;
  std::future<void> done = req->done.get_future();
  invoke_on_main(req, &set_on_main);
  if (done.wait_for(kClipboardWait) != std::future_status::ready) {
    throw std::runtime_error("the clipboard did not answer within 5 seconds");
  }
  done.get();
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

}  // namespace

void GtkClipboardWriter::set_text(const std::string& text) { set_selection(GDK_SELECTION_CLIPBOARD, text); }

bool GtkClipboardWriter::set_primary(const std::string& text) {
  set_selection(GDK_SELECTION_PRIMARY, text);
  return true;
}

std::optional<unsigned long> GtkClipboardWriter::times_fetched() { return g_fetched.load(); }

std::optional<std::string> GtkClipboardWriter::get_text() {
  auto req = std::make_shared<GetRequest>();
  auto done = req->done.get_future();
  invoke_on_main(req, &get_on_main);
  if (done.wait_for(kClipboardWait) != std::future_status::ready) return std::nullopt;
  return done.get();
}

}  // namespace vesk
