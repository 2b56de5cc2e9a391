/*
 * Pauses the players that are playing and later resumes those that are still as the pause left
 * them. pause_playing reports a Turn for each player, and play_paused takes such held entries back
 * and tests them with still_as_paused. An exception from pause or play is kept in that player's
 * Turn, so the loop goes on to the next one.
 */
#include "core/platform_facades.h"

#include <exception>

namespace vesk {

bool still_as_paused(const MediaPlayers::Held& held, const std::string& instance, const std::string& status,
                     const std::optional<std::int64_t>& position) {
  if (instance.empty() || instance != held.instance || status != "Paused") return false;
  // Without a held position, instance and status alone decide.
  if (!held.position) return true;
  if (!position) return false;
  const std::int64_t moved = *position > *held.position ? *position - *held.position : *held.position - *position;
  return moved <= kSamePlaceMicroseconds;
}

void MediaPlayers::pause_playing(const std::vector<std::string>& players, const TurnReport& each) {
  for (const std::string& player : players) {
    Turn turn;
    turn.held.player = player;
    turn.held.instance = instance(player);
    turn.status = status(player);
    if (turn.status == "Playing") {
      try {
        pause(player);
        // Set before the position is read: if that read throws, the player still counts as paused,
        // without a position.
        turn.done = true;
        turn.held.position = position(player);
      } catch (const std::exception& e) {
        turn.error = e.what();
      }
    }
    each(turn);
  }
}

void MediaPlayers::play_paused(const std::vector<Held>& held, const TurnReport& each) {
  for (const Held& h : held) {
    Turn turn;
    turn.held.player = h.player;
    turn.held.instance = instance(h.player);
    turn.status = status(h.player);
    if (h.position) turn.held.position = position(h.player);
    if (still_as_paused(h, turn.held.instance, turn.status, turn.held.position)) {
      try {
        play(h.player);
        turn.done = true;
      } catch (const std::exception& e) {
        turn.error = e.what();
      }
    }
    each(turn);
  }
}

}  // namespace vesk
