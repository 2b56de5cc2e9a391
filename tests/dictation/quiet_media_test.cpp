/*
 * Runs MediaQuieter against fake players and compares the pause and play calls they log with
 * scripted expectations. The first test walks through a table of stories: each gets a fresh log,
 * fresh players and a fresh quieter, its steps are split into words and turned into holds,
 * releases, checks or status changes, and the log and final statuses are compared at the end. The
 * second test covers a player that refuses to pause. Once a hold has been made, settle() comes
 * before the players or the log are looked at and before a status is changed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "dictation/quiet_media.h"
#include "tests/support/fakes.h"

namespace vesk {
namespace {

// One story of dictations and of what the user does to the players meanwhile, and what VESK
// asked of the players by its end. Steps: "hold ID", "release ID" (a dictation begins, ends),
// "PLAYER STATUS" (the user or the player changes it; "PLAYER gone": the player ends).
struct Story {
  const char* name;
  std::vector<std::pair<std::string, std::string>> players;  // at the start
  // A further form, "check PLAYER STATUS", compares a player's status in the middle of the story.
  std::vector<std::string> steps;
  // Changes made by the story itself, such as "a Stopped", add no entry here.
  std::vector<std::string> calls;                             // "pause a", "play a", in order
  // Compared in the order players() returns them; a player that has gone must be absent, not
  // listed with an empty status.
  std::vector<std::pair<std::string, std::string>> at_end;    // statuses at the end
};

// Which player to resume depends on who paused it, not on its status alone. With a playing, "hold
// 1" pauses a; b then starts and "hold 2" pauses it; "release 1" resumes nothing because 2 is
// still held; "release 2" plays a, then b.
TEST(QuietMedia, PausesWhatPlaysAndPlaysAgainOnlyWhatItPausedOnceTheLastDictationEnds) {
  const std::vector<Story> stories = {
      {"only the playing one is paused, then played again",
       {{"a", "Playing"}, {"b", "Paused"}, {"c", "Stopped"}},
       {"hold 1", "release 1"},
       {"pause a", "play a"},
       {{"a", "Playing"}, {"b", "Paused"}, {"c", "Stopped"}}},
      {"overlapping dictations: played again after the last, in either order",
       {{"a", "Playing"}},
       {"hold 1", "hold 2", "release 1", "check a Paused", "release 2"},
       {"pause a", "play a"},
       {{"a", "Playing"}}},
      {"the later dictation ends first",
       {{"a", "Playing"}},
       {"hold 1", "hold 2", "release 2", "check a Paused", "release 1"},
       {"pause a", "play a"},
       {{"a", "Playing"}}},
      {"the user stopped it meanwhile: it stays stopped",
       {{"a", "Playing"}, {"b", "Playing"}},
       {"hold 1", "a Stopped", "release 1"},
       {"pause a", "pause b", "play b"},
       {{"a", "Stopped"}, {"b", "Playing"}}},
      {"the user played it again meanwhile: no second play",
       {{"a", "Playing"}},
       {"hold 1", "a Playing", "release 1"},
       {"pause a"},
       {{"a", "Playing"}}},
      {"a player that ended meanwhile is passed over",
       {{"a", "Playing"}, {"b", "Playing"}},
       {"hold 1", "a gone", "release 1"},
       {"pause a", "pause b", "play b"},
       {{"b", "Playing"}}},
      {"a player that began during the first dictation is paused by the second",
       {{"a", "Playing"}},
       {"hold 1", "b Playing", "hold 2", "release 1", "release 2"},
       {"pause a", "pause b", "play a", "play b"},
       {{"a", "Playing"}, {"b", "Playing"}}},
      {"the user resumed it during one dictation, the next pauses it again",
       {{"a", "Playing"}},
       {"hold 1", "a Playing", "hold 2", "release 2", "release 1"},
       {"pause a", "pause a", "play a"},
       {{"a", "Playing"}}},
      {"a dictation that held nothing ends: nothing happens",
       {{"a", "Playing"}},
       {"release 7", "hold 1", "release 7", "check a Paused", "release 1", "release 1"},
       {"pause a", "play a"},
       {{"a", "Playing"}}},
      {"one dictation after another pauses each time",
       {{"a", "Playing"}},
       {"hold 1", "release 1", "hold 2", "release 2"},
       {"pause a", "play a", "pause a", "play a"},
       {{"a", "Playing"}}},
      {"nothing playing: nothing asked",
       {{"a", "Paused"}, {"b", "Stopped"}},
       {"hold 1", "a Playing", "release 1"},
       {},
       {{"a", "Playing"}, {"b", "Stopped"}}},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    test::EventLog log;
    auto players = std::make_shared<test::FakeMediaPlayers>(log);
    for (const auto& [name, status] : story.players) players->set(name, status);
    MediaQuieter quiet(players);
    for (const std::string& step : story.steps) {
      std::istringstream words(step);
      std::string first, second, third;
      words >> first >> second >> third;
      if (first == "hold") {
        // No settle() follows, so two holds in a row reach the quieter back to back.
        quiet.hold(std::stoull(second));
      } else if (first == "release") {
        quiet.release(std::stoull(second));
      } else if (first == "check") {
        quiet.settle();
        // Needed because the log and the final statuses cannot show a resume that came too early:
        // playing a at "release 1" instead of "release 2" would give the same "pause a", "play a".
        EXPECT_EQ(players->status(second), third) << "after the steps before: " << step;
      } else {
        quiet.settle();
        // An empty status tells the fake that the player has ended.
        players->set(first, second == "gone" ? "" : second);
      }
    }
    quiet.settle();
    EXPECT_EQ(log.events(), story.calls);
    std::vector<std::pair<std::string, std::string>> at_end;
    for (const std::string& p : players->players()) at_end.emplace_back(p, players->status(p));
    EXPECT_EQ(at_end, story.at_end);
    // Every story releases all its holds, so nothing may still count as paused, not even a player
    // that was stopped or ended in the meantime.
    EXPECT_TRUE(quiet.paused().empty());
  }
}

// A player that refuses is not counted as paused by VESK, so it is never played again.
TEST(QuietMedia, APlayerThatRefusesToPauseIsNotPlayedAfterwards) {
  test::EventLog log;
  auto players = std::make_shared<test::FakeMediaPlayers>(log);
  players->set("a", "Playing");
  players->set("b", "Playing");
  players->refuse = "a";
  MediaQuieter quiet(players);
  quiet.hold(1);
  quiet.settle();
  EXPECT_EQ(quiet.paused(), std::vector<std::string>{"b"});
  // Lifted before the release, so that a refusal cannot be the reason why a stays silent.
  players->refuse.clear();
  // Now a has the same status as a player paused by the quieter; only the quieter's own record can
  // tell them apart.
  players->set("a", "Paused");  // the user paused it by hand
  quiet.release(1);
  quiet.settle();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"pause b", "play b"}));
  EXPECT_EQ(players->status("a"), "Paused");
}

}  // namespace
}  // namespace vesk
