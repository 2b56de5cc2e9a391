/*
 * Keeps a private D-Bus connection to the desktop portal on a thread with its own GLib main
 * context, and turns asynchronous calls and signals into callbacks. The constructor starts the
 * loop and posts the connect step, which registers the application id, reads three interface
 * properties and ends in finish_probe, where the offer is published to the waiting callbacks.
 * Other threads enter through post; run_and_wait adds a promise to make it blocking. Replies and
 * signals come back on the same thread, so the connection needs no lock there, while the probe
 * result and the waiting list share a mutex.
 */
#include "platform/portal_bus.h"

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/logging.h"

namespace vesk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// Starting the portal by activation may take a while on a busy desktop.
constexpr int kProbeTimeoutMs = 30000;

// The caller keeps ownership of the error, but a remote prefix is stripped from its message in
// place. Compare error names with is_remote_error first, as connect_and_probe does, because the
// stripped message may no longer carry the name.
std::string error_text(GError* error) {
  if (!error) return "unknown error";
  gchar* remote = g_dbus_error_get_remote_error(error);
  std::string text = error->message ? error->message : "unknown error";
  if (remote) {
    // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ..." reads better without the prefix.
    g_dbus_error_strip_remote_error(error);
    text = error->message ? error->message : text;
    g_free(remote);
  }
  return text;
}

// The remote name is a new string that must be freed, or null for an error that did not come over
// D-Bus. A null error and a local one both compare as false.
bool is_remote_error(GError* error, const char* name) {
  gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
  const bool same = remote && g_strcmp0(remote, name) == 0;
  g_free(remote);
  return same;
}

// A heap-held callback for GLib's C callbacks.
template <typename F>
struct Boxed {
  F fn;
};

}  // namespace

const Logger& log_portal() {
  static const Logger logger("vesk.portal");
  return logger;
}

// The address, the id, ctx and loop are set before the thread starts and stay as they are. conn is
// written on the portal thread; the probe fields below `mu` are handed over under that lock.
struct PortalBus::Impl {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  std::thread thread;
  std::string address;
  std::string app_id;
  std::atomic<unsigned> token_counter{0};

  std::mutex mu;
  bool probed = false;
  PortalOffer offer;
  std::vector<std::function<void(const PortalOffer&)>> waiting;

  // Runs once per bus, from a failure branch or from the last probe reply. The callbacks run after
  // the lock is released, so one of them may call when_probed again without deadlocking.
  void finish_probe(PortalOffer o) {
    std::vector<std::function<void(const PortalOffer&)>> run;
    {
      std::lock_guard lock(mu);
      offer = std::move(o);
      probed = true;
      // The swap shares the lock with the flag: a callback registered at the same moment is either
      // in this list or sees `probed` and posts itself, so it is neither lost nor run twice.
      run.swap(waiting);
    }
    log_portal().info("Desktop portal: %s", offer.on_bus ? "found" : ("not reachable (" + offer.bus_problem + ")"));
    for (auto& fn : run) fn(offer);
  }

