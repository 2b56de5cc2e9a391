#pragma once

// Quiet media: the players that are playing when a recording begins are paused, and played
// again once the last dictation that paused them is over (pasted, cancelled or failed). Only
// what VESK paused is played again, and only while it is still paused: a player the user
// stopped, started again, or closed and opened again meanwhile is left as it is. The talk
// with the players runs on a thread of its own, in the order asked, so no hotkey, page call
// or dictation waits on a slow player; the players themselves are asked all at once (see
// MediaPlayers::pause_playing), so one that hangs holds up no other.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_facades.h"

namespace vesk {

class MediaQuieter {
 public:
  // `players` may be empty (no media players on this platform): then nothing happens.
  explicit MediaQuieter(std::shared_ptr<MediaPlayers> players);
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
  enum class Kind { kHold, kRelease };
  struct Step {
    Kind kind;
    std::uint64_t id;
  };
  void ask(Step step);
  void run();
  void do_hold(std::uint64_t id);
  void do_release(std::uint64_t id);

  std::shared_ptr<MediaPlayers> players_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  bool busy_ = false;
  bool ending_ = false;
  // The worker's own state (read by `paused` under mu_).
  std::set<std::uint64_t> holders_;
  // The players paused, in that order, each with the running program that held its name.
  std::vector<MediaPlayers::Held> paused_;
  std::thread worker_;  // last: started when everything above exists
};

}  // namespace vesk
