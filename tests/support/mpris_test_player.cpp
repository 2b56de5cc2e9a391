// A media player for the tests: takes org.mpris.MediaPlayer2.NAME on the session bus
// (DBUS_SESSION_BUS_ADDRESS) and serves the MPRIS player interface's playback part: Play,
// Pause, PlayPause, Stop and PlaybackStatus, announcing each change as a player does.
//
//   mpris_test_player NAME STATUS [--silent]
//
// STATUS is the status it starts with ("Playing", "Paused", "Stopped"). With --silent it never
// answers a call (a player that hangs). It prints "ready" once it owns its name.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* kIntrospection =
    "<node>"
    "  <interface name='org.mpris.MediaPlayer2'>"
    "    <method name='Raise'/>"
    "    <method name='Quit'/>"
    "    <property name='Identity' type='s' access='read'/>"
    "  </interface>"
    "  <interface name='org.mpris.MediaPlayer2.Player'>"
    "    <method name='Play'/>"
    "    <method name='Pause'/>"
    "    <method name='PlayPause'/>"
    "    <method name='Stop'/>"
    "    <property name='PlaybackStatus' type='s' access='read'/>"
    "  </interface>"
    "</node>";

std::string g_status;
bool g_silent = false;
GMainLoop* g_loop = nullptr;

void set_status(GDBusConnection* conn, const std::string& status) {
  if (status == g_status) return;
  g_status = status;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(status.c_str()));
  g_dbus_connection_emit_signal(conn, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &changed, nullptr),
                                nullptr);
}

void on_call(GDBusConnection* conn, const char*, const char*, const char*, const char* method, GVariant*,
             GDBusMethodInvocation* invocation, void*) {
  if (g_silent) {
    // Kept unanswered for as long as the player runs.
    g_object_ref(invocation);
    return;
  }
  const std::string m = method;
  if (m == "Play") {
    set_status(conn, "Playing");
  } else if (m == "Pause") {
    if (g_status == "Playing") set_status(conn, "Paused");
  } else if (m == "PlayPause") {
    set_status(conn, g_status == "Playing" ? "Paused" : "Playing");
  } else if (m == "Stop") {
    set_status(conn, "Stopped");
  } else if (m == "Quit") {
    g_main_loop_quit(g_loop);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, void*) {
  if (std::strcmp(property, "PlaybackStatus") == 0) return g_variant_new_string(g_status.c_str());
  return g_variant_new_string("VESK test player");
}

void on_name(GDBusConnection*, const char*, void*) {
  std::puts("ready");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const char* name, void*) {
  std::fprintf(stderr, "mpris_test_player: lost the name %s\n", name);
  g_main_loop_quit(g_loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: mpris_test_player NAME STATUS [--silent]\n", stderr);
    return 2;
  }
  g_status = argv[2];
  g_silent = argc > 3 && std::strcmp(argv[3], "--silent") == 0;
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!conn) {
    std::fprintf(stderr, "mpris_test_player: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  for (GDBusInterfaceInfo** iface = node->interfaces; *iface; ++iface) {
    if (!g_dbus_connection_register_object(conn, "/org/mpris/MediaPlayer2", *iface, &vtable, nullptr, nullptr,
                                           &error)) {
      std::fprintf(stderr, "mpris_test_player: %s\n", error->message);
      return 1;
    }
  }
  const std::string name = std::string("org.mpris.MediaPlayer2.") + argv[1];
  g_bus_own_name_on_connection(conn, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_lost, nullptr, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(g_loop);
  return 0;
}
