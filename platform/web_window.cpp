#include "platform/web_window.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "core/files.h"
#include "core/json_parse.h"
#include "core/logging.h"
#include "core/page_policy.h"
#include "core/threads.h"
#include "platform/layer_surface.h"
#include "platform/main_loop.h"

namespace vesk::platform {

namespace fs = std::filesystem;

namespace {

// These port names appear in the injected scripts, in the handler registration and in the signal's
// detail string; all three must agree or the messages never arrive.
constexpr const char* kApiHandler = "vesk_api";
constexpr const char* kDragHandler = "vesk_drag";

// WebKit offers the message port to every frame of the page, and its messages do not say
// which frame sent them. The bridge, injected into the top frame only, signs each call with
// a key that only its own closure holds (new_bridge_key); a call without it came from
// another frame.

// Defines window.api: one async function per exposed name. The host answers with the JSON
// text of the result, or rejects with the failure's message.
std::string bridge_script(const std::vector<std::string>& names, const std::string& key) {
  // The name list is dumped as JSON, which also serves as the JavaScript array literal.
  // JSON.stringify is captured while the script runs at document start, so a later replacement by
  // the page does not see the key pass through. The api object is frozen and its property on
  // window is not writable, so page code cannot swap the functions.
  return "(() => {\n"
         "  const port = window.webkit.messageHandlers." + std::string(kApiHandler) + ";\n"
         "  const names = " + Json(names).dump() + ";\n"
         "  const key = '" + key + "';\n"
         "  const stringify = JSON.stringify;\n"
         "  const api = {};\n"
         "  for (const name of names) {\n"
         "    api[name] = (...args) => port.postMessage(stringify({ name, args, key })).then(\n"
         "      (text) => JSON.parse(text),\n"
         "      (e) => { throw new Error(typeof e === 'string' ? e : (e && e.message) || String(e)); });\n"
         "  }\n"
         "  Object.defineProperty(window, 'api', { value: Object.freeze(api) });\n"
         "})();\n";
}

// A left press on a point that is not a control starts a window move.
std::string drag_script() {
  // The listener runs in the capture phase, so a page handler that stops the event further down
  // does not prevent the move. An element opts out with data-no-drag; the test for closest covers
  // targets that are not elements, such as the document itself.
  return "document.addEventListener('mousedown', (e) => {\n"
         "  if (e.button !== 0) return;\n"
         "  if (e.target.closest && e.target.closest("
         "'button, a, input, select, textarea, label, option, [contenteditable], [data-no-drag]')) return;\n"
         "  window.webkit.messageHandlers." + std::string(kDragHandler) + ".postMessage(null);\n"
         "}, true);\n";
}

struct EvalRequest;

}  // namespace

struct WebWindow::Impl : std::enable_shared_from_this<WebWindow::Impl> {
  // Held while the GTK window exists: its signal handlers point at this object.
  std::shared_ptr<Impl> keep_alive;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  fs::path page_dir;
  bool focusable = true;
  bool raise_on_show = false;
  std::atomic<bool> active{false};  // the window holds the keyboard focus
  PageCallHandler bridge;
  std::string frame_key;  // see new_bridge_key
  std::function<void(const std::string&)> open_outside;

  // Main thread only.
  bool loaded = false;
  // Work queued by when_loaded, run once in the order it was added when the load finishes. A new
  // load sets loaded back to false, so scripts sent during a reload queue up again.
  std::vector<std::function<void()>> waiting;
  // Unlike waiting, these stay registered and run after every finished load.
  std::vector<std::function<void()>> loaded_handlers;
  std::function<bool()> closed_handler;
  // Setting this turns on the test aid: the page's markup goes to this file, the element boxes to
  // the same name with ".boxes" added, and the pushed scripts to the one with ".scripts".
  std::optional<fs::path> state_file;

  // False while there is no view or the view has no address yet, so the message handlers refuse
  // anything that arrives in that state.
  bool showing_own_page() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && is_own_page_uri(uri, page_dir);
  }

  // Main thread: runs `fn` now when the page has loaded, else once it has.
  void when_loaded(std::function<void()> fn) {
    if (loaded) {
      fn();
    } else {
      waiting.push_back(std::move(fn));
    }
  }

