/*
 * Asks, pauses and plays the media players of a D-Bus bus over one private connection, opened on
 * first use and replaced once it has closed. The single-player methods block for one call: the
 * queries turn a failed call into an empty answer, the commands throw. Pausing or playing many
 * goes through run_turns, which starts a chain of asynchronous calls per player and iterates its
 * own main context until each chain has reported. mu_ guards the connection pointer and hung_, the
 * table of programs that let a call time out; only the chains read and fill that table.
 */
#include "platform/mpris_players.h"

#include <gio/gio.h>

#include <exception>
#include <iterator>
#include <stdexcept>

namespace vesk {

namespace {

constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

int timeout_ms() { return static_cast<int>(kPlayerTimeout.count()); }

// Takes over `error` and frees it, so the caller's pointer must not be used afterwards. A null
// error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// A name that only a media player takes: the prefix and at least one more element.
bool is_player_name(const char* name) {
  const std::string n = name;
  const std::string prefix = kPlayerPrefix;
  // The bare prefix fails the size test, and a malformed name such as the prefix followed by
  // "a..b" fails g_dbus_is_name. The callers test this first because GIO rejects a call to an
  // invalid bus name as a programming error.
  return n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0 && g_dbus_is_name(name);
}

// The call ended because the player let its time run out.
bool timed_out(const GError* error) {
  // A late answer has several codes: GIO's own timer gives the first, the others arrive as D-Bus
  // errors. An error outside this list, such as a name that has vanished, does not put the player
  // to rest.
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

std::optional<std::int64_t> position_of(GVariant* reply) {
  GVariant* value = nullptr;
  // "(v)" hands out a new reference to the value inside the variant, hence the unref below. A
  // value that is not a signed 64-bit integer counts as no position.
  g_variant_get(reply, "(v)", &value);
  std::optional<std::int64_t> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) out = g_variant_get_int64(value);
  g_variant_unref(value);
  return out;
}

std::string status_of(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  return out;
}

}  // namespace

MprisPlayers::MprisPlayers(std::string address) : address_(std::move(address)) {}

MprisPlayers::~MprisPlayers() {
  if (conn_) g_object_unref(conn_);
}

// The returned pointer is borrowed: the object keeps the reference, and a later call drops it if
// the connection has closed meanwhile.
GDBusConnection* MprisPlayers::connection() {
  std::lock_guard lock(mu_);
  if (conn_ && g_dbus_connection_is_closed(conn_)) g_clear_object(&conn_);
  if (conn_) return conn_;
  GError* error = nullptr;
  gchar* address = address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                    : g_strdup(address_.c_str());
  if (!address) throw std::runtime_error("no session bus: " + take_error(error));
  // The message-bus flag makes GIO register with the bus and get a unique name, without which the
  // bus would not route the calls.
  conn_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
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
  // "&s" lends a pointer into the reply, so each name is copied into `out` before the reply is
  // released.
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (is_player_name(name)) out.emplace_back(name);
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return out;
}

// Returns "" for a name that is no player's, a player that is gone and one that does not answer in
// time alike; only an unreachable bus throws. The flag against auto-start keeps a mere question
// from launching a program.
std::string MprisPlayers::status(const std::string& player) {
  if (!is_player_name(player.c_str())) return "";
  GDBusConnection* conn = connection();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, player.c_str(), kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(), nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return "";
  }
  std::string out = status_of(reply);
  g_variant_unref(reply);
  return out;
}

std::optional<std::int64_t> MprisPlayers::position(const std::string& player) {
  if (!is_player_name(player.c_str())) return std::nullopt;
  GDBusConnection* conn = connection();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, player.c_str(), kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kPlayerInterface, "Position"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      timeout_ms(), nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const std::optional<std::int64_t> out = position_of(reply);
  g_variant_unref(reply);
  return out;
}