  // The synchronous calls here block only the portal thread. Each failure branch still ends in
  // finish_probe, so the callbacks waiting for the offer also hear that there is no bus.
  void connect_and_probe() {
    GError* error = nullptr;
    std::string addr = address;
    if (addr.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!a) {
        PortalOffer o;
        o.bus_problem = "no session bus (" + error_text(error) + ")";
        g_clear_error(&error);
        finish_probe(o);
        return;
      }
      addr = a;
      g_free(a);
    }
    // The message-bus flag makes GDBus say Hello and receive a unique name, from which request()
    // builds its object paths.
    conn = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) {
      PortalOffer o;
      o.bus_problem = "cannot connect to the session bus (" + error_text(error) + ")";
      g_clear_error(&error);
      finish_probe(o);
      return;
    }
    // With exit-on-close set, GDBus would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    // The application id goes first: the portal takes it only before any other call.
    plain_call("org.freedesktop.host.portal.Registry", "Register",
               g_variant_new("(s@a{sv})", app_id.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
               [this](GVariant*, GError* err) {
                 PortalOffer o;
                 // Both errors mean that nobody owns the portal's name, so the property reads
                 // would fail as well and are skipped.
                 if (err && (is_remote_error(err, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                             is_remote_error(err, "org.freedesktop.DBus.Error.NameHasNoOwner"))) {
                   o.bus_problem = "no desktop portal on the session bus";
                   finish_probe(o);
                   return;
                 }
                 // A portal without the Registry interface answers with one of these three errors,
                 // which is no reason for a warning. Another error, a timeout included, is kept as
                 // the registration problem, and the probing goes on regardless.
                 if (err && !is_remote_error(err, "org.freedesktop.DBus.Error.UnknownMethod") &&
                     !is_remote_error(err, "org.freedesktop.DBus.Error.UnknownInterface") &&
                     !is_remote_error(err, "org.freedesktop.DBus.Error.UnknownObject")) {
                   o.registration_problem = error_text(err);
                   log_portal().warning("The desktop portal did not take the application id %s: %s", app_id,
                                        o.registration_problem);
                 }
                 o.on_bus = true;
                 probe_interfaces(std::make_shared<PortalOffer>(o));
               },
               kProbeTimeoutMs);
  }

  // Sends the three property reads together and counts the replies down, so their order does not
  // matter. An interface counts as offered when its property can be read; an error just leaves the
  // flag false. The replies arrive on one thread, so the counter and the shared offer need no
  // lock.
  void probe_interfaces(std::shared_ptr<PortalOffer> o) {
    struct Probe {
      const char* interface;
      const char* property;
    };
    static const Probe probes[] = {{"org.freedesktop.portal.GlobalShortcuts", "version"},
                                   {"org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes"},
                                   {"org.freedesktop.portal.Clipboard", "version"}};
    // Must equal the number of probes and the loop bound. A higher count would not reach zero, and
    // the callbacks of when_probed would wait forever.
    auto left = std::make_shared<int>(3);
    for (int i = 0; i < 3; ++i) {
      plain_call("org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", probes[i].interface, probes[i].property),
                 [this, o, left, i](GVariant* reply, GError* err) {
                   if (!err && reply) {
                     if (i == 0) o->global_shortcuts = true;
                     if (i == 1) {
                       o->remote_desktop = true;
                       GVariant* v = nullptr;
                       g_variant_get(reply, "(v)", &v);
                       // Get wraps the value in a variant. A value of another type leaves
                       // device_types at 0, which later reads as no keyboard offered.
                       if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) o->device_types = g_variant_get_uint32(v);
                       if (v) g_variant_unref(v);
                     }
                     if (i == 2) o->clipboard = true;
                   }
                   if (--*left == 0) finish_probe(*o);
                 },
                 kProbeTimeoutMs);
    }
  }

  // An asynchronous call on the portal object; `done` gets the reply or the error.
  void plain_call(const char* interface, const char* method, GVariant* args,
                  std::function<void(GVariant*, GError*)> done, int timeout_ms) {
    // GLib carries a single pointer to its callback, so the box owns `done` until the call
    // finishes. The callback runs once, with a reply or an error, and deletes the box there.
    auto* box = new Boxed<std::function<void(GVariant*, GError*)>>{std::move(done)};
    g_dbus_connection_call(
        conn, kPortalName, kPortalPath, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* b = static_cast<Boxed<std::function<void(GVariant*, GError*)>>*>(data);
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          // Both pointers are only lent to the callback and released right after it; whoever needs
          // the reply longer must take a reference.
          b->fn(reply, err);
          if (reply) g_variant_unref(reply);
          g_clear_error(&err);
          delete b;
        },
        box);
  }
};

