/*
 * Runs a D-Bus daemon, a test backend and xdg-desktop-portal as child processes in a temporary
 * folder, and talks to the backend over one bus connection. The constructor writes the
 * configuration before it starts the daemon, then starts the backend and the portal in turn,
 * waiting for each to own its bus name. The destructor takes them down in the opposite order. The
 * methods that drive the backend or read its records share one blocking helper, which turns a
 * failed call into std::runtime_error.
 */
#include "tests/support/portal_desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vesk::test {

namespace {

// The same name goes into the .portal file, the backend's --name argument and the calls to it. The
// portal finds the backend only while these agree.
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.vesktest";
// The portal picks its preferences by the current desktop's name, so this must match the
// "vesktest" in the name of vesktest-portals.conf.
constexpr const char* kDesktopName = "vesktest";
constexpr int kCallTimeoutMs = 20000;

// Asks the bus daemon itself, so the question does not start the service it asks about. A failed
// call counts as "not owned", which lets a polling caller simply try again.
bool name_owned(GDBusConnection* conn, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned;
}

}  // namespace

// The condition is tested before the clock, so it gets a chance even with a timeout of zero, and
// once more after the deadline. The time spent inside `done` is not cut short: a slow check can
// overrun the timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

PortalDesktop::PortalDesktop(Options options) {
  const fs::path root = root_.path();
  const fs::path data = root / "data", config = root / "config", share = root / "share", run = root / "run",
                 services = root / "services";
  for (const auto& d : {data / "xdg-desktop-portal" / "portals", config / "xdg-desktop-portal",
                        share / "applications", run, services}) {
    fs::create_directories(d);
  }
  ::chmod(run.c_str(), 0700);
  const std::string socket = (root / "bus").string();
  address_ = "unix:path=" + socket;
  // The services folder is the only servicedir, so the bus can start nothing but what is put
  // there, whatever else the system has installed.
  write_text(root / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <listen>" + address_ + "</listen>\n"
             "  <servicedir>" + services.string() + "</servicedir>\n  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  // The portal starts its permission store through the bus, as in a desktop session.
  write_text(services / "org.freedesktop.impl.portal.PermissionStore.service",
             "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\n"
             "Exec=/usr/libexec/xdg-permission-store\n");
  // "org.gnome.Terminal" copies /usr/share/dbus-1/services/org.gnome.Terminal.service. If the
  // system lacks that file, copy_file throws and the set-up fails here.
  for (const std::string& name : options.services) {
    fs::copy_file(fs::path("/usr/share/dbus-1/services") / (name + ".service"), services / (name + ".service"));
  }
  // This list tells the portal what the backend implements. GlobalShortcuts has to be left out
  // here and switched off by the backend's own argument below, both from the same option.
  std::string interfaces = "org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.Clipboard;";
  if (options.global_shortcuts) interfaces += "org.freedesktop.impl.portal.GlobalShortcuts;";
  write_text(data / "xdg-desktop-portal" / "portals" / "vesktest.portal",
             std::string("[portal]\nDBusName=") + kBackendName + "\nInterfaces=" + interfaces + "\n");
  // The value is the base name of vesktest.portal, without the extension.
  write_text(config / "xdg-desktop-portal" / "vesktest-portals.conf", "[preferred]\ndefault=vesktest\n");
  if (options.desktop_entry) {
    fs::copy_file(fs::path(VESK_SOURCE_DIR) / "packaging" / "vesk.desktop", share / "applications" / "vesk.desktop");
  }
  // The entry's Exec must name a program on the PATH, as the installed package's does.
  fs::create_directories(root / "bin");
  fs::create_symlink("/bin/true", root / "bin" / "vesk");
  const char* path = std::getenv("PATH");

  // All three children get this one map, so they agree on the bus address and the folders.
  const std::map<std::string, std::string> env = {
      {"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_DATA_HOME", data.string()},
      {"XDG_CONFIG_HOME", config.string()},    {"XDG_DATA_DIRS", share.string()},
      {"XDG_CONFIG_DIRS", config.string()},    {"XDG_RUNTIME_DIR", run.string()},
      {"XDG_CURRENT_DESKTOP", kDesktopName},   {"GIO_USE_VFS", "local"},
      // Only the private folders are data folders; the system's settings schemas are still needed.
      {"GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas"},
      {"PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  // With --nofork the daemon stays the direct child, so bus_ holds the real process and not a
  // parent that has already exited.
  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork",
                               "--nopidfile"},
      env);
  // The socket file appears a moment before the daemon accepts on it: connect until it does.
  std::string why = "no socket";
  // The result is ignored because the lambda leaves its outcome in conn_. The last failure stays
  // in `why` for the exception, or "no socket" if the file never appeared.
  wait_until(
      [&] {
        if (!fs::exists(socket)) return false;
        GError* error = nullptr;
        // The message bus flag makes GIO send the Hello call, without which the daemon would not
        // route messages for this connection.
        conn_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn_) why = error ? error->message : "unknown";
        g_clear_error(&error);
        return conn_ != nullptr;
      },
      std::chrono::seconds(10));
  if (!conn_) throw std::runtime_error("cannot connect to the private session bus: " + why);
  // With exit-on-close set, GIO would end the whole test process when the daemon goes away.
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  if (!options.portal) return;

  std::vector<std::string> backend = {VESK_PORTAL_TEST_BACKEND, "--name", kBackendName};
  if (!options.global_shortcuts) backend.emplace_back("--without-global-shortcuts");
  if (options.refuse_remote_desktop) backend.emplace_back("--refuse-remote-desktop");
  if (!options.keymap.empty()) {
    backend.emplace_back("--keymap");
    backend.push_back(options.keymap);
  }
  backend_ = std::make_unique<ChildProcess>(backend, env);
  // Owning the name is the sign of readiness; a started process alone may not answer yet.
  if (!wait_until([&] { return name_owned(conn_, kBackendName); }, std::chrono::seconds(10))) {
    throw std::runtime_error("the test portal backend did not start");
  }
  // The portal reads the backend's properties when it starts, so it comes second.
  portal_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal"}, env);
  if (!wait_until([&] { return name_owned(conn_, "org.freedesktop.portal.Desktop"); }, std::chrono::seconds(20))) {
    throw std::runtime_error("xdg-desktop-portal did not start on the private bus");
  }
}