std::string MprisPlayers::instance(const std::string& player) {
  if (!is_player_name(player.c_str())) return "";
  GDBusConnection* conn = connection();
  GError* error = nullptr;
  // The bus itself answers this, not the player, so a hung player still has its owner reported.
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
  if (!is_player_name(player.c_str())) throw std::runtime_error("no such player: " + player);
  GDBusConnection* conn = connection();
  GError* error = nullptr;
  // No reply type is given, so whatever the method returns is accepted and thrown away.
  GVariant* reply = g_dbus_connection_call_sync(conn, player.c_str(), kPlayerPath, kPlayerInterface, method,
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(),
                                                nullptr, &error);
  if (!reply) throw std::runtime_error(take_error(error));
  g_variant_unref(reply);
}

void MprisPlayers::pause(const std::string& player) { call_player(player, "Pause"); }
void MprisPlayers::play(const std::string& player) { call_player(player, "Play"); }

bool MprisPlayers::resting(const std::string& instance) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Expired entries go first, so the table holds only programs still resting. One noted at 0 s
  // rests at 59 s and is erased at 60 s, since an end equal to `now` counts as past.
  for (auto it = hung_.begin(); it != hung_.end();) it = it->second <= now ? hung_.erase(it) : std::next(it);
  return hung_.count(instance) > 0;
}

void MprisPlayers::note_hung(const std::string& instance) {
  std::lock_guard lock(mu_);
  // A second timeout overwrites the entry and starts the full rest again.
  hung_[instance] = std::chrono::steady_clock::now() + kHungPlayerRest;
}

// Each player's turn is a chain of calls, each one made when the one before has answered:
// who holds the name, its status and, pausing, Pause then the position it stopped at; playing
// again, the position (when one was noted) then Play. Every chain runs at once with the
// others, on a main context of the calling thread's own that runs until the last has ended.
struct MprisPlayers::Turns {
  // The stage names the call whose answer is awaited. Pausing goes kOwner, kStatus, kAct,
  // kPosition; playing goes kOwner, kStatus, kPosition if one was noted, kAct.
  enum class Stage { kOwner, kStatus, kPosition, kAct };
  // One player's chain, allocated in start(), passed as user data from call to call and deleted in
  // finish().
  struct One {
    Turns* turns;
    Held want;  // playing again: as VESK left it
    Turn turn;
    Stage stage = Stage::kOwner;
  };

  MprisPlayers* self;
  GDBusConnection* conn;
  bool pausing;
  // Borrowed from the caller of run_turns, which blocks until the last report has been made.
  const TurnReport* each;
  // Chains not yet finished. It needs no lock: the calls are started and answered on the one
  // thread that iterates the context.
  int pending = 0;
  std::exception_ptr failure;

  void start(const Held& want) {
    auto* one = new One{this, want, {}, Stage::kOwner};
    one->turn.held.player = want.player;
    ++pending;
    // Such a name ends its chain here, before the loop runs, but is still reported, with nothing
    // but the player's name filled in.
    if (!is_player_name(want.player.c_str())) {
      finish(one);
      return;
    }
    call(one, Stage::kOwner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
         g_variant_new("(s)", want.player.c_str()), "(s)");
  }

  void call(One* one, Stage stage, const char* to, const char* path, const char* iface, const char* method,
            GVariant* args, const char* reply_type) {
    one->stage = stage;
    // GIO delivers the answer on the context that is the thread's default at this moment, so
    // run_turns must push its own before the first start().
    g_dbus_connection_call(conn, to, path, iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(), nullptr, &Turns::answered, one);
  }