PortalBus::PortalBus(std::string address, std::string app_id) : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(address);
  impl_->app_id = std::move(app_id);
  impl_->ctx = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->ctx, FALSE);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    // GDBus delivers to the thread-default context in force when a connection, call or
    // subscription is made. Without this line the replies would go to the global default context,
    // the one GTK runs on.
    g_main_context_push_thread_default(impl->ctx);
    g_main_loop_run(impl->loop);
    // Closing here lets the pending callbacks of the connection run out on this context.
    if (impl->conn) {
      g_dbus_connection_close_sync(impl->conn, nullptr, nullptr);
      while (g_main_context_iteration(impl->ctx, FALSE)) {
      }
      g_object_unref(impl->conn);
      impl->conn = nullptr;
    }
    // Runs what was still queued when the loop quit, also when there was never a connection.
    while (g_main_context_iteration(impl->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->ctx);
  });
  post([impl] { impl->connect_and_probe(); });
}

// The quit is queued behind work posted earlier from other threads. Joining then waits until the
// thread has drained its context, and only after that are the loop and the context released.
PortalBus::~PortalBus() {
  GMainLoop* loop = impl_->loop;
  post([loop] { g_main_loop_quit(loop); });
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // Dropped by a callback of its own: the thread ends by itself and keeps what it uses.
    impl_->thread.detach();
    return;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->ctx);
}

// From another thread `fn` is queued as a source on the portal context. On the portal thread,
// which owns the context while the loop runs, GLib calls it at once, before post returns.
void PortalBus::post(std::function<void()> fn) {
  auto* box = new Boxed<std::function<void()>>{std::move(fn)};
  g_main_context_invoke_full(
      impl_->ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<Boxed<std::function<void()>>*>(data)->fn();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<Boxed<std::function<void()>>*>(data); });
}

// The promise and the flag are shared with the posted function, so a late `done` after a timeout
// still has somewhere to write. Whatever `fn` captures must live as long, so it must not refer to
// the caller's stack.
void PortalBus::run_and_wait(std::function<void(std::function<void(std::string)>)> fn,
                             std::chrono::milliseconds timeout) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  std::future<std::string> future = result->get_future();
  post([fn = std::move(fn), result, once] {
    fn([result, once](std::string failure) {
      // Setting a promise twice throws; the flag lets the first report win and ignores later ones.
      std::call_once(*once, [&] { result->set_value(std::move(failure)); });
    });
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    // Whole seconds: 5000 ms reads as "5 s", anything below 1000 ms as "0 s".
    throw std::runtime_error("the desktop portal did not answer within " +
                             std::to_string(timeout.count() / 1000) + " s");
  }
  const std::string failure = future.get();
  if (!failure.empty()) throw std::runtime_error(failure);
}

// After false the function may still be queued and run later, so it must own what it touches.
bool PortalBus::run_briefly(std::function<void()> fn) {
  try {
    run_and_wait(
        [fn = std::move(fn)](std::function<void(std::string)> done) {
          fn();
          done({});
        },
        std::chrono::seconds(5));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void PortalBus::when_probed(std::function<void(const PortalOffer&)> fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->probed) {
      impl_->waiting.push_back(std::move(fn));
      return;
    }
  }
  auto impl = impl_;
  // The offer no longer changes once `probed` is set, so it is read without the lock; the captured
  // pointer keeps it alive until then.
  post([impl, fn = std::move(fn)] { fn(impl->offer); });
}

GDBusConnection* PortalBus::connection() const { return impl_->conn; }

GMainContext* PortalBus::context() const { return impl_->ctx; }

// A random part plus a counter, such as vesk123_0 and then vesk123_1 should the random part
// repeat. Only letters, digits and underscores appear, as an element of a D-Bus object path
// requires.
std::string PortalBus::new_token() {
  return "vesk" + std::to_string(g_random_int()) + "_" + std::to_string(impl_->token_counter.fetch_add(1));
}

