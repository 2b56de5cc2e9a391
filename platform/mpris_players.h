#pragma once

// The desktop's media players through MPRIS (org.mpris.MediaPlayer2.Player) on the session
// bus, with GIO's D-Bus. The program's own connection, opened at the first call; every call
// gives a player at most kPlayerTimeout to answer.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_facades.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vesk {

inline constexpr std::chrono::milliseconds kPlayerTimeout{1000};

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
  void pause(const std::string& player) override;
  void play(const std::string& player) override;

 private:
  // The connection, opened again after it closed; throws when the bus cannot be reached.
  GDBusConnection* connection();
  void call_player(const std::string& player, const char* method);

  std::string address_;
  std::mutex mu_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace vesk