  // `probe_to`: a test-aid probe whose text result is written to this file.
  void evaluate(const std::string& script, std::shared_ptr<std::promise<std::string>> result,
                std::optional<fs::path> probe_to = std::nullopt);
  void write_state();
  void append_script_line(const std::string& script);
};

namespace {

// Carries one evaluation across WebKit's asynchronous call. It is allocated in evaluate and freed
// in eval_done, and its reference keeps Impl alive in between even if the window goes away. With
// neither result nor probe_to set, the script's outcome is dropped.
struct EvalRequest {
  std::shared_ptr<WebWindow::Impl> impl;
  std::shared_ptr<std::promise<std::string>> result;
  std::optional<fs::path> probe_to;
};

void eval_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EvalRequest> req(static_cast<EvalRequest*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (!value) {
    const std::string message = error ? error->message : "script failed";
    if (error) g_error_free(error);
    if (req->result) {
      // The failure reaches the caller as an exception thrown from the future's get(); without a
      // promise it is dropped here.
      req->result->set_exception(std::make_exception_ptr(std::runtime_error(message)));
    }
  } else {
    if (req->probe_to && jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      write_file_atomic(*req->probe_to, text);
      g_free(text);
    } else if (req->result) {
      char* json = jsc_value_to_json(value, 0);
      // A value with no JSON form, such as undefined, gives no text; the future then receives
      // "null", so the caller still gets something it can parse.
      req->result->set_value(json ? json : "null");
      g_free(json);
    }
    g_object_unref(value);
  }
  // An ordinary script may have changed the page, so the state files are refreshed after it.
  // Probes are left out because write_state itself evaluates probes: each one would start two more
  // without end.
  if (!req->probe_to && req->impl->state_file) req->impl->write_state();
}

}  // namespace

void WebWindow::Impl::evaluate(const std::string& script,
                               std::shared_ptr<std::promise<std::string>> result,
                               std::optional<fs::path> probe_to) {
  // The window can be destroyed between posting a script and running it. The promise must still be
  // settled, or the caller would wait on its future.
  if (!view) {
    if (result) result->set_exception(std::make_exception_ptr(std::runtime_error("window closed")));
    return;
  }
  // Only scripts whose result nobody asked for are recorded, which keeps the probes and the
  // evaluate_for_result queries out of the list.
  if (!probe_to && !result && state_file) append_script_line(script);
  auto* req = new EvalRequest{shared_from_this(), std::move(result), std::move(probe_to)};
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, eval_done, req);
}

void WebWindow::Impl::append_script_line(const std::string& script) {
  // Test aid: every pushed script, one per line, so a test sees each status in turn and not
  // only the last one. Line breaks are escaped to keep one script on one line.
  std::string line;
  line.reserve(script.size() + 1);
  for (char c : script) {
    // A script of two lines, a and b, is stored as the four characters a, backslash, n, b,
    // followed by the one real line break that ends the entry.
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  fs::path file = *state_file;
  // Path += extends the file name, where /= would add a directory level: state.html becomes
  // state.html.scripts.
  file += ".scripts";
  if (FILE* f = std::fopen(file.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// Test aid: {"boxes": {...}, "values": {...}, "viewport": [width, height]}. "boxes" holds the viewport box [x, y, width,
// height] of every visible element with an id and of every visible control. A control without
// an id is named by its label (its aria-label, else its text), after the data-name of the
// nearest element that has one ("tiny/Download"), so a test can point and click where a user
// would. "values" holds the current value of every form control with an id (the checked state
// of a checkbox), which the document's markup does not show.
constexpr const char* kBoxesProbe = R"JS((() => {
  const boxes = {};
  const values = {};
  const add = (key, e) => {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && !(key in boxes)) {
      boxes[key] = [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
    }
  };
  for (const e of document.querySelectorAll('[id]')) add(e.id, e);
  for (const e of document.querySelectorAll('button, select, input, textarea, a')) {
    if (e.id) {
      if ('value' in e && e.tagName !== 'BUTTON') values[e.id] = e.type === 'checkbox' ? e.checked : e.value;
      continue;
    }
    const owner = e.closest('[data-name]');
    const label = (e.getAttribute('aria-label') || e.textContent || '').trim();
    if (label) add((owner ? owner.dataset.name + '/' : '') + label, e);
  }
  return JSON.stringify({ boxes, values, viewport: [window.innerWidth, window.innerHeight] });
})())JS";

// Needs state_file to be set; callers check it first or, like the timer, exist only after it was
// set. The two probes finish separately, so the markup and the boxes can come from slightly
// different moments.
void WebWindow::Impl::write_state() {
  evaluate("document.documentElement.outerHTML", nullptr, *state_file);
  fs::path boxes = *state_file;
  boxes += ".boxes";
  evaluate(kBoxesProbe, nullptr, boxes);
}

namespace {

// ---- signal handlers (main thread) -------------------------------------------------------

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->loaded = true;
    // The queue is moved to a local first, so the loop does not walk a vector that a callback
    // could change. loaded is already true here, so a callback that calls when_loaded runs its
    // work at once. Queued scripts run before the loaded handlers, and the state is written last.
    auto waiting = std::move(self->waiting);
    self->waiting.clear();
    for (auto& fn : waiting) fn();
    for (auto& fn : self->loaded_handlers) fn();
    if (self->state_file) self->write_state();
  }
}

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's
// default, as for response decisions. Only the program's own pages load in the view.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  // A request for a new window fails this test even when it names an own page, so it is never
  // granted; such an address is handed to open_outside if it counts as an outside link, and
  // otherwise logged.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page_uri(uri, self->page_dir)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (is_outside_link(uri) && self->open_outside) {
    self->open_outside(uri);
  } else {
    log_api().warning("Blocked navigation to %s", uri);
  }
  return TRUE;
}

