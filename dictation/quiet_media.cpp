#include "dictation/quiet_media.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/files.h"
#include "core/json_parse.h"
#include "core/logging.h"
#include "core/paths.h"

namespace vesk {

namespace {

// Far longer than any name a player goes by (a D-Bus name has 255 bytes at most).
constexpr size_t kLongestName = 255;

// A name as the players' facility gave it: it checks each one again before any call.
bool plausible_name(const std::string& name) {
  if (name.empty() || name.size() > kLongestName || !is_valid_utf8(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string record_text(const std::vector<MediaPlayers::Held>& held) {
  Json players = Json::array();
  for (const MediaPlayers::Held& h : held) {
    Json one = {{"player", h.player}, {"instance", h.instance}};
    if (h.position) one["position"] = *h.position;
    players.push_back(std::move(one));
  }
  return write_json_indented(Json{{"players", players}}, 2, true) + "\n";
}

// The players a record notes; those noted in a form VESK never writes are passed over.
std::vector<MediaPlayers::Held> read_record(const std::string& text) {
  const Json doc = parse_json_bounded(text);
  if (!doc.is_object() || !doc.contains("players") || !doc["players"].is_array()) {
    throw std::runtime_error("it lists no players");
  }
  std::vector<MediaPlayers::Held> out;
  for (const Json& one : doc["players"]) {
    if (!one.is_object() || !one.contains("player") || !one["player"].is_string() || !one.contains("instance") ||
        !one["instance"].is_string()) {
      log_api().warning("Quiet media: an entry of the paused players' record is passed over");
      continue;
    }
    MediaPlayers::Held h{one["player"].get<std::string>(), one["instance"].get<std::string>(), std::nullopt};
    if (!plausible_name(h.player) || !plausible_name(h.instance)) {
      log_api().warning("Quiet media: an entry of the paused players' record is passed over");
      continue;
    }
    if (one.contains("position") && one["position"].is_number_integer()) h.position = one["position"].get<std::int64_t>();
    out.push_back(std::move(h));
  }
  return out;
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) log_api().warning("Quiet media: %s cannot be removed: %s", path_to_utf8(path), ec.message());
}

// The log line for a player's turn at playing again; `at_start`: VESK paused it in an earlier run.
void log_play_turn(const MediaPlayers::Held& held, const MediaPlayers::Turn& turn, bool at_start) {
  const std::string& player = held.player;
  if (turn.done) {
    log_api().info(at_start ? "Quiet media: played %s again (paused when VESK last ended)" : "Quiet media: played %s again",
                   player);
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
  } else {
    log_api().info("Quiet media: %s is left paused (played and paused again since)", player);
  }
}

}  // namespace

std::filesystem::path paused_players_record() {
  try {
    return app_paths().app_dir / kPausedPlayersFile;
  } catch (const std::logic_error&) {
    return {};
  }
}

MediaQuieter::MediaQuieter(std::shared_ptr<MediaPlayers> players, std::filesystem::path record)
    : players_(std::move(players)), record_(std::move(record)) {
  if (!players_) return;
  if (!record_.empty()) steps_.push_back({Kind::kRecover, 0});
  worker_ = std::thread([this] { run(); });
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
  // A step leaves the queue before it is carried out, so an empty queue alone would let this
  // return while the last one still runs.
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
        case Kind::kRecover: do_recover(); break;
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

void MediaQuieter::save_record() {
  if (record_.empty()) return;
  std::vector<MediaPlayers::Held> held = earlier_;
  {
    std::lock_guard lock(mu_);
    held.insert(held.end(), paused_.begin(), paused_.end());
  }
  if (held.empty()) {
    remove_file(record_);
    return;
  }
  std::string error;
  if (!write_file_atomic(record_, record_text(held), &error, kPrivateFileMode)) {
    log_api().warning("Quiet media: the players paused cannot be noted: %s", error);
  }
}

void MediaQuieter::do_recover() {
  std::error_code ec;
  if (!std::filesystem::exists(record_, ec)) return;
  const std::optional<std::string> text = read_file(record_);
  if (!text) {
    log_api().warning("Quiet media: %s cannot be read", path_to_utf8(record_));
    return;
  }
  std::vector<MediaPlayers::Held> noted;
  try {
    noted = read_record(*text);
  } catch (const std::exception& e) {
    log_api().warning("Quiet media: %s is damaged (%s) and is removed", path_to_utf8(record_), e.what());
    remove_file(record_);
    return;
  }
  std::vector<MediaPlayers::Held> to_play;
  for (const MediaPlayers::Held& h : noted) {
    if (h.position) {
      to_play.push_back(h);
    } else {
      // Paused now, by VESK or by the user since: nothing tells which, so it is left.
      log_api().info("Quiet media: %s is left paused (it does not tell where it is, so a pause of the user's "
                     "cannot be told from VESK's)",
                     h.player);
    }
  }
  try {
    players_->play_paused(to_play, [&](const MediaPlayers::Turn& turn) {
      const auto held = std::find_if(to_play.begin(), to_play.end(),
                                     [&](const MediaPlayers::Held& h) { return h.player == turn.held.player; });
      if (held != to_play.end()) log_play_turn(*held, turn, true);
    });
  } catch (const std::exception& e) {
    // The players cannot be reached now: what is noted stays noted for the next start.
    earlier_ = std::move(to_play);
    log_api().warning("Quiet media: the players paused when VESK last ended cannot be asked: %s", e.what());
    return;
  }
  // Whatever was not played again now is the user's to play.
  remove_file(record_);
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
    {
      std::lock_guard lock(mu_);
      const auto known = std::find_if(paused_.begin(), paused_.end(),
                                      [&](const MediaPlayers::Held& p) { return p.player == player; });
      if (known == paused_.end()) {
        paused_.push_back(turn.held);
      } else {
        *known = turn.held;
      }
    }
    // Noted at once: VESK may end any moment from here.
    save_record();
  });
}

void MediaQuieter::do_release(std::uint64_t id) {
  std::vector<MediaPlayers::Held> to_play;
  {
    std::lock_guard lock(mu_);
    if (holders_.erase(id) == 0 || !holders_.empty()) return;
    to_play.swap(paused_);
  }
  // Within one run, "still paused by the same program" is the rule: where it is in its track
  // is not asked.
  std::vector<MediaPlayers::Held> ask = to_play;
  for (MediaPlayers::Held& h : ask) h.position.reset();
  // Throws when the players cannot be reached: the record then stays for the next start.
  players_->play_paused(ask, [&](const MediaPlayers::Turn& turn) {
    const auto held = std::find_if(to_play.begin(), to_play.end(),
                                   [&](const MediaPlayers::Held& h) { return h.player == turn.held.player; });
    if (held != to_play.end()) log_play_turn(*held, turn, false);
  });
  save_record();
}

}  // namespace vesk
