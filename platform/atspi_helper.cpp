// The accessibility bus's side of the focused field: a small program of its own that VESK
// starts and asks on its standard input (see platform/atspi_focus.h). libatspi shares one bus
// connection per process with GTK's own accessibility bridge; here it has the process to itself,
// and a program on the bus that hangs holds up this helper, never VESK.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/platform_facades.h"
#include "platform/atspi_focus.h"

namespace vesk {

using Json = nlohmann::ordered_json;

int g_answers = -1;  // where the answers go

namespace {

// Each D-Bus call of libatspi waits this long at most (a program just started: the second).
constexpr int kCallTimeoutMs = 200;
constexpr int kStartupTimeoutMs = 1000;
// How far a search goes: programs on the bus, windows of one program, objects of a window
// searched one by one where it offers no search of its own, steps up to the window.
constexpr int kMaxApps = 200;
constexpr int kMaxWindows = 100;
constexpr int kMaxSearched = 2000;
constexpr int kMaxParents = 64;
// Objects kept for a later read of their text.
constexpr size_t kKeptObjects = 8;
// The longest question line, and the most characters one read may ask for.
constexpr size_t kMaxLine = 256;
constexpr long kMaxChars = 4096;

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

bool has_state(AtspiAccessible* obj, AtspiStateType state) {
  atspi_accessible_clear_cache_single(obj);
  Ref<AtspiStateSet> set(atspi_accessible_get_state_set(obj));
  return set && atspi_state_set_contains(set.get(), state);
}

bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

}  // namespace

struct Helper {
  // Questions read from the standard input, answered one by one outside the main context's
  // dispatch: libatspi runs that context while it waits for an answer of the bus.
  std::deque<std::string> lines;
  std::string partial;
  bool stop = false;
  GMainContext* context = g_main_context_default();

  bool available = false;
  AtspiEventListener* listener = nullptr;
  Ref<AtspiAccessible> last_focused;  // the object the last focus event named
  std::deque<std::pair<std::uint64_t, Ref<AtspiAccessible>>> kept;
  std::uint64_t next_handle = 1;

  void run();
  void answer(const std::string& line);
  void start_bus();
  std::optional<FocusedObject> find_focused();
  bool everyone_on_bus();
  AtspiAccessible* search_window(AtspiAccessible* window);
  FocusedObject describe(AtspiAccessible* obj);
  std::optional<std::string> read_before(std::uint64_t handle, long max_chars);
};

void Helper::start_bus() {
  // Without a session bus libdbus would start one of its own to ask for the accessibility bus.
  if (!g_getenv("AT_SPI_BUS_ADDRESS") && !g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
    g_message("No session bus: the focused field cannot be told");
    return;
  }
  const int rc = atspi_init();
  if (rc != 0 && rc != 1) {
    g_message("No accessibility bus: the focused field cannot be told (%d)", rc);
    return;
  }
  // Every call and event of libatspi is served here, never on the program's main loop.
  atspi_set_main_context(context);
  atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
  if (!atspi_get_a11y_bus()) {
    g_message("No accessibility bus: the focused field cannot be told");
    return;
  }
  available = true;
  listener = atspi_event_listener_new(
      [](AtspiEvent* event, void* data) {
        auto* self = static_cast<Helper*>(data);
        if (event->detail1 == 1 && event->source) {
          self->last_focused.reset(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
      },
      this, nullptr);
  GError* error = nullptr;
  if (!atspi_event_listener_register(listener, "object:state-changed:focused", &error)) {
    g_message("The accessibility bus does not tell focus changes: %s", error ? error->message : "?");
    g_clear_error(&error);
  }
}

void Helper::run() {
  start_bus();
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_channel_set_buffered(in, FALSE);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<Helper*>(data);
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
          self->stop = true;  // the program that asks has gone
          return G_SOURCE_REMOVE;
        }
        self->partial.append(buf, size_t(n));
        for (size_t cut; (cut = self->partial.find('\n')) != std::string::npos;) {
          self->lines.push_back(self->partial.substr(0, cut));
          self->partial.erase(0, cut + 1);
        }
        if (self->partial.size() > kMaxLine) self->partial.clear();
        return G_SOURCE_CONTINUE;
      },
      this);
  g_io_channel_unref(in);
  while (!stop) {
    if (!lines.empty()) {
      const std::string line = std::move(lines.front());
      lines.pop_front();
      answer(line);
      continue;
    }
    g_main_context_iteration(context, TRUE);
  }
}

