// Quiet media against real MPRIS players (tests/support/mpris_test_player.cpp, separate
// processes) on a private session bus (dbus-daemon), through GIO's D-Bus.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "dictation/quiet_media.h"
#include "platform/mpris_players.h"
#include "tests/support/portal_desktop.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace vesk {
namespace {

using test::ChildProcess;
using test::PortalDesktop;
using test::wait_until;

const std::string kOne = "org.mpris.MediaPlayer2.vesktest.one";
const std::string kTwo = "org.mpris.MediaPlayer2.vesktest.two";
const std::string kHung = "org.mpris.MediaPlayer2.vesktest.hung";

struct Bus {
  PortalDesktop desktop{PortalDesktop::Options{.portal = false}};
  // `mode`: "" (a player as players are), "--silent" (it never answers), "--no-position"; its
  // output goes to `output` when given.
  std::unique_ptr<ChildProcess> start_player(const std::string& name, const std::string& status, bool silent = false,
                                             const std::string& output = "", const std::string& mode = "") {
    std::vector<std::string> argv = {VESK_MPRIS_TEST_PLAYER, name, status};
    if (silent) argv.emplace_back("--silent");
    if (!mode.empty()) argv.push_back(mode);
    return std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}}, output);
  }
  // What the user does with the player's own controls (another client on the bus).
  void user_calls(const std::string& player, const char* method, GVariant* args = nullptr) {
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        desktop.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(conn) << error->message;
    GVariant* reply = g_dbus_connection_call_sync(conn, player.c_str(), "/org/mpris/MediaPlayer2",
                                                  "org.mpris.MediaPlayer2.Player", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

bool lists(MprisPlayers& players, const std::vector<std::string>& names) {
  const auto there = players.players();
  return std::all_of(names.begin(), names.end(),
                     [&](const auto& n) { return std::find(there.begin(), there.end(), n) != there.end(); });
}

TEST(QuietMediaOnTheBus, PausesThePlayingPlayerAndPlaysItAgainUnlessTheUserStoppedIt) {
  Bus bus;
  auto one = bus.start_player("vesktest.one", "Playing");
  auto two = bus.start_player("vesktest.two", "Paused");
  auto players = std::make_shared<MprisPlayers>(bus.desktop.address());
  ASSERT_TRUE(wait_until([&] { return lists(*players, {kOne, kTwo}); }, std::chrono::seconds(10)));
  EXPECT_EQ(players->status(kOne), "Playing");
  EXPECT_EQ(players->status("org.mpris.MediaPlayer2.nobody"), "");

  MediaQuieter quiet(players);
  // Two dictations overlap: the player stays paused until the second one ends.
  quiet.hold(1);
  quiet.hold(2);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Paused");
  EXPECT_EQ(players->status(kTwo), "Paused");
  EXPECT_EQ(quiet.paused(), std::vector<std::string>{kOne});
  quiet.release(1);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Paused");
  quiet.release(2);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Playing");
  EXPECT_EQ(players->status(kTwo), "Paused") << "the player the user had paused stays paused";

  // The user stops the player during a dictation: it stays stopped.
  quiet.hold(3);
  quiet.settle();
  ASSERT_EQ(players->status(kOne), "Paused");
  bus.user_calls(kOne, "Stop");
  quiet.release(3);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Stopped");

  // A player that ends during the dictation is passed over; the others play again.
  bus.user_calls(kOne, "Play");
  bus.user_calls(kTwo, "Play");
  quiet.hold(4);
  quiet.settle();
  ASSERT_EQ(players->status(kTwo), "Paused");
  two.reset();
  quiet.release(4);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Playing");
  EXPECT_EQ(players->status(kTwo), "");

  // The user closes the paused player and opens it again, paused, under the same name: that
  // pause is the user's, and it stays paused.
  two = bus.start_player("vesktest.two", "Playing");
  ASSERT_TRUE(wait_until([&] { return players->status(kTwo) == "Playing"; }, std::chrono::seconds(10)));
  quiet.hold(5);
  quiet.settle();
  ASSERT_EQ(players->status(kTwo), "Paused");
  const std::string before = players->instance(kTwo);
  EXPECT_FALSE(before.empty());
  two.reset();
  ASSERT_TRUE(wait_until([&] { return players->status(kTwo).empty(); }, std::chrono::seconds(10)));
  two = bus.start_player("vesktest.two", "Paused");
  ASSERT_TRUE(wait_until([&] { return players->status(kTwo) == "Paused"; }, std::chrono::seconds(10)));
  EXPECT_NE(players->instance(kTwo), before);
  quiet.release(5);
  quiet.settle();
  EXPECT_EQ(players->status(kTwo), "Paused");
  EXPECT_EQ(players->status(kOne), "Playing");
}

// A player that never answers holds up neither the caller nor the other players: each call
// to it ends at the player timeout, and it is not counted as paused.
TEST(QuietMediaOnTheBus, APlayerThatNeverAnswersIsPassedOver) {
  Bus bus;
  auto hung = bus.start_player("vesktest.hung", "Playing", true);
  auto one = bus.start_player("vesktest.one", "Playing");
  auto players = std::make_shared<MprisPlayers>(bus.desktop.address());
  ASSERT_TRUE(wait_until([&] { return lists(*players, {kOne, kHung}); }, std::chrono::seconds(10)));
  MediaQuieter quiet(players);
  quiet.hold(1);
  quiet.settle();
  EXPECT_EQ(quiet.paused(), std::vector<std::string>{kOne});
  EXPECT_EQ(players->status(kOne), "Paused");
  quiet.release(1);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Playing");
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Twenty players that own their names and never answer, and one that does: the one is paused
// before any call to the others has run out of time, every one of them is asked once, and
// not again at the next dictation, which pauses the one again.
TEST(QuietMediaOnTheBus, PlayersThatNeverAnswerHoldUpNoOtherAndAreLeftAloneForAWhile) {
  Bus bus;
  test::TempDir dir;
  std::vector<std::unique_ptr<ChildProcess>> hung;
  std::vector<std::string> names = {kOne};
  for (int i = 1; i <= 20; ++i) {
    const std::string name = "vesktest.hung" + std::to_string(i);
    hung.push_back(bus.start_player(name, "Playing", true, dir / (name + ".out")));
    names.push_back("org.mpris.MediaPlayer2." + name);
  }
  auto one = bus.start_player("vesktest.one", "Playing");
  auto players = std::make_shared<MprisPlayers>(bus.desktop.address());
  ASSERT_TRUE(wait_until([&] { return lists(*players, names); }, std::chrono::seconds(20)));
  test::LogCapture log(dir / "vesk.log");
  MediaQuieter quiet(players);
  quiet.hold(1);
  quiet.settle();
  EXPECT_EQ(quiet.paused(), std::vector<std::string>{kOne});
  EXPECT_EQ(players->status(kOne), "Paused");
  const std::string first = log.text();
  const size_t paused_at = first.find("Quiet media: paused " + kOne);
  ASSERT_NE(paused_at, std::string::npos) << first;
  for (size_t i = 1; i < names.size(); ++i) {
    const size_t gave_up_at = first.find("Quiet media: " + names[i] + " did not answer");
    if (gave_up_at == std::string::npos) {
      ADD_FAILURE() << names[i] << " was not reported as not answering\n" << first;
      continue;
    }
    EXPECT_LT(paused_at, gave_up_at) << names[i] << " held up the player that answers\n" << first;
  }
  quiet.release(1);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Playing");

  quiet.hold(2);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Paused");
  quiet.release(2);
  quiet.settle();
  EXPECT_EQ(players->status(kOne), "Playing");
  EXPECT_EQ(count(log.text(), "Quiet media: paused " + kOne), 2u) << log.text();
  for (int i = 1; i <= 20; ++i) {
    const std::string out = test::read_text(dir / ("vesktest.hung" + std::to_string(i) + ".out"));
    EXPECT_EQ(count(out, "asked "), 1u) << "hung" << i << ":\n" << out;
  }

  // Closed and started again, it is another program, and is asked again.
  hung[0].reset();
  ASSERT_TRUE(wait_until([&] { return players->instance(names[1]).empty(); }, std::chrono::seconds(10)));
  hung[0] = bus.start_player("vesktest.hung1", "Playing", true, dir / "again.out");
  ASSERT_TRUE(wait_until([&] { return !players->instance(names[1]).empty(); }, std::chrono::seconds(10)));
  quiet.hold(3);
  quiet.settle();
  quiet.release(3);
  quiet.settle();
  EXPECT_EQ(count(test::read_text(dir / "again.out"), "asked "), 1u);
  EXPECT_EQ(count(test::read_text(dir / "vesktest.hung2.out"), "asked "), 1u);
}

// VESK ends (killed) while media is paused for a dictation: the next start plays again the
// players it paused that are still where it left them, and only those.
TEST(QuietMediaOnTheBus, WhatVeskPausedBeforeItEndedPlaysAgainAtTheNextStartUnlessTheUserPausedItSince) {
  const std::string kThree = "org.mpris.MediaPlayer2.vesktest.three";
  const std::string kFour = "org.mpris.MediaPlayer2.vesktest.four";
  Bus bus;
  test::TempDir data;
  const std::filesystem::path record = data / kPausedPlayersFile;
  auto one = bus.start_player("vesktest.one", "Playing");
  auto two = bus.start_player("vesktest.two", "Playing");
  auto three = bus.start_player("vesktest.three", "Playing", false, "", "--no-position");
  auto four = bus.start_player("vesktest.four", "Paused");
  auto players = std::make_shared<MprisPlayers>(bus.desktop.address());
  ASSERT_TRUE(wait_until([&] { return lists(*players, {kOne, kTwo, kThree, kFour}); }, std::chrono::seconds(10)));
  {
    MediaQuieter quiet(players, record);
    quiet.hold(1);
    quiet.settle();
    std::vector<std::string> paused = quiet.paused();  // in the order they answered
    std::sort(paused.begin(), paused.end());
    ASSERT_EQ(paused, (std::vector<std::string>{kOne, kThree, kTwo}));
  }  // VESK ends here, with the dictation under way
  ASSERT_TRUE(std::filesystem::exists(record));
  for (const std::string& p : {kOne, kTwo, kThree, kFour}) ASSERT_EQ(players->status(p), "Paused") << p;
  // Meanwhile the user listens to two for a while and pauses it.
  bus.user_calls(kTwo, "Play");
  bus.user_calls(kTwo, "Seek", g_variant_new("(x)", static_cast<gint64>(30000000)));
  bus.user_calls(kTwo, "Pause");

  {
    MediaQuieter again(players, record);
    again.settle();
  }
  EXPECT_EQ(players->status(kOne), "Playing");
  EXPECT_EQ(players->status(kTwo), "Paused") << "the user paused it since";
  EXPECT_EQ(players->status(kThree), "Paused") << "it does not tell whether the user paused it since";
  EXPECT_EQ(players->status(kFour), "Paused") << "VESK never paused it";
  EXPECT_FALSE(std::filesystem::exists(record));

  // Played again in the same run, nothing is left noted.
  {
    MediaQuieter quiet(players, record);
    quiet.hold(2);
    quiet.settle();
    EXPECT_TRUE(std::filesystem::exists(record));
    quiet.release(2);
    quiet.settle();
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  EXPECT_EQ(players->status(kOne), "Playing");
}

// Without a bus the players cannot be listed, and the quieter carries on.
TEST(QuietMediaOnTheBus, NoBusIsAFailureInWords) {
  auto players = std::make_shared<MprisPlayers>("unix:path=/nonexistent/vesk-test-bus");
  try {
    players->players();
    FAIL() << "listed players without a bus";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("session bus cannot be reached"), std::string::npos) << e.what();
  }
  MediaQuieter quiet(players);
  quiet.hold(1);
  quiet.release(1);
  quiet.settle();
  EXPECT_TRUE(quiet.paused().empty());
}

}  // namespace
}  // namespace vesk
