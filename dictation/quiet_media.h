#pragma once

// Quiet media: the players that are playing when a recording begins are paused, and played
// again once the last dictation that paused them is over (pasted, cancelled or failed). Only
// what VESK paused is played again, and only while it is still paused: a player the user
// stopped, started again, or closed and opened again meanwhile is left as it is. The talk
// with the players runs on a thread of its own, in the order asked, so no hotkey, page call
// or dictation waits on a slow player; the players themselves are asked all at once (see
// MediaPlayers::pause_playing), so one that hangs holds up no other.
//
// The players paused are also noted in a file of the data folder until they play again, so
// that when VESK ends before that (a crash, a kill, the session ending), the next start plays
// again those that are still as VESK left them: the same running player, paused, at the same
// place in its track. One that does not tell its place cannot be told from one the user
// paused since, and is left paused.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_facades.h"

namespace vesk {

// The file of the data folder that notes the players VESK paused.
inline constexpr const char* kPausedPlayersFile = "paused-players.json";

// That file in this process's data folder; empty when the folders are not resolved yet.
std::filesystem::path paused_players_record();

class MediaQuieter {
 public:
  // `players` may be empty (no media players on this platform): then nothing happens.
  // `record`: the file that notes the players paused (empty: none is kept). What an earlier
  // run left noted there is played again first, on the quieter's thread.
  explicit MediaQuieter(std::shared_ptr<MediaPlayers> players, std::filesystem::path record = {});
  // Finishes what was asked, then ends its thread.
  ~MediaQuieter();
  MediaQuieter(const MediaQuieter&) = delete;
  MediaQuieter& operator=(const MediaQuieter&) = delete;

  // The dictation `id` began: what plays now is paused, held for it.
  void hold(std::uint64_t id);
  // The dictation `id` is over; when it was the last one holding, what was paused plays
  // again. An id that holds nothing is ignored.
  void release(std::uint64_t id);
  // Waits until everything asked so far has been done.
  void settle();

  // The players paused by VESK and not yet played again; for the tests.
  std::vector<std::string> paused() const;

 private:
  enum class Kind { kRecover, kHold, kRelease };
  struct Step {
    Kind kind;
    std::uint64_t id;
  };
  void ask(Step step);
  void run();
  void do_recover();
  void do_hold(std::uint64_t id);
  void do_release(std::uint64_t id);
  // Writes earlier_ and paused_ to the record (removes it when both are empty).
  void save_record();

  std::shared_ptr<MediaPlayers> players_;
  const std::filesystem::path record_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  bool busy_ = false;
  bool ending_ = false;
  // The worker's own state (read by `paused` under mu_).
  std::set<std::uint64_t> holders_;
  // The players paused, in that order, each with the running program that held its name.
  std::vector<MediaPlayers::Held> paused_;
  // Noted by an earlier run, and kept noted because the players could not be asked at start.
  std::vector<MediaPlayers::Held> earlier_;
  std::thread worker_;  // last: started when everything above exists
};

}  // namespace vesk
