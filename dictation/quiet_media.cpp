/*
 * Callers only queue a hold or a release under the mutex and return; one worker thread carries the
 * steps out in order and talks to the players with the mutex free. The set of holding ids decides
 * when the paused list is handed back for playing. One condition variable serves both directions:
 * it wakes the worker for new steps and settle when a step is done.
 */
#include "dictation/quiet_media.h"

#include <algorithm>
#include <exception>

#include "core/logging.h"

namespace vesk {

MediaQuieter::MediaQuieter(std::shared_ptr<MediaPlayers> players) : players_(std::move(players)) {
  // Without players no thread starts, so hold and release must return early: nothing would ever
  // empty the queue.
  if (players_) worker_ = std::thread([this] { run(); });
}

MediaQuieter::~MediaQuieter() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void MediaQuieter::hold(std::uint64_t id) {
  if (!players_) return;
  {
    std::lock_guard lock(mu_);
    steps_.push_back({true, id});
  }
  cv_.notify_all();
}

void MediaQuieter::release(std::uint64_t id) {
  if (!players_) return;
  {
    std::lock_guard lock(mu_);
    steps_.push_back({false, id});
  }
  cv_.notify_all();
}

void MediaQuieter::settle() {
  std::unique_lock lock(mu_);
  // A step leaves the queue before it is carried out, so an empty queue alone would let this
  // return while the last one still runs.
  cv_.wait(lock, [this] { return steps_.empty() && !busy_; });
}

std::vector<std::string> MediaQuieter::paused() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const Paused& p : paused_) names.push_back(p.player);
  return names;
}

void MediaQuieter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return ending_ || !steps_.empty(); });
    // The queue is tested, not ending_, so releases queued before destruction still run and the
    // players are not left paused.
    if (steps_.empty()) return;  // ending, and nothing left to do
    const Step step = steps_.front();
    steps_.pop_front();
    busy_ = true;
    // do_hold and do_release lock mu_ themselves, and std::mutex cannot be locked twice by one
    // thread.
    lock.unlock();
    try {
      if (step.hold) {
        do_hold(step.id);
      } else {
        do_release(step.id);
      }
    } catch (const std::exception& e) {
      log_api().warning("Quiet media: %s", e.what());
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void MediaQuieter::do_hold(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    // Recorded before any player is asked, so a dictation that finds nothing playing still counts
    // as a holder.
    holders_.insert(id);
  }
  for (const std::string& player : players_->players()) {
    if (players_->status(player) != "Playing") continue;
    const std::string instance = players_->instance(player);
    try {
      players_->pause(player);
    } catch (const std::exception& e) {
      log_api().warning("Quiet media: %s did not pause: %s", player, e.what());
      continue;
    }
    log_api().info("Quiet media: paused %s", player);
    std::lock_guard lock(mu_);
    const auto known = std::find_if(paused_.begin(), paused_.end(), [&](const Paused& p) { return p.player == player; });
    if (known == paused_.end()) {
      paused_.push_back({player, instance});
    } else {
      // A player already listed was started again and is now paused a second time; one entry is
      // kept, with the newer instance.
      known->instance = instance;
    }
  }
}

void MediaQuieter::do_release(std::uint64_t id) {
  std::vector<Paused> to_play;
  {
    std::lock_guard lock(mu_);
    // With 1 and 2 holding, releasing 1 leaves 2 and plays nothing; releasing 2 empties the set
    // and goes on.
    if (holders_.erase(id) == 0 || !holders_.empty()) return;
    // The swap empties the shared list under the lock; players skipped below are thereby forgotten
    // as well.
    to_play.swap(paused_);
  }
  for (const auto& [player, instance] : to_play) {
    // Closed and opened again under the same name: its pause is not VESK's. (Gone: below.)
    if (const std::string now = players_->instance(player); !now.empty() && now != instance) {
      log_api().info("Quiet media: %s is left alone (started again since)", player);
      continue;
    }
    // Still paused: nobody touched it since. Stopped, playing or gone: the user (or the
    // player) decided, and VESK keeps out of it.
    const std::string status = players_->status(player);
    if (status != "Paused") {
      log_api().info("Quiet media: %s is left %s", player, status.empty() ? std::string("alone (gone)") : status);
      continue;
    }
    try {
      players_->play(player);
      log_api().info("Quiet media: played %s again", player);
    } catch (const std::exception& e) {
      log_api().warning("Quiet media: %s did not play again: %s", player, e.what());
    }
  }
}

}  // namespace vesk