// Answers the page's promise on the main thread.
void finish_call(WebKitScriptMessageReply* reply, JSCContext* context, const PageCallOutcome& outcome) {
  run_on_main([reply, context, outcome] {
    if (outcome.ok && context) {
      JSCValue* v = jsc_value_new_string(context, outcome.result.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(
          reply, outcome.error.empty() ? "call failed" : outcome.error.c_str());
    }
    webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  });
}

gboolean on_api_message(WebKitUserContentManager*, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebWindow::Impl*>(data);
  if (!self->showing_own_page()) {
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    log_api().warning("Refused a page call from %s, which is not a page of the program", uri ? uri : "no page");
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    log_api().warning("Refused a page call that is not a text");
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  PageCallReading reading = read_page_call(text ? text : "", self->frame_key);
  g_free(text);
  if (!reading.call) {
    webkit_script_message_reply_return_error_message(reply, reading.refusal.c_str());
    return TRUE;
  }
  // The script context of the call's message builds the reply value. A context of our own
  // made before the first view would keep WebKit from ever loading a page.
  WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  run_page_call(self->bridge, std::move(*reading.call),
                [held, context](const PageCallOutcome& outcome) { finish_call(held, context, outcome); });
  return TRUE;
}

gboolean on_drag_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                         gpointer data) {
  auto* self = static_cast<WebWindow::Impl*>(data);
  if (!self->window || !self->showing_own_page()) return TRUE;
  GdkWindow* gdk_window = gtk_widget_get_window(self->window);
  if (!gdk_window) return TRUE;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return TRUE;
  GdkModifierType mask{};
  // The message arrives some time after the press, so the button is looked up again now; starting
  // a move after the release would leave the window stuck to the pointer.
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return TRUE;  // a click that has already ended
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is GDK's left button, the one the script knows as 0. The coordinates are relative to
  // the screen's root, and the current time is used because the message carries no event time.
  gtk_window_begin_move_drag(GTK_WINDOW(self->window), 1, x, y, GDK_CURRENT_TIME);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no browser menu in the app's pages
}

// When the closed handler returns true the window is only hidden and can be shown again. With no
// handler, or on false, GTK goes on to destroy it, which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow::Impl*>(data);
  if (self->closed_handler && self->closed_handler()) {
    gtk_widget_hide(self->window);
    return TRUE;
  }
  return FALSE;
}

void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebWindow::Impl*>(data);
  self->active = gtk_window_is_active(GTK_WINDOW(window));
}

// Clearing the pointers makes work that is posted later see that the window is gone, as show, hide
// and evaluate test them.
void on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow::Impl*>(data);
  self->window = nullptr;
  self->view = nullptr;
  self->keep_alive.reset();  // last: may end this object
}