// Subscribes to the Response signal first and makes the call second. The method's own successful
// return is ignored, as the answer comes with the signal; only a failed call finishes the request
// from there. Without a connection `done` runs before this returns.
void PortalBus::request(const std::string& interface, const std::string& method,
                        std::function<GVariant*(const std::string&)> args, ResponseHandler done) {
  GDBusConnection* conn = impl_->conn;
  if (!conn) {
    done(-1, nullptr, "not connected to the session bus");
    return;
  }
  // The request's object path is known before the call, so the answer cannot be missed.
  std::string sender = g_dbus_connection_get_unique_name(conn);
  // The portal derives the path from the caller's unique name: ":1.42" becomes "1_42", so token
  // vesk7_0 gives a path ending in request/1_42/vesk7_0.
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string token = new_token();
  const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  struct State {
    ResponseHandler done;
    GDBusConnection* conn = nullptr;
    unsigned subscription = 0;
    bool finished = false;
    // Both the signal and a call error can lead here, and the flag lets only the first reach
    // `done`. The results are lent for the length of that call.
    void finish(int code, GVariant* results, const std::string& error) {
      if (finished) return;
      finished = true;
      if (subscription) g_dbus_connection_signal_unsubscribe(conn, subscription);
      subscription = 0;
      done(code, results, error);
    }
  };
  auto state = std::make_shared<State>();
  state->done = std::move(done);
  state->conn = conn;
  auto* sub_box = new Boxed<std::shared_ptr<State>>{state};
  state->subscription = g_dbus_connection_signal_subscribe(
      conn, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        // Copies the pointer because finish unsubscribes, which gives up the box and the reference
        // in it, while the state must last until `done` returns.
        auto st = static_cast<Boxed<std::shared_ptr<State>>*>(data)->fn;
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &code, &results);
        st->finish(static_cast<int>(code), results, {});
        if (results) g_variant_unref(results);
      },
      sub_box, [](gpointer data) { delete static_cast<Boxed<std::shared_ptr<State>>*>(data); });

  impl_->plain_call(interface.c_str(), method.c_str(), args(token),
                    [state](GVariant*, GError* err) {
                      if (err) state->finish(-1, nullptr, error_text(err));
                    },
                    -1);
}

void PortalBus::call(const std::string& interface, const std::string& method, GVariant* args, ReplyHandler done,
                     int timeout_ms) {
  if (!impl_->conn) {
    // A call would have consumed the floating arguments. Sinking and dropping the reference frees
    // them here, so the caller has the same duty on both paths: none.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    done(nullptr, "not connected to the session bus");
    return;
  }
  impl_->plain_call(interface.c_str(), method.c_str(), args,
                    [done = std::move(done)](GVariant* reply, GError* err) {
                      done(err ? nullptr : reply, err ? error_text(err) : std::string());
                    },
                    timeout_ms);
}

// Gives 0 without a connection, which unsubscribe ignores, so callers may store the id unchecked.
unsigned PortalBus::subscribe(const std::string& interface, const std::string& member, const std::string& path,
                              std::function<void(GVariant*)> fn) {
  if (!impl_->conn) return 0;
  auto* box = new Boxed<std::function<void(GVariant*)>>{std::move(fn)};
  return g_dbus_connection_signal_subscribe(
      impl_->conn, kPortalName, interface.c_str(), member.c_str(), path.empty() ? nullptr : path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) { static_cast<Boxed<std::function<void(GVariant*)>>*>(data)->fn(params); },
      box, [](gpointer data) { delete static_cast<Boxed<std::function<void(GVariant*)>>*>(data); });
}

void PortalBus::unsubscribe(unsigned id) {
  if (id && impl_->conn) g_dbus_connection_signal_unsubscribe(impl_->conn, id);
}

// Without a callback GDBus marks the message as expecting no reply, so a session that is already
// gone leaves no error to handle.
void PortalBus::close_session(const std::string& handle) {
  if (handle.empty() || !impl_->conn) return;
  g_dbus_connection_call(impl_->conn, kPortalName, handle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace vesk
