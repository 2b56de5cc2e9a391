// Model folders that the user put into the models folder by hand, as the Models tab lists and
// deletes them, and the watch that notices them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "dictation/model_advice.h"
#include "models/folder_watch.h"
#include "tests/models/store_fixture.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

fs::path trained() { return test_data("whisper-tiny.en-ct2"); }

// The trained tiny.en as a folder `name`, its files linked.
void link_trained(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(trained())) fs::create_symlink(e.path(), dir / e.path().filename());
}

const Json* row_of(const Json& list, const std::string& name) {
  for (const auto& r : list) {
    if (r["name"] == name) return &r;
  }
  return nullptr;
}

using HandPlacedStore = StoreTest;

bool eventually_true(const std::function<bool()>& fn, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fn();
}

TEST_F(HandPlacedStore, FoldersOfTheUsersOwnAreListedWithWhatIsWrong) {
  link_trained(models() / "own");
  fs::create_directories(models() / "novocab");
  fs::create_symlink(trained() / "model.bin", models() / "novocab" / "model.bin");
  fs::copy_file(trained() / "config.json", models() / "novocab" / "config.json");
  fs::create_directories(models() / "empty");
  fs::create_directories(models() / ".hidden");
  link_trained(models() / ".hidden");
  write_text(models() / "notes.txt", "mine");
  write_text(models() / VAD_FILE, "vad");
  // The wait is estimated from a speed measured with a catalogue model.
  api->_config.set("recognition_speed", Json{{"model", "tiny"}, {"seconds_per_second", 0.1}});

  const Json list = api->get_all_models();
  std::vector<std::string> own_rows;
  for (const auto& r : list) {
    if (r.value("hand_placed", false)) own_rows.push_back(r["name"]);
  }
  EXPECT_EQ(own_rows, (std::vector<std::string>{"empty", "novocab", "own"}));

  const Json* own = row_of(list, "own");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["installed"], true);
  EXPECT_FALSE(own->contains("problem"));
  std::int64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(trained())) bytes += static_cast<std::int64_t>(fs::file_size(e.path()));
  EXPECT_EQ((*own)["size"], format_size(static_cast<int>((bytes + 999999) / 1000000)));
  // tiny.en has tiny's network: the same work, so the same wait as tiny's.
  ASSERT_TRUE((*own)["wait"].is_object()) << own->dump();
  EXPECT_EQ((*own)["wait"]["measured"], false);
  EXPECT_NEAR((*own)["wait"]["seconds"].get<double>(), 1.0, 0.15);

  struct Refused {
    const char* name;
    const char* problem;
  };
  for (const Refused& c : {Refused{"novocab", "the model folder has no vocabulary (vocabulary.json or vocabulary.txt)"},
                           Refused{"empty", "no model.bin"}}) {
    const Json* r = row_of(list, c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ((*r)["installed"], false) << c.name;
    EXPECT_NE((*r).value("problem", "").find(c.problem), std::string::npos) << r->dump();
  }
  // Only the usable one is offered for dictation.
  EXPECT_EQ(api->get_config()["installed_models"], Json::array({"own"}));
}

