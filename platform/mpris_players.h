#pragma once

// The desktop's media players through MPRIS (org.mpris.MediaPlayer2.Player) on the session
// bus, with GIO's D-Bus. The program's own connection, opened at the first call; every call
// gives a player at most kPlayerTimeout to answer. Pausing and playing again ask all the
// players at once, each by the unique name of the program found holding its name, so a player
// that hangs delays no other; one that let a call time out is not asked again for
// kHungPlayerRest (a player started again under the same name is another program, and asked).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_facades.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vesk {

inline constexpr std::chrono::milliseconds kPlayerTimeout{500};
inline constexpr std::chrono::seconds kHungPlayerRest{60};

class MprisPlayers : public MediaPlayers {
 public:
  // `address`: a D-Bus address; empty for the session bus.
  explicit MprisPlayers(std::string address = {});
  ~MprisPlayers() override;
  MprisPlayers(const MprisPlayers&) = delete;
  MprisPlayers& operator=(const MprisPlayers&) = delete;

  std::vector<std::string> players() override;
  std::string status(const std::string& player) override;
  std::string instance(const std::string& player) override;
  std::optional<std::int64_t> position(const std::string& player) override;
  void pause(const std::string& player) override;
  void play(const std::string& player) override;
  void pause_playing(const std::vector<std::string>& players, const TurnReport& each) override;
  void play_paused(const std::vector<Held>& held, const TurnReport& each) override;

 private:
  // The players' turns under way, all at once (mpris_players.cpp).
  struct Turns;
  // Whether the program with this unique name let a call time out within kHungPlayerRest.
  bool resting(const std::string& instance);
  void note_hung(const std::string& instance);
  void run_turns(std::vector<Held> players, bool pausing, const TurnReport& each);
  // The connection, opened again after it closed; throws when the bus cannot be reached.
  GDBusConnection* connection();
  void call_player(const std::string& player, const char* method);

  std::string address_;
  std::mutex mu_;
  GDBusConnection* conn_ = nullptr;
  std::map<std::string, std::chrono::steady_clock::time_point> hung_;  // by unique name, until when
};

}  // namespace vesk