// The portal goes before the backend it uses, and the bus last. The connection is closed while the
// daemon still runs.
PortalDesktop::~PortalDesktop() {
  portal_.reset();
  backend_.reset();
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  bus_.reset();
}

namespace {

// Consumes the floating `args` (null for none) and returns a reply the caller must unref. A reply
// of another type than `reply_type` is an error too; null accepts any.
GVariant* backend_call(GDBusConnection* conn, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn, kBackendName, "/org/vesk/test", "org.vesk.test.Backend", method,
                                            args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!r) {
    // Drops the "GDBus.Error:NAME:" prefix, so the exception shows just the backend's own message.
    g_dbus_error_strip_remote_error(error);
    const std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error(std::string("test backend ") + method + ": " + why);
  }
  return r;
}

}  // namespace

void PortalDesktop::activate(const std::string& id) {
  // The reply carries nothing of use, but waiting for it means the backend has answered before the
  // test goes on.
  g_variant_unref(backend_call(conn_, "Activate", g_variant_new("(s)", id.c_str()), nullptr));
}

void PortalDesktop::repeat(const std::string& id) {
  g_variant_unref(backend_call(conn_, "Repeat", g_variant_new("(s)", id.c_str()), nullptr));
}

void PortalDesktop::end_sessions(const std::string& kind) {
  g_variant_unref(backend_call(conn_, "EndSessions", g_variant_new("(s)", kind.c_str()), nullptr));
}

void PortalDesktop::deactivate(const std::string& id) {
  g_variant_unref(backend_call(conn_, "Deactivate", g_variant_new("(s)", id.c_str()), nullptr));
}

namespace {

// The backend's answer of type (as), taken.
std::vector<std::string> string_list(GVariant* reply) {
  std::vector<std::string> out;
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(as)", &it);
  // "&s" lends pointers into the reply, so each string is copied before the reply is released.
  const gchar* s = nullptr;
  while (g_variant_iter_next(it, "&s", &s)) out.emplace_back(s);
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return out;
}

}  // namespace

std::vector<std::string> PortalDesktop::keys() { return string_list(backend_call(conn_, "Keys", nullptr, "(as)")); }

std::vector<std::string> PortalDesktop::requests() {
  return string_list(backend_call(conn_, "Requests", nullptr, "(as)"));
}

unsigned PortalDesktop::consents() {
  GVariant* r = backend_call(conn_, "Consents", nullptr, "(u)");
  guint32 n = 0;
  g_variant_get(r, "(u)", &n);
  g_variant_unref(r);
  return n;
}

std::vector<PortalDesktop::Bound> PortalDesktop::shortcuts() {
  GVariant* r = backend_call(conn_, "Shortcuts", nullptr, "(a(sss))");
  std::vector<Bound> out;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(a(sss))", &it);
  // The order follows the fields of Bound, which is filled by position. As all three are strings,
  // a swap would still compile.
  const gchar *app, *id, *trigger;
  while (g_variant_iter_next(it, "(&s&s&s)", &app, &id, &trigger)) out.push_back({app, id, trigger});
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

std::string PortalDesktop::read_clipboard(const std::string& mime_type) {
  GVariant* r = backend_call(conn_, "ReadClipboard", g_variant_new("(s)", mime_type.c_str()), "(s)");
  const gchar* text = nullptr;
  g_variant_get(r, "(&s)", &text);
  // The copy must come before the unref, since `text` points into the reply.
  std::string out = text;
  g_variant_unref(r);
  return out;
}

}  // namespace vesk::test
