/*
 * Lists, queries and controls MPRIS media players through blocking D-Bus calls. Each operation
 * first fetches the shared connection, which is opened on demand and replaced once it has closed.
 * players yields the bus names that the other operations take. A question that one player fails to
 * answer gives an empty string, while a failed listing, pause or play throws with the D-Bus
 * message.
 */
#include "platform/mpris_players.h"

#include <gio/gio.h>

#include <stdexcept>

namespace vesk {

namespace {

constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

int timeout_ms() { return static_cast<int>(kPlayerTimeout.count()); }

// Copies the message before freeing the error. The caller's own pointer is not reset, so it must
// not be used afterwards.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// A name that only a media player takes: the prefix and at least one more element.
bool is_player_name(const char* name) {
  // The prefix has 23 characters: a name of 24 that starts with it passes, while the prefix alone,
  // or without its last dot, does not.
  const std::string n = name;
  const std::string prefix = kPlayerPrefix;
  return n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

MprisPlayers::MprisPlayers(std::string address) : address_(std::move(address)) {}

MprisPlayers::~MprisPlayers() {
  if (conn_) g_object_unref(conn_);
}

GDBusConnection* MprisPlayers::connection() {
  // Held while the connection is checked and opened, so two first calls at once open only one; the
  // second waits.
  std::lock_guard lock(mu_);
  if (conn_ && g_dbus_connection_is_closed(conn_)) g_clear_object(&conn_);
  if (conn_) return conn_;
  GError* error = nullptr;
  gchar* address = address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                    : g_strdup(address_.c_str());
  if (!address) throw std::runtime_error("no session bus: " + take_error(error));
  // The message-bus flag makes GIO register with the bus (Hello) as part of connecting, which a
  // bus demands before it takes other calls.
  conn_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  // conn_ stays null after a failure, so the next call tries afresh.
  if (!conn_) throw std::runtime_error("the session bus cannot be reached: " + take_error(error));
  // A bus that goes away closes this connection only, never the program.
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  return conn_;
}

std::vector<std::string> MprisPlayers::players() {
  GDBusConnection* conn = connection();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(),
                                                nullptr, &error);
  if (!reply) throw std::runtime_error("the session bus did not list its names: " + take_error(error));
  std::vector<std::string> out;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &names);
  // "&s" lends strings that belong to the reply, so names are copied out before the reply is
  // released.
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (is_player_name(name)) out.emplace_back(name);
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return out;
}

std::string MprisPlayers::status(const std::string& player) {
  GDBusConnection* conn = connection();
  GError* error = nullptr;
  // NO_AUTO_START keeps a mere question from launching a player that has quit.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, player.c_str(), kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(), nullptr, &error);
  // A player that is gone, too slow or without the property counts as having no status. An
  // unreachable bus still throws, from connection().
  if (!reply) {
    g_clear_error(&error);
    return "";
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The property arrives inside a variant of whatever type the player chose; anything but a string
  // is treated as no status.
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// Resolves the player's name to the unique name of the connection that owns it, such as :1.42. A
// bus does not reuse these, so a player that restarts under the same name gives a different
// result.
std::string MprisPlayers::instance(const std::string& player) {
  GDBusConnection* conn = connection();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", player.c_str()),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(), nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return "";
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(reply);
  return out;
}

void MprisPlayers::call_player(const std::string& player, const char* method) {
  GDBusConnection* conn = connection();
  GError* error = nullptr;
  // Waits for the player's reply, whose content is ignored; only an error or a timeout matters.
  GVariant* reply = g_dbus_connection_call_sync(conn, player.c_str(), kPlayerPath, kPlayerInterface, method,
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(),
                                                nullptr, &error);
  if (!reply) throw std::runtime_error(take_error(error));
  g_variant_unref(reply);
}

void MprisPlayers::pause(const std::string& player) { call_player(player, "Pause"); }
void MprisPlayers::play(const std::string& player) { call_player(player, "Play"); }

}  // namespace vesk