// Injection at document start puts the script ahead of the page's own, which can then use
// window.api from their first line. The null lists set no limit by address, so the handlers check
// the page's address on each message. The manager keeps its own reference.
void add_user_script(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

}  // namespace

std::shared_ptr<WebWindow> WebWindow::create(const WindowOptions& o) {
  auto impl = std::make_shared<Impl>();
  impl->keep_alive = impl;
  impl->page_dir = o.page_dir;
  impl->focusable = o.focusable;
  impl->raise_on_show = o.popup || o.always_on_top;
  impl->bridge = o.bridge;
  impl->open_outside = o.open_outside;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!o.exposed.empty()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kApiHandler, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kApiHandler).c_str(),
                     G_CALLBACK(on_api_message), impl.get());
    impl->frame_key = new_bridge_key();
    add_user_script(ucm, bridge_script(o.exposed, impl->frame_key));
  }
  if (o.drag_anywhere) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kDragHandler, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kDragHandler).c_str(),
                     G_CALLBACK(on_drag_message), impl.get());
    add_user_script(ucm, drag_script());
  }

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // A popup floats above the others and never takes the focus: an override-redirect window on
  // X11 (also on the desktop's XWayland where the Wayland compositor has no layer shell), an
  // overlay-layer surface under Wayland with layer shell (layer_surface.h).
  const FloatingPlace place = o.popup ? floating_place() : FloatingPlace::Nowhere;
  const bool x_popup = place == FloatingPlace::X11Popup || place == FloatingPlace::XWaylandPopup;
  impl->window = gtk_window_new(x_popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(impl->window);
  if (place == FloatingPlace::XWaylandPopup) {
    gtk_window_set_screen(win, gdk_display_get_default_screen(xwayland_display()));
  }
  if (place == FloatingPlace::LayerShell) make_overlay_layer_surface(win, "vesk-pill", o.y);
  if (o.x && o.y) gtk_window_move(win, *o.x, *o.y);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_default_size(win, o.width, o.height);
  gtk_widget_set_size_request(GTK_WIDGET(impl->view), o.width, o.height);
  if (o.transparent) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(impl->window));
    if (rgba) gtk_widget_set_visual(impl->window, rgba);
    gtk_widget_set_app_paintable(impl->window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(impl->view, &clear);
  }
  if (o.always_on_top) gtk_window_set_keep_above(win, TRUE);
  if (!o.focusable) {
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_type_hint(win, o.popup ? GDK_WINDOW_TYPE_HINT_NOTIFICATION
                                          : GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  if (!o.in_taskbar) {
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  gtk_widget_show(GTK_WIDGET(impl->view));

  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
  g_signal_connect(impl->view, "context-menu", G_CALLBACK(on_context_menu), impl.get());
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), impl.get());
  g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), impl.get());
  g_signal_connect(impl->window, "notify::is-active", G_CALLBACK(on_active_changed), impl.get());
  // Frameless means one title bar, the page's: KWin would add its own to a Wayland window.
  if (!x_popup && place != FloatingPlace::LayerShell) announce_own_decorations(win);

  gchar* uri = g_filename_to_uri(fs::absolute(o.page).c_str(), nullptr, nullptr);
  if (!uri) throw std::runtime_error("cannot form the address of " + o.page.string());
  webkit_web_view_load_uri(impl->view, uri);
  g_free(uri);
  return std::shared_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

WebWindow::~WebWindow() = default;

// Callable from any thread, and returns before the script has run. The work holds Impl, not the
// WebWindow, so it outlives this object. A script that fails does so silently, as there is no
// promise to carry the error.
void WebWindow::evaluate_script(const std::string& script) {
  auto impl = impl_;
  run_on_main([impl, script] {
    impl->when_loaded([impl, script] { impl->evaluate(script, nullptr); });
  });
}

// The future is settled in eval_done, which needs the main loop. Waiting for it on the main thread
// would block the loop that has to deliver the answer.
std::future<std::string> WebWindow::evaluate_for_result(const std::string& script) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  auto impl = impl_;
  run_on_main([impl, script, result] {
    impl->when_loaded([impl, script, result] { impl->evaluate(script, result); });
  });
  return future;
}