// "ID focused" or "ID text HANDLE MAX"; one JSON line back with the same id.
void Helper::answer(const std::string& line) {
  std::uint64_t id = 0, handle = 0;
  long max_chars = 0;
  char what[16] = {};
  Json out = Json::object();
  const int got = std::sscanf(line.c_str(), "%" SCNu64 " %15s %" SCNu64 " %ld", &id, what, &handle, &max_chars);
  if (got < 2) return;
  out["id"] = id;
  if (std::strcmp(what, "focused") == 0) {
    if (const std::optional<FocusedObject> f = find_focused()) {
      static constexpr const char* kKinds[] = {"nothing", "text", "terminal", "other"};
      out["focused"] = {{"kind", kKinds[f->kind]}, {"app", f->app},       {"window", f->window},
                        {"before", f->before_caret}, {"after", f->after_caret}, {"caret", f->caret},
                        {"handle", f->handle}, {"everyone", f->kind == FocusedObject::kNothing && everyone_on_bus()}};
    }
  } else if (std::strcmp(what, "text") == 0 && got == 4) {
    if (const std::optional<std::string> t = read_before(handle, std::clamp<long>(max_chars, 0, kMaxChars))) {
      out["text"] = *t;
    }
  }
  std::string reply = out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  for (size_t at = 0; at < reply.size();) {
    const ssize_t n = ::write(g_answers, reply.data() + at, reply.size() - at);
    if (n <= 0) {
      stop = true;
      return;
    }
    at += size_t(n);
  }
}

AtspiAccessible* Helper::search_window(AtspiAccessible* window) {
  if (AtspiCollection* collection = atspi_accessible_get_collection_iface(window)) {
    GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    const AtspiStateType focused = ATSPI_STATE_FOCUSED;
    g_array_append_val(states, focused);
    Ref<AtspiStateSet> set(atspi_state_set_new(states));
    g_array_free(states, TRUE);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(set.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                   ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                   nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    GError* error = nullptr;
    GArray* found = atspi_collection_get_matches(collection, rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                 TRUE, &error);
    g_object_unref(collection);
    if (found) {
      AtspiAccessible* hit = nullptr;
      for (guint i = 0; i < found->len; ++i) {
        AtspiAccessible* a = g_array_index(found, AtspiAccessible*, i);
        if (!hit) hit = a;
        else g_object_unref(a);
      }
      g_array_free(found, TRUE);
      if (hit) return hit;
      return nullptr;
    }
    g_clear_error(&error);
  }
  // One by one through the showing objects, breadth first.
  std::deque<Ref<AtspiAccessible>> queue;
  queue.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(window)));
  int searched = 0;
  while (!queue.empty() && searched < kMaxSearched) {
    Ref<AtspiAccessible> obj = std::move(queue.front());
    queue.pop_front();
    ++searched;
    if (obj.get() != window && has_state(obj.get(), ATSPI_STATE_FOCUSED)) return obj.release();
    GError* error = nullptr;
    const int n = atspi_accessible_get_child_count(obj.get(), &error);
    if (error) {
      g_clear_error(&error);
      continue;
    }
    for (int i = 0; i < n && searched + int(queue.size()) < kMaxSearched; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(obj.get(), i, &error));
      g_clear_error(&error);
      if (child && has_state(child.get(), ATSPI_STATE_SHOWING)) queue.push_back(std::move(child));
    }
  }
  return nullptr;
}

// Whether the desktop has switched accessibility on for every program (org.a11y.Status on the
// session bus: IsEnabled, or a screen reader running). Until then some toolkits (Qt, Chromium)
// stay off the bus, so that no active window on it does not mean that none has the focus.
bool Helper::everyone_on_bus() {
  // Never a session bus of its own: only the one the desktop names.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    g_clear_error(&error);
    return false;
  }
  bool on = false;
  for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (!reply) continue;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value)) on = true;
    g_variant_unref(value);
    g_variant_unref(reply);
    if (on) break;
  }
  g_object_unref(session);
  return on;
}

