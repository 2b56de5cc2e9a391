#include "dictation/quiet_media.h"

#include <algorithm>
#include <exception>

#include "core/logging.h"

namespace vesk {

namespace {

// The log line for a player's turn at playing again.
void log_play_turn(const MediaPlayers::Held& held, const MediaPlayers::Turn& turn) {
  const std::string& player = held.player;
  if (turn.done) {
    log_api().info("Quiet media: played %s again", player);
  } else if (turn.no_answer) {
    log_api().warning("Quiet media: %s did not answer: %s", player, turn.error);
  } else if (!turn.error.empty()) {
    log_api().warning("Quiet media: %s did not play again: %s", player, turn.error);
  } else if (!turn.held.instance.empty() && turn.held.instance != held.instance) {
    // Closed and opened again under the same name: its pause is not VESK's.
    log_api().info("Quiet media: %s is left alone (started again since)", player);
  } else if (turn.status != "Paused") {
    // Stopped, playing or gone: the user (or the player) decided, and VESK keeps out of it.
    log_api().info("Quiet media: %s is left %s", player, turn.status.empty() ? std::string("alone (gone)") : turn.status);
  }
}

}  // namespace

MediaQuieter::MediaQuieter(std::shared_ptr<MediaPlayers> players) : players_(std::move(players)) {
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

void MediaQuieter::ask(Step step) {
  if (!players_) return;
  {
    std::lock_guard lock(mu_);
    steps_.push_back(step);
  }
  cv_.notify_all();
}

void MediaQuieter::hold(std::uint64_t id) { ask({Kind::kHold, id}); }
void MediaQuieter::release(std::uint64_t id) { ask({Kind::kRelease, id}); }

void MediaQuieter::settle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return steps_.empty() && !busy_; });
}

std::vector<std::string> MediaQuieter::paused() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const MediaPlayers::Held& p : paused_) names.push_back(p.player);
  return names;
}

void MediaQuieter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return ending_ || !steps_.empty(); });
    if (steps_.empty()) return;  // ending, and nothing left to do
    const Step step = steps_.front();
    steps_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      switch (step.kind) {
        case Kind::kHold: do_hold(step.id); break;
        case Kind::kRelease: do_release(step.id); break;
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
    holders_.insert(id);
  }
  players_->pause_playing(players_->players(), [&](const MediaPlayers::Turn& turn) {
    const std::string& player = turn.held.player;
    if (turn.no_answer) {
      log_api().warning("Quiet media: %s did not answer: %s", player, turn.error);
      return;
    }
    if (!turn.error.empty()) {
      log_api().warning("Quiet media: %s did not pause: %s", player, turn.error);
      return;
    }
    if (!turn.done) return;
    log_api().info("Quiet media: paused %s", player);
    std::lock_guard lock(mu_);
    const auto known = std::find_if(paused_.begin(), paused_.end(),
                                    [&](const MediaPlayers::Held& p) { return p.player == player; });
    if (known == paused_.end()) {
      paused_.push_back(turn.held);
    } else {
      *known = turn.held;
    }
  });
}

void MediaQuieter::do_release(std::uint64_t id) {
  std::vector<MediaPlayers::Held> to_play;
  {
    std::lock_guard lock(mu_);
    if (holders_.erase(id) == 0 || !holders_.empty()) return;
    to_play.swap(paused_);
  }
  // "Still paused by the same program" is the rule: where it is in its track is not asked.
  std::vector<MediaPlayers::Held> ask = to_play;
  for (MediaPlayers::Held& h : ask) h.position.reset();
  players_->play_paused(ask, [&](const MediaPlayers::Turn& turn) {
    const auto held = std::find_if(to_play.begin(), to_play.end(),
                                   [&](const MediaPlayers::Held& h) { return h.player == turn.held.player; });
    if (held != to_play.end()) log_play_turn(*held, turn);
  });
}

}  // namespace vesk