void WebWindow::show() {
  auto impl = impl_;
  run_on_main([impl] {
    if (!impl->window) return;
    if (impl->focusable) {
      // Present shows, raises and focuses the window, which a window that must not take the focus
      // has to avoid; that kind is shown plainly and raised only if it is a popup or always on
      // top.
      gtk_window_present(GTK_WINDOW(impl->window));
    } else {
      gtk_widget_show(impl->window);
      // Fetched after the show call, since the GDK window does not exist until the widget has been
      // realized.
      GdkWindow* gdk_window = gtk_widget_get_window(impl->window);
      if (impl->raise_on_show && gdk_window) gdk_window_raise(gdk_window);
    }
  });
}

void WebWindow::hide() {
  auto impl = impl_;
  run_on_main([impl] {
    if (impl->window) gtk_widget_hide(impl->window);
  });
}

void WebWindow::minimize() {
  auto impl = impl_;
  run_on_main([impl] {
    if (impl->window) gtk_window_iconify(GTK_WINDOW(impl->window));
  });
}

// Reads an atomic that on_active_changed keeps up to date, so it needs no trip to the main thread.
bool WebWindow::has_focus() const { return impl_->active.load(); }

namespace {

// An empty done marks that the answer has been given. on_exported empties it before calling, and
// export_finished, which frees the request, answers only if it is still set, so the caller hears
// back once.
struct ExportRequest {
  std::function<void(const std::string&)> done;
};

void on_exported(GdkWindow*, const char* handle, gpointer data) {
  auto* req = static_cast<ExportRequest*>(data);
  if (req->done) {
    auto done = std::move(req->done);
    req->done = nullptr;
    done(handle && *handle ? std::string("wayland:") + handle : std::string());
  }
}

void export_finished(gpointer data) {
  std::unique_ptr<ExportRequest> req(static_cast<ExportRequest*>(data));
  if (req->done) req->done("");  // never exported
}

}  // namespace

// Gives done a window identifier in the form the desktop portals take for a parent window, or an
// empty string when the window is gone, hidden or cannot be exported. On X11 the answer comes at
// once; on Wayland it comes later from the compositor.
void WebWindow::export_handle(std::function<void(const std::string&)> done) {
  auto impl = impl_;
  run_on_main([impl, done = std::move(done)]() mutable {
    GdkWindow* gdk_window = impl->window ? gtk_widget_get_window(impl->window) : nullptr;
    if (!gdk_window || !gtk_widget_get_visible(impl->window)) return done("");
    if (GDK_IS_X11_WINDOW(gdk_window)) {
      char text[32];
      // The window id in hex without a prefix: 0x3a00007 gives "x11:3a00007". The longest case, 4
      // characters plus 16 digits and the terminator, takes 21 of the 32 bytes.
      std::snprintf(text, sizeof text, "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(gdk_window)));
      return done(text);
    }
    if (GDK_IS_WAYLAND_WINDOW(gdk_window)) {
      // The handle stays exported while the window lives; the portal's dialogs may come later.
      auto* req = new ExportRequest{std::move(done)};
      if (!gdk_wayland_window_export_handle(gdk_window, on_exported, req, export_finished)) {
        // GTK has called nothing: no xdg-foreign on this compositor.
        auto left = std::move(req->done);
        delete req;
        if (left) left("");
      }
      return;
    }
    done("");
  });
}

// A handler added after a load has finished is not called for that load, only for later ones.
void WebWindow::on_page_loaded(std::function<void()> handler) {
  impl_->loaded_handlers.push_back(std::move(handler));
}

void WebWindow::on_closed(std::function<bool()> handler) { impl_->closed_handler = std::move(handler); }

void WebWindow::write_page_state_to(const fs::path& file) {
  impl_->state_file = file;
  // Changes that the page makes on its own (a download's progress bar) show up too: the state
  // is written again ten times a second while the page is loaded.
  auto* weak = new std::weak_ptr<Impl>(impl_);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer data) -> gboolean {
        auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
        // Ends the timer once the window is destroyed, even if something else still holds Impl.
        if (!impl || !impl->view) return G_SOURCE_REMOVE;
        if (impl->loaded) impl->write_state();
        return G_SOURCE_CONTINUE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
}

}  // namespace vesk::platform