std::optional<FocusedObject> Helper::find_focused() {
  if (!available) return std::nullopt;
  // The object of the last focus event, while it still has the focus.
  if (last_focused && !has_state(last_focused.get(), ATSPI_STATE_DEFUNCT) &&
      has_state(last_focused.get(), ATSPI_STATE_FOCUSED)) {
    return describe(last_focused.get());
  }
  // Else the active window of a program, and the focused object in it.
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  Ref<AtspiAccessible> hold_desktop(desktop);
  GError* error = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop, &error);
  if (error) {
    g_debug("The accessibility bus's programs could not be listed: %s", error->message);
    g_clear_error(&error);
    return std::nullopt;
  }
  for (int i = 0; i < std::min(apps, kMaxApps); ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop, i, &error));
    if (error || !app) {
      g_clear_error(&error);
      continue;
    }
    const int windows = atspi_accessible_get_child_count(app.get(), &error);
    if (error) {
      g_clear_error(&error);  // a program that does not answer is passed over
      continue;
    }
    for (int j = 0; j < std::min(windows, kMaxWindows); ++j) {
      Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), j, &error));
      if (error || !window) {
        g_clear_error(&error);
        continue;
      }
      if (!has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
      Ref<AtspiAccessible> inside(search_window(window.get()));
      return describe(inside ? inside.get() : window.get());
    }
  }
  return FocusedObject{};
}

FocusedObject Helper::describe(AtspiAccessible* obj) {
  FocusedObject f;
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(obj, &error);
  g_clear_error(&error);
  f.kind = FocusedObject::kOther;
  if (role == ATSPI_ROLE_TERMINAL) {
    f.kind = FocusedObject::kTerminal;
  } else if (has_state(obj, ATSPI_STATE_EDITABLE)) {
    if (Ref<AtspiText> text{atspi_accessible_get_text_iface(obj)}) {
      const int caret = atspi_text_get_caret_offset(text.get(), &error);
      if (!error && caret >= 0) {
        std::string before = take_string(
            atspi_text_get_text(text.get(), std::max<int>(0, caret - int(kCharsBeforeCaret)), caret, &error));
        const bool read_before = !error;
        g_clear_error(&error);
        std::string after = take_string(atspi_text_get_text(text.get(), caret, caret + 1, &error));
        if (read_before) {
          f.kind = FocusedObject::kEditableText;
          f.caret = caret;
          f.before_caret = std::move(before);
          if (!error) f.after_caret = std::move(after);
        }
      }
      g_clear_error(&error);
    }
  }
  if (Ref<AtspiAccessible> app{atspi_accessible_get_application(obj, &error)}) {
    f.app = take_string(atspi_accessible_get_name(app.get(), &error));
  }
  g_clear_error(&error);
  // The window: the nearest frame, window or dialog above the object.
  Ref<AtspiAccessible> at(static_cast<AtspiAccessible*>(g_object_ref(obj)));
  for (int step = 0; at && step < kMaxParents; ++step) {
    const AtspiRole r = atspi_accessible_get_role(at.get(), &error);
    if (error) break;
    if (is_window_role(r)) {
      f.window = take_string(atspi_accessible_get_name(at.get(), &error));
      break;
    }
    if (r == ATSPI_ROLE_APPLICATION) break;
    at.reset(atspi_accessible_get_parent(at.get(), &error));
    if (error) break;
  }
  g_clear_error(&error);
  f.handle = next_handle++;
  kept.emplace_back(f.handle, Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(obj))));
  while (kept.size() > kKeptObjects) kept.pop_front();
  return f;
}

std::optional<std::string> Helper::read_before(std::uint64_t handle, long max_chars) {
  const auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == handle; });
  if (it == kept.end()) return std::nullopt;
  AtspiAccessible* obj = it->second.get();
  Ref<AtspiText> text{atspi_accessible_get_text_iface(obj)};
  if (!text) return std::nullopt;
  GError* error = nullptr;
  const int caret = atspi_text_get_caret_offset(text.get(), &error);
  if (error || caret < 0) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string before = take_string(
      atspi_text_get_text(text.get(), std::max<long>(0, caret - max_chars), caret, &error));
  if (error) {
    g_clear_error(&error);
    return std::nullopt;
  }
  return before;
}


}  // namespace vesk

int main() {
  // The answers have the standard output to themselves: whatever else a library prints goes to
  // the standard error.
  vesk::g_answers = ::dup(STDOUT_FILENO);
  if (vesk::g_answers < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  vesk::Helper helper;
  helper.run();
  return 0;
}