TEST_F(HandPlacedStore, DeletingAFolderOfTheUsersOwnRemovesItAloneAndRefusesOtherPaths) {
  link_trained(models() / "own");
  fs::create_directories(models() / "novocab");
  write_text(models() / "novocab" / "model.bin", "x");
  write_text(models() / "notes.txt", "mine");
  fs::create_directories(models() / ".hidden");
  TempDir outside;
  write_text(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside.path(), models() / "linked");

  for (const char* name : {"..", ".", "../models", ".hidden", "notes.txt", "own/../novocab", "", "nothing"}) {
    EXPECT_EQ(api->delete_model(name), (Json{{"error", "Unknown model"}})) << name;
  }
  EXPECT_TRUE(fs::exists(models() / "notes.txt"));
  EXPECT_TRUE(fs::exists(models() / ".hidden"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // Usable or not, each goes; the files its links pointed at stay, and a link to a folder
  // elsewhere goes without what it points at.
  for (const char* name : {"own", "novocab", "linked"}) {
    EXPECT_EQ(api->delete_model(name), (Json{{"ok", true}})) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(models() / name))) << name;
  }
  EXPECT_TRUE(fs::exists(trained() / "model.bin"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_EQ(row_of(api->get_all_models(), "own"), nullptr);
}

// The voice-activity model downloaded on its own: checked against the listing as any download,
// put in place whole, replacing a damaged file only with a good one.
TEST_F(HandPlacedStore, TheVoiceActivityModelsOwnDownloadIsCheckedAndReplacesADamagedFile) {
  const std::string silero = read_text(test_data("silero-v6.2.0-ggml.bin"));
  struct Case {
    const char* label;
    HubFile file;
    bool lands;
    const char* words;  // the failure's words, when it fails
  };
  HubFile wrong{silero};
  wrong.wrong_digest = true;
  const Case cases[] = {
      {"good", HubFile{silero}, true, ""},
      {"wrong digest", wrong, false, "A downloaded file was damaged on the way and was dropped."},
  };
  fs::create_directories(models());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(models() / VAD_FILE, "damaged");
    EXPECT_EQ(api->get_voice_activity()["state"], "damaged");
    hub.add(VAD_REPO, VAD_FILE, c.file);
    ASSERT_EQ(api->download_voice_activity(), (Json{{"ok", true}}));
    const Json result = wait_done(VOICE_ACTIVITY);
    if (c.lands) {
      EXPECT_TRUE(result["error"].is_null()) << result.dump();
      EXPECT_EQ(read_text(models() / VAD_FILE), silero);
      EXPECT_EQ(api->get_voice_activity(), (Json{{"state", "ok"}}));
    } else {
      EXPECT_EQ(result.value("message", ""), std::string(c.words) + " Retry to try again.") << result.dump();
      EXPECT_EQ(read_text(models() / VAD_FILE), "damaged");
    }
    // Its staging folder is gone after a success, and never listed as a model.
    if (c.lands) EXPECT_FALSE(fs::exists(models() / ".voice-activity.download"));
    EXPECT_EQ(api->get_all_models().size(), speech_models().size());
  }
}

// A file still being written is not reported until it has stopped changing; what is reported
// then is the whole file.
TEST(ModelFolderWatchTest, ACopyUnderWayIsReportedOnlyOnceItHasStopped) {
  TempDir dir;
  std::mutex mu;
  std::vector<std::int64_t> seen;  // model.bin's size at each report (-1: absent)
  std::vector<bool> at_start;
  ModelFolderWatch watch(dir.path(), [&](bool first) {
    std::error_code ec;
    const auto size = fs::file_size(dir / "own" / "model.bin", ec);
    std::lock_guard lock(mu);
    seen.push_back(ec ? -1 : static_cast<std::int64_t>(size));
    at_start.push_back(first);
  }, 1000ms);
  const auto reports = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  // Once at the start.
  ASSERT_TRUE(eventually_true([&] { return reports().size() == 1; }, 20s));

  fs::create_directories(dir / "own");
  const std::string piece(100000, 'm');
  {
    std::ofstream out(dir / "own" / "model.bin", std::ios::binary);
    for (int i = 0; i < 30; ++i) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      out.flush();
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(eventually_true([&] { return reports().size() >= 2; }, 20s));
  const auto got = reports();
  EXPECT_EQ(got, (std::vector<std::int64_t>{-1, 30 * 100000})) << "a report came while the file was written";

  // A folder removed is reported too.
  fs::remove_all(dir / "own");
  EXPECT_TRUE(eventually_true([&] { return reports().size() == 3; }, 20s));
  EXPECT_EQ(reports().back(), -1);

  // A link to a model folder elsewhere, and a file put into that folder.
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dir / "linked");
  EXPECT_TRUE(eventually_true([&] { return reports().size() == 4; }, 20s));
  write_text(elsewhere / "vocabulary.json", "[]");
  EXPECT_TRUE(eventually_true([&] { return reports().size() == 5; }, 20s));
  std::lock_guard lock(mu);
  EXPECT_EQ(at_start, (std::vector<bool>{true, false, false, false, false}));
}

}  // namespace
}  // namespace vesk::test
