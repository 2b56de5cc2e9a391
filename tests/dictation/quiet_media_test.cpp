/*
 * Plays scripted stories against a fake set of media players and checks what MediaQuieter asks of
 * them. A story's words drive two sides: dictations go to MediaQuieter, the user's own changes go
 * straight to the fake, and both meet in the players' statuses. Requests to the players land in
 * one event log, whose order is compared exactly. The players and the record file outlive a
 * MediaQuieter, so destroying one and building another on the same pair stands for a restart.
 * settle() comes before a status is read or changed, so that earlier steps have taken effect.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "dictation/quiet_media.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

// One story of dictations and of what the user does to the players meanwhile, and what VESK
// asked of the players by its end. Steps: "hold ID", "release ID" (a dictation begins, ends),
// "PLAYER STATUS" (the user or the player changes it; "PLAYER gone": the player ends),
// "PLAYER at N" (it is N s into its track), "PLAYER untold" (it does not tell where it is),
// "end" (VESK ends without a word, as when it is killed), "start" (VESK starts again on the
// same data folder), "bus down" and "bus up" (the players cannot be reached, and can again).
struct Story {
  const char* name;
  // Name and status pairs, set before the first MediaQuieter exists, so it finds them already in
  // place.
  std::vector<std::pair<std::string, std::string>> players;  // at the start
  // Each step is split at white space into at most three words. Command words are matched before
  // player names, so no player may be called hold, release, check, end, start or bus. "check
  // PLAYER STATUS" compares a status in the middle of a story.
  std::vector<std::string> steps;
  // Only what MediaQuieter asks is listed. A change by the user, such as "a Playing", leaves no
  // entry.
  std::vector<std::string> calls;                             // "pause a", "play a", in order
  // A player that is gone must be absent here, and the rest stand in the order in which players()
  // lists them.
  std::vector<std::pair<std::string, std::string>> at_end;    // statuses at the end
};

// The release stories show that dictations are told apart by ID: an ID that holds nothing, or one
// released twice, must not bring the music back while another dictation still holds it.
TEST(QuietMedia, PausesWhatPlaysAndPlaysAgainOnlyWhatItPausedOnceTheLastDictationEnds) {
  // The last story traced: hold 1 pauses a, and the start with the bus down cannot play it, so the
  // record must survive. Hold 2 and release 2 then pause and play b alone, and a is played only by
  // the second start, which gives "pause a", "pause b", "play b", "play a".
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
      {"VESK ended during a dictation: the next start plays again what it paused",
       {{"a", "Playing"}, {"b", "Paused"}, {"c", "Playing"}},
       {"hold 1", "end", "start"},
       {"pause a", "pause c", "play a", "play c"},
       {{"a", "Playing"}, {"b", "Paused"}, {"c", "Playing"}}},
      {"after an end, the user played it and paused it elsewhere: it stays paused",
       {{"a", "Playing"}, {"b", "Playing"}},
       {"hold 1", "end", "a Playing", "a at 95", "a Paused", "start"},
       {"pause a", "pause b", "play b"},
       {{"a", "Paused"}, {"b", "Playing"}}},
      {"after an end, the user stopped one and closed another, and opened it again paused",
       {{"a", "Playing"}, {"b", "Playing"}, {"c", "Playing"}},
       {"hold 1", "end", "a Stopped", "b gone", "b Paused", "start"},
       {"pause a", "pause b", "pause c", "play c"},
       {{"a", "Stopped"}, {"b", "Paused"}, {"c", "Playing"}}},
      {"a player that does not tell where it is cannot be told from a pause of the user's: left paused",
       {{"a", "Playing"}, {"b", "Playing"}},
       {"a untold", "hold 1", "end", "start"},
       {"pause a", "pause b", "play b"},
       {{"a", "Paused"}, {"b", "Playing"}}},
      {"played again at the start, then paused by the user: a second start leaves it",
       {{"a", "Playing"}},
       {"hold 1", "end", "start", "a Paused", "end", "start"},
       {"pause a", "play a"},
       {{"a", "Paused"}}},
      {"played again before the end: nothing is left for the next start",
       {{"a", "Playing"}},
       {"hold 1", "release 1", "a Paused", "end", "start"},
       {"pause a", "play a"},
       {{"a", "Paused"}}},
      {"ended with two dictations under way: the start plays it again once",
       {{"a", "Playing"}, {"b", "Playing"}},
       {"hold 1", "hold 2", "release 1", "end", "start", "hold 3", "release 3"},
       {"pause a", "pause b", "play a", "play b", "pause a", "pause b", "play a", "play b"},
       {{"a", "Playing"}, {"b", "Playing"}}},
      {"the players cannot be reached at a start: what is noted waits for a start that can",
       {{"a", "Playing"}, {"b", "Paused"}},
       {"hold 1", "end", "bus down", "start", "bus up", "b Playing", "hold 2", "release 2", "end", "start"},
       {"pause a", "pause b", "play b", "play a"},
       {{"a", "Playing"}, {"b", "Playing"}}},
  };
  for (const Story& story : stories) {
    // Names the story in each failure message, since all of them share the same assertions.
    SCOPED_TRACE(story.name);
    test::EventLog log;
    // A fresh directory for each story: a record left by one would make the next begin by playing
    // something.
    test::TempDir data;
    const std::filesystem::path record = data / kPausedPlayersFile;
    auto players = std::make_shared<test::FakeMediaPlayers>(log);
    for (const auto& [name, status] : story.players) players->set(name, status);
    // Optional, so that "end" can destroy it while the players and the record stay. A story must
    // "start" again before its next hold, release or check, and before it finishes, because those
    // use the object without looking whether it is there.
    std::optional<MediaQuieter> quiet(std::in_place, players, record);
    for (const std::string& step : story.steps) {
      std::istringstream words(step);
      std::string first, second, third;
      words >> first >> second >> third;
      if (first == "hold") {
        quiet->hold(std::stoull(second));
      } else if (first == "release") {
        quiet->release(std::stoull(second));
      } else if (first == "check") {
        // Lets the earlier holds and releases finish. Otherwise the status read could be the one
        // from before them.
        quiet->settle();
        EXPECT_EQ(players->status(second), third) << "after the steps before: " << step;
      } else if (first == "end") {
        // The pause and its note in the record must be complete before the object goes. No release
        // is sent, so the dictation is still open, as after a kill.
        quiet->settle();
        quiet.reset();
      } else if (first == "start") {
        // The constructor alone takes up the record. No hold or release is needed for the players
        // it names to be played again.
        quiet.emplace(players, record);
      } else if (first == "bus") {
        // The bus may go down after an "end", when there is nothing to settle.
        if (quiet) quiet->settle();
        players->unreachable = second == "down";
      } else if (second == "at") {
        // Seconds become microseconds: "a at 95" sets 95000000. That moved position is what shows
        // that a was played after the pause, so the next start leaves it paused.
        players->set_position(first, std::stoll(third) * 1000000);
      } else if (second == "untold") {
        // The last argument says that the position is not known. Without one, a start cannot match
        // the pause to its record and leaves the player alone.
        players->set_position(first, 0, false);
      } else {
        // The user's change must come after what the earlier steps asked. In "hold 1", "a Stopped"
        // the pause has to reach a while it still plays, or "pause a" would be missing from the
        // calls.
        if (quiet) quiet->settle();
        // An empty status removes the player. Setting one later under the same name opens a new
        // instance, which a record of the old one no longer fits.
        players->set(first, second == "gone" ? "" : second);
      }
    }
    quiet->settle();
    EXPECT_EQ(log.events(), story.calls);
    std::vector<std::pair<std::string, std::string>> at_end;
    for (const std::string& p : players->players()) at_end.emplace_back(p, players->status(p));
    EXPECT_EQ(at_end, story.at_end);
    // Every story must end with nothing owed: no player still counted as paused, and no record
    // that a later start could act on.
    EXPECT_TRUE(quiet->paused().empty());
    EXPECT_FALSE(std::filesystem::exists(record)) << "the record outlived what it notes";
  }
}

// A player that refuses is not counted as paused by VESK, so it is never played again.
TEST(QuietMedia, APlayerThatRefusesToPauseIsNotPlayedAfterwards) {
  test::EventLog log;
  auto players = std::make_shared<test::FakeMediaPlayers>(log);
  players->set("a", "Playing");
  players->set("b", "Playing");
  // The fake turns down requests to a and does not log them, so the expected events hold no "pause
  // a".
  players->refuse = "a";
  // Built without a record path: what is paused is then known only to this object.
  MediaQuieter quiet(players);
  quiet.hold(1);
  quiet.settle();
  EXPECT_EQ(quiet.paused(), std::vector<std::string>{"b"});
  // The refusal is lifted so that a mistaken "play a" would get through and show in the log.
  players->refuse.clear();
  // a is now paused just as b is. Only the list of what was really paused tells them apart at the
  // release.
  players->set("a", "Paused");  // the user paused it by hand
  quiet.release(1);
  quiet.settle();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"pause b", "play b"}));
  EXPECT_EQ(players->status("a"), "Paused");
}

// A record of the players paused that VESK did not write (damaged, or edited by hand) plays
// nothing it does not name in full, and goes.
TEST(QuietMedia, ARecordInAnotherFormPlaysOnlyWhatItNamesInFullAndIsRemoved) {
  const struct {
    const char* name;
    // The fake gives a player set once the instance "a#1" and position 0, so an entry must carry
    // exactly these to fit. "a#2" names the right player but another instance, and plays nothing.
    const char* text;
    std::vector<std::string> calls;
  } cases[] = {
      {"not JSON", "{\"players\": [", {}},
      {"no list of players", "[{\"player\": \"a\", \"instance\": \"a#1\", \"position\": 0}]", {}},
      {"names of the wrong type", "{\"players\": [{\"player\": 5, \"instance\": \"a#1\", \"position\": 0}]}", {}},
      {"a name with a control character",
       "{\"players\": [{\"player\": \"a\", \"instance\": \"a#1\\n\", \"position\": 0}]}", {}},
      {"another program under the name", "{\"players\": [{\"player\": \"a\", \"instance\": \"a#2\", \"position\": 0}]}", {}},
      {"a whole entry among broken ones",
       "{\"players\": [{\"player\": \"a\"}, 7, {\"player\": \"a\", \"instance\": \"a#1\", \"position\": 0}]}",
       {"play a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventLog log;
    test::TempDir data;
    const std::filesystem::path record = data / kPausedPlayersFile;
    // Written before the MediaQuieter is built, because the record is taken up at construction.
    test::write_text(record, c.text);
    auto players = std::make_shared<test::FakeMediaPlayers>(log);
    // Paused, as an earlier run would have left it, so a fitting entry does lead to "play a" and
    // the empty call lists mean that the entry was turned down.
    players->set("a", "Paused");
    MediaQuieter quiet(players, record);
    quiet.settle();
    EXPECT_EQ(log.events(), c.calls);
    // The file goes even when it cannot be parsed. Otherwise each start would meet the same
    // damaged record again.
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

}  // namespace
}  // namespace vesk
