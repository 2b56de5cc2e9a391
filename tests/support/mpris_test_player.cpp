// A media player for the tests: takes org.mpris.MediaPlayer2.NAME on the session bus
// (DBUS_SESSION_BUS_ADDRESS) and serves the MPRIS player interface's playback part: Play,
// Pause, PlayPause, Stop, Seek, PlaybackStatus and Position (which moves on while it plays),
// announcing each change of status as a player does.
//
//   mpris_test_player NAME STATUS [--silent | --no-position]
//
// STATUS is the status it starts with ("Playing", "Paused", "Stopped"). With --silent it never
// answers a call, nor a property asked for (a player that hangs), and prints "asked METHOD"
// for each call it receives; with --no-position it does not tell its position. It prints
// "ready" once it owns its name.

#include <gio/gio.h>

#include <algorithm>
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
    "    <method name='Seek'><arg name='Offset' type='x' direction='in'/></method>"
    "    <property name='PlaybackStatus' type='s' access='read'/>"
    "    <property name='Position' type='x' access='read'/>"
    "  </interface>"
    "</node>";

std::string g_status;
bool g_silent = false;
bool g_no_position = false;
GMainLoop* g_loop = nullptr;
// The position: where it was when it last began to play or stopped playing, and since when.
gint64 g_position = 0;
gint64 g_playing_since = 0;

gint64 position_now() {
  return g_status == "Playing" ? g_position + (g_get_monotonic_time() - g_playing_since) : g_position;
}

void set_status(GDBusConnection* conn, const std::string& status) {
  if (status == g_status) return;
  g_position = position_now();
  g_playing_since = g_get_monotonic_time();
  g_status = status;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(status.c_str()));
  g_dbus_connection_emit_signal(conn, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &changed, nullptr),
                                nullptr);
}

void on_call(GDBusConnection* conn, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, void*) {
  if (g_silent) {
    std::printf("asked %s\n", method);
    std::fflush(stdout);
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
  } else if (m == "Seek") {
    gint64 offset = 0;
    g_variant_get(parameters, "(x)", &offset);
    g_position = std::max<gint64>(0, position_now() + offset);
    g_playing_since = g_get_monotonic_time();
  } else if (m == "Quit") {
    g_main_loop_quit(g_loop);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error,
                 void*) {
  if (std::strcmp(property, "PlaybackStatus") == 0) return g_variant_new_string(g_status.c_str());
  if (std::strcmp(property, "Position") == 0) {
    if (!g_no_position) return g_variant_new_int64(position_now());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED, "no position");
    return nullptr;
  }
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
    std::fputs("usage: mpris_test_player NAME STATUS [--silent | --no-position]\n", stderr);
    return 2;
  }
  g_status = argv[2];
  g_silent = argc > 3 && std::strcmp(argv[3], "--silent") == 0;
  g_no_position = argc > 3 && std::strcmp(argv[3], "--no-position") == 0;
  g_playing_since = g_get_monotonic_time();
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!conn) {
    std::fprintf(stderr, "mpris_test_player: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Without a getter, GIO hands the properties' Get to on_call, which leaves it unanswered.
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  static const GDBusInterfaceVTable silent_vtable = {on_call, nullptr, nullptr, {}};
  for (GDBusInterfaceInfo** iface = node->interfaces; *iface; ++iface) {
    if (!g_dbus_connection_register_object(conn, "/org/mpris/MediaPlayer2", *iface, g_silent ? &silent_vtable : &vtable, nullptr, nullptr,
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