  void get(One* one, Stage stage, const char* property) {
    // Addressed to the unique name, so a program that takes over the player's name in mid-chain
    // does not receive the rest of the calls.
    call(one, stage, one->turn.held.instance.c_str(), kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", kPlayerInterface, property), "(v)");
  }

  void act(One* one) {
    call(one, Stage::kAct, one->turn.held.instance.c_str(), kPlayerPath, kPlayerInterface, pausing ? "Pause" : "Play",
         nullptr, nullptr);
  }

  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* one = static_cast<One*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // next() may have deleted `one` when it returns; only the reply and the error may be touched
    // after it.
    one->turns->next(one, reply, error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
  }

  // The player let the call time out: it is not asked again for a while.
  void no_answer(One* one, const GError* error) {
    self->note_hung(one->turn.held.instance);
    one->turn.no_answer = true;
    one->turn.error = error && error->message ? error->message : "no answer";
  }

  // Every path must either make one further call or finish the chain, once. A path doing neither
  // would leave run_turns waiting forever, and one doing both would leave the next answer with a
  // deleted `one`.
  void next(One* one, GVariant* reply, const GError* error) {
    Turn& turn = one->turn;
    switch (one->stage) {
      case Stage::kOwner: {
        if (!reply) return finish(one);  // gone
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        turn.held.instance = owner ? owner : "";
        if (!g_dbus_is_unique_name(turn.held.instance.c_str())) return finish(one);
        // Playing again is only for the very program that was paused; another one now holding the
        // name is left alone.
        if (!pausing && turn.held.instance != one->want.instance) return finish(one);
        if (self->resting(turn.held.instance)) {
          turn.no_answer = true;
          turn.error = "it has not answered lately";
          return finish(one);
        }
        return get(one, Stage::kStatus, "PlaybackStatus");
      }
      case Stage::kStatus:
        if (!reply) {
          if (timed_out(error)) no_answer(one, error);
          return finish(one);
        }
        turn.status = status_of(reply);
        // A player that is not "Playing" is reported with its status and `done` unset, and gets no
        // Pause.
        if (pausing) return turn.status == "Playing" ? act(one) : finish(one);
        // Whatever has been resumed or stopped since is no longer ours to start.
        if (turn.status != "Paused") return finish(one);
        if (one->want.position) return get(one, Stage::kPosition, "Position");
        return still_as_paused(one->want, turn.held.instance, turn.status, std::nullopt) ? act(one) : finish(one);
      case Stage::kPosition:
        // When pausing, a failed query only leaves the position empty, as Pause has already
        // succeeded. When playing, a timeout ends the chain, while another error goes on to the
        // check below without a position.
        if (reply) {
          turn.held.position = position_of(reply);
        } else if (timed_out(error) && !pausing) {
          no_answer(one, error);
          return finish(one);
        }
        if (pausing) return finish(one);
        return still_as_paused(one->want, turn.held.instance, turn.status, turn.held.position) ? act(one)
                                                                                               : finish(one);
      case Stage::kAct:
        if (!reply) {
          if (timed_out(error)) {
            no_answer(one, error);
          } else {
            turn.error = error && error->message ? error->message : "unknown error";
          }
          return finish(one);
        }
        // Set before the position is asked, so the pause counts even if that query fails.
        turn.done = true;
        return pausing ? get(one, Stage::kPosition, "Position") : finish(one);
    }
  }

  void finish(One* one) {
    // An exception must not unwind through GLib's C frames, which called us. The first is kept for
    // run_turns to rethrow, and the other players still get their turns.
    try {
      (*each)(one->turn);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    delete one;
    --pending;
  }
};

// Blocks until all have reported, `each` running on the calling thread. A chain has at most four
// calls of 500 ms, so the calls take about 2 s at worst, however many players there are.
void MprisPlayers::run_turns(std::vector<Held> players, bool pausing, const TurnReport& each) {
  if (players.empty()) return;
  // Held for the turns, whatever another thread does with the connection meanwhile.
  GDBusConnection* conn = G_DBUS_CONNECTION(g_object_ref(connection()));
  // A context of its own keeps the wait from dispatching the calling thread's other events.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Turns turns{this, conn, pausing, &each};
  for (const Held& want : players) turns.start(want);
  while (turns.pending > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(conn);
  // Rethrown only now, when no call is pending that still points at `turns` and everything is
  // released.
  if (turns.failure) std::rethrow_exception(turns.failure);
}

void MprisPlayers::pause_playing(const std::vector<std::string>& players, const TurnReport& each) {
  std::vector<Held> all;
  // The instance and position start empty; the turn fills them in for its report.
  for (const std::string& p : players) all.push_back({p, {}, std::nullopt});
  run_turns(std::move(all), true, each);
}

void MprisPlayers::play_paused(const std::vector<Held>& held, const TurnReport& each) {
  run_turns(held, false, each);
}

}  // namespace vesk
