// Download jobs and the two installers against a local fake hub.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <set>

#include "core/jsstr.h"
#include "dictation/recognizer.h"
#include "postprocess/llm.h"
#include "postprocess/llm_catalogue.h"
#include "models/part_file.h"
#include "tests/models/store_fixture.h"

namespace vesk::test {
namespace {

// Paths come back relative to d with forward slashes, folders included, so a test can compare a
// whole tree with one set. A folder that does not exist sets ec and yields the end iterator at
// once, which gives an empty set instead of an exception.
std::set<std::string> entries(const fs::path& d) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(d, ec); it != fs::recursive_directory_iterator();
       ++it) {
    out.insert(fs::relative(it->path(), d).generic_string());
  }
  return out;
}

TEST(FormatSize, RoundsToOneDecimalAboveAThousand) {
  // The divisor is 1000, not 1024: 1060 MB is 1.06, shown as 1.1, where 1024 would give 1.0. The
  // pair 999 and 1000 pins the change of unit, and 1049 (1.049, shown as 1.0) pins rounding to the
  // nearest tenth.
  const std::pair<int, const char*> cases[] = {
      {75, "75 MB"},     {145, "145 MB"},  {485, "485 MB"}, {999, "999 MB"}, {1000, "1.0 GB"},
      {1500, "1.5 GB"},  {1060, "1.1 GB"}, {4920, "4.9 GB"}, {1049, "1.0 GB"}, {12345, "12.3 GB"}};
  for (const auto& [mb, text] : cases) EXPECT_EQ(format_size(mb), text) << mb;
}

// After a dictation the list tells each model's wait for ten seconds of speech on this
// computer (measured for the model dictated with, estimated for the others) and recommends
// the most accurate one within 3 s.
TEST_F(StoreTest, TheListTellsEachModelsWaitFromTheMeasuredSpeed) {
  // Stands in for a finished dictation: 0.1 s of work per second of speech makes 10 x 0.1 = 1.0 s,
  // the wait expected for tiny below. The other rows must be scaled from this one measurement.
  api->_config.set("recognition_speed", Json{{"model", "tiny"}, {"seconds_per_second", 0.1}});
  const Json speech = api->get_all_models();
  std::map<std::string, Json> rows;
  // Keyed by name so that the checks below do not depend on the order of the catalogue.
  for (const Json& row : speech) rows[row["name"].get<std::string>()] = row;
  EXPECT_EQ(rows["tiny"]["wait"], (Json{{"seconds", 1.0}, {"measured", true}}));
  EXPECT_EQ(rows["base"]["wait"]["measured"], false);
  // An estimate above 3 s puts small out of the running, which leaves base as the recommended row.
  // The loop after it compares the flag in all rows, so a second recommended model would fail as
  // well.
  EXPECT_GT(rows["small"]["wait"]["seconds"].get<double>(), 3.0);
  for (const auto& [name, row] : rows) EXPECT_EQ(row["recommended"], name == "base") << name;
}

TEST_F(StoreTest, FreshSystemListsBothCatalogues) {
  const Json speech = api->get_all_models();
  // Has to stop the test on another count, because the loop below reads both speech and sizes at
  // the indexes 0 to 4.
  ASSERT_EQ(speech.size(), 5u);
  // The whole download in MB of 10^6 bytes, as its progress counts: tiny's files are 78.3 MB.
  const char* sizes[] = {"78 MB", "148 MB", "487 MB", "1.5 GB", "1.5 GB"};
  // Counted over the whole list, since exactly one row may carry the flag; the comparison in the
  // loop adds 1 for a row that has it and 0 for the others.
  int recommended = 0;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(speech[i]["size"], sizes[i]);
    EXPECT_EQ(speech[i]["installed"], false);
    recommended += speech[i]["recommended"] == true;
    // The distilled large model was trained on English alone.
    EXPECT_EQ(speech[i]["languages"], speech[i]["name"] == "large" ? "English only" : "99 languages");
    // Nothing measured yet: no wait is told.
    EXPECT_TRUE(speech[i]["wait"].is_null()) << speech[i].dump();
  }
  EXPECT_EQ(recommended, 1);
  const Json llm = api->get_all_llm_models();
  ASSERT_EQ(llm.size(), 2u);
  EXPECT_EQ(llm[0], (Json{{"name", "qwen2.5-1.5b"}, {"size", "1.1 GB"}, {"installed", false},
                          {"recommended", false}}));
  EXPECT_EQ(llm[1], (Json{{"name", "llama-3.1-8b"}, {"size", "4.9 GB"}, {"installed", false},
                          {"recommended", true}}));
  // With no job started, both tables are empty objects and not null, so a reader can go through
  // them without a special case.
  EXPECT_EQ(api->get_download_status(), (Json{{"active", Json::object()}, {"done", Json::object()}}));
}

TEST_F(StoreTest, SpeechInstallFetchesEveryFileAndTheVadModelOnce) {
  // The pause stretches the transfer. Without it the job could end before a poll catches it
  // midway, and saw_partial and saw_speed below would stay false.
  add_tiny(/*pause_ms=*/250);
  add_vad();
  hub.add(kBaseRepo, "model.bin", HubFile{"base-weights"});
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  EXPECT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));

  const fs::path d = models() / "tiny";
  EXPECT_EQ(read_text(d / "model.bin"), pattern_bytes(300000));
  EXPECT_EQ(read_text(d / "config.json"), "{\"model\": \"tiny\"}");
  EXPECT_EQ(read_text(d / "sub dir" / "tokenizer.json"), "{}");
  EXPECT_TRUE(fs::exists(d / ".complete"));
  EXPECT_EQ(read_text(models() / VAD_FILE), "VAD-MODEL-BYTES");
  // Comparing the complete tree also proves that no work folder or part file is left behind after
  // the install.
  EXPECT_EQ(entries(models()), (std::set<std::string>{
                                   "tiny", "tiny/.complete", "tiny/config.json", "tiny/model.bin",
                                   "tiny/vocabulary.txt", "tiny/sub dir",
                                   "tiny/sub dir/tokenizer.json", VAD_FILE}));

  // What the page saw: fetching, then downloading with the full total, rising, then 1.0.
  const auto recs = records("tiny");
  ASSERT_FALSE(recs.empty());
  // The job's total covers the VAD model too: 17 bytes of config.json, 300000 of model.bin, 6 of
  // vocabulary.txt, 2 of tokenizer.json and 15 of the VAD file make 300040.
  const std::int64_t total = 17 + 300000 + 6 + 2 + 15;
  double last_progress = 0;
  std::int64_t last_downloaded = 0;
  bool saw_partial = false, saw_speed = false;
  for (const auto& r : recs) {
    // While the job is still fetching the file list it knows no sizes, so the total is 0 and the
    // checks on a rising count do not apply yet.
    if (r["phase"] == "fetching") {
      EXPECT_EQ(r["total"], 0);
      continue;
    }
    EXPECT_EQ(r["total"], total);
    // Equal values are allowed here and in the next check, because two polls can fall between the
    // same two chunks; only a step backwards is wrong.
    EXPECT_GE(r["progress"].get<double>(), last_progress);
    EXPECT_GE(r["downloaded"].get<std::int64_t>(), last_downloaded);
    last_progress = r["progress"].get<double>();
    last_downloaded = r["downloaded"].get<std::int64_t>();
    if (last_progress > 0 && last_progress <= 0.99) saw_partial = true;
    if (r["speed"].get<double>() > 0) saw_speed = true;
  }
  EXPECT_TRUE(saw_partial);
  EXPECT_TRUE(saw_speed);
  EXPECT_EQ(recs.back()["progress"], 1.0);
  EXPECT_EQ(api->get_all_models()[0]["installed"], true);

  // A second speech model finds the VAD model in place.
  ASSERT_EQ(api->download_model_start("base"), (Json{{"ok", true}}));
  EXPECT_EQ(wait_done("base"), (Json{{"error", nullptr}}));
  // The hub counts requests over the whole test, so a count that is still 1 after the second
  // install means that base did not ask for the VAD file again.
  EXPECT_EQ(hub.gets(VAD_REPO, VAD_FILE), 1);
  EXPECT_EQ(read_text(models() / "base" / "model.bin"), "base-weights");
}

TEST_F(StoreTest, LanguageInstallWritesTheFileThenTheMarker) {
  add_qwen();
  ASSERT_EQ(api->download_llm_start("qwen2.5-1.5b"), (Json{{"ok", true}}));
  EXPECT_EQ(wait_done("qwen2.5-1.5b"), (Json{{"error", nullptr}}));
  EXPECT_EQ(read_text(llms() / "qwen2.5-1.5b.gguf"), pattern_bytes(400000));
  EXPECT_TRUE(fs::exists(llms() / "qwen2.5-1.5b.complete"));
  // Exactly the model file and its marker: the hidden folder that held the partial download must
  // be gone by now.
  EXPECT_EQ(entries(llms()).size(), 2u);
  EXPECT_EQ(api->get_all_llm_models()[0]["installed"], true);
  EXPECT_EQ(records("qwen2.5-1.5b").back()["total"], 400000);
}

// A server that sends no Content-Length: the pinned file list still gives the total, so the
// bar moves, and each file's size is checked at its end.
TEST_F(StoreTest, MissingContentLengthStillShowsProgressFromTheFileList) {
  HubFile f;
  f.size = 400000;
  // With no length from the server, the expected totals below can come from nowhere but the file
  // list. The pause in the next line keeps the transfer slow enough to be seen midway.
  f.no_length = true;
  f.pause_ms_per_chunk = 40;
  add_qwen(f);
  hub.add(kTinyRepo, "model.bin", f);
  hub.add(VAD_REPO, VAD_FILE, f);
  ASSERT_EQ(api->download_llm_start("qwen2.5-1.5b"), (Json{{"ok", true}}));
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  EXPECT_EQ(wait_done("qwen2.5-1.5b"), (Json{{"error", nullptr}}));
  EXPECT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
  // The language model is a single file of 400000 bytes. The speech model's total is 800000,
  // because its model.bin and the VAD file use the same 400000-byte HubFile.
  for (const auto& [name, total] : {std::pair{std::string("qwen2.5-1.5b"), 400000}, std::pair{std::string("tiny"), 800000}}) {
    SCOPED_TRACE(name);
    const auto recs = records(name);
    bool saw_partial = false;
    for (const auto& r : recs) {
      if (r["phase"] == "fetching") continue;
      EXPECT_EQ(r["total"], total);
      const double p = r["progress"].get<double>();
      if (p > 0 && p < 1) saw_partial = true;
    }
    EXPECT_TRUE(saw_partial);
    EXPECT_EQ(recs.back()["progress"], 1.0);
  }
  EXPECT_EQ(read_text(llms() / "qwen2.5-1.5b.gguf"), pattern_bytes(400000));
  EXPECT_EQ(read_text(models() / "tiny" / "model.bin"), pattern_bytes(400000));
}

// The repository gets a new commit while a download runs: the job finishes the version that it
// began with, whole; a later attempt after a failure starts afresh at the new commit.
TEST_F(StoreTest, ACommitDuringTheDownloadNeverMixesVersions) {
  hub.add(kTinyRepo, "config.json", HubFile{"old config"});
  HubFile bin;
  bin.size = 600000;
  bin.pause_ms_per_chunk = 60;
  hub.add(kTinyRepo, "model.bin", bin);
  add_vad();
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  while (true) {
    const Json p = api->get_download_status();
    // config.json and the VAD file are only a few bytes long, so more than 100000 bytes means that
    // model.bin itself is under way, with most of its 600000 bytes still to come when the commit
    // changes.
    if (p["active"].contains("tiny") && p["active"]["tiny"]["downloaded"].get<std::int64_t>() > 100000) break;
    // A job that has already finished leaves the active table, and the loop would then never reach
    // its break; this check ends the test instead.
    ASSERT_FALSE(p["done"].contains("tiny")) << p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The new commit is opened before its files are added, so the replacements belong to it and the
  // running job can still be served the files of the commit it began with.
  hub.new_revision(kTinyRepo);
  hub.add(kTinyRepo, "config.json", HubFile{"new config"});
  hub.add(kTinyRepo, "model.bin", HubFile{"new weights"});
  ASSERT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
  EXPECT_EQ(read_text(models() / "tiny" / "config.json"), "old config");
  // Compared inside EXPECT_TRUE, as in other checks of large files here, so that a mismatch does
  // not print hundreds of thousands of bytes.
  EXPECT_TRUE(read_text(models() / "tiny" / "model.bin") == pattern_bytes(600000));

  // Interrupted at one commit, resumed after a newer one: nothing of the older one stays.
  ASSERT_EQ(api->delete_model("tiny"), (Json{{"ok", true}}));
  HubFile cut;
  cut.size = 600000;
  // More resets than the job is willing to resume from, so it ends with an error and leaves part
  // of model.bin behind for the next attempt to judge.
  cut.resets = 100;
  hub.new_revision(kTinyRepo);
  hub.add(kTinyRepo, "model.bin", cut);
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_done("tiny")["error"].is_string());
  EXPECT_GT(kept("tiny"), 0);
  hub.new_revision(kTinyRepo);
  hub.add(kTinyRepo, "model.bin", HubFile{"newest weights"});
  hub.add(kTinyRepo, "config.json", HubFile{"newest config"});
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  ASSERT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
  EXPECT_EQ(read_text(models() / "tiny" / "model.bin"), "newest weights");
  EXPECT_EQ(read_text(models() / "tiny" / "config.json"), "newest config");
  // An offset of 0 in the last request shows that the bytes kept from the older commit were not
  // continued; joining them to the newer file would have mixed two versions.
  EXPECT_EQ(hub.starts(kTinyRepo, "model.bin").back(), 0);
}

// One fault of the network, the server or the listing. After it: the job's error names the
// fault, no marker exists, nothing lies outside the model folders, and what was fetched is
// kept where a resume can use it. Then the fault is mended and the next attempt completes
// with the right bytes, resuming where the case says so.
struct FaultCase {
  // Becomes part of the test's name through the generator at the end of the table, so it may hold
  // only letters, digits and underscores and must be unique.
  const char* label;
  ModelKind kind;
  // Runs before the first attempt and receives the fixture, so it can change the hub's files, its
  // listing or the job's settings.
  std::function<void(StoreTest&)> setup;
  const char* error_part;  // empty: the job itself recovers and succeeds
  // Measured with kept(), and strict both ways: true needs more than 0 bytes, false needs exactly
  // 0.
  bool keeps_partial;      // bytes stay for a resume after the failure
  // Called only after an expected failure. A case with an empty error_part never reaches it and
  // passes no_fault.
  std::function<void(StoreTest&)> mend;
  // False makes no statement about the next attempt: its start offset is then simply not checked.
  // True requires its first request for the file to begin above byte 0.
  bool resumes;            // the next attempt asks for the rest of model.bin / the gguf file
};

// Joins the store fixture with a FaultCase parameter, so GoogleTest builds a fresh fixture for
// each row of the table and no fault carries over to the next row.
class StoreFaults : public StoreTest, public ::testing::WithParamInterface<FaultCase> {};

const std::int64_t kBig = 600000;

// The size is set before f runs, so f can overwrite it as well as switch on a fault. Called
// without an argument it gives the healthy file that most mends put in place.
HubFile big(std::function<void(HubFile&)> f = [](HubFile&) {}) {
  HubFile file;
  file.size = kBig;
  f(file);
  return file;
}

// tiny: config.json, then model.bin (kBig bytes with a listed digest), then vocabulary.txt.
void tiny_with(StoreTest& t, HubFile bin) {
  // A speech download fetches the VAD model too, so without this a speech case would fail for a
  // reason other than the fault it is about.
  t.add_vad();
  t.hub.add(kTinyRepo, "config.json", HubFile{"{\"model\": \"tiny\"}"});
  t.hub.add(kTinyRepo, "model.bin", std::move(bin));
  t.hub.add(kTinyRepo, "vocabulary.txt", HubFile{"a\nb\n"});
}

// Traced for resets_on_every_try: the first attempt ends with "model.bin: Incomplete transfer",
// models()/tiny does not exist and kept("tiny") is above 0. The mend then replaces model.bin with
// a healthy file, and the second attempt must ask for it from an offset above 0 and end with all
// 600000 bytes.
TEST_P(StoreFaults, LeaveAResumableStateAndALaterAttemptCompletes) {
  const FaultCase& c = GetParam();
  c.setup(*this);
  const bool speech = c.kind == ModelKind::Speech;
  const std::string name = speech ? "tiny" : "qwen2.5-1.5b";
  const std::string repo = speech ? kTinyRepo : kQwenRepo;
  const std::string file = speech ? "model.bin" : kQwenFile;
  ASSERT_EQ(start(name), (Json{{"ok", true}}));
  // Generous: a listing of 100 000 files takes a while under the sanitizers.
  const Json result = wait_done(name, 120);
  // An empty error_part selects the other branch, where the first attempt must already have
  // succeeded by itself and neither the mend nor a second start takes place.
  if (*c.error_part != '\0') {
    ASSERT_TRUE(result["error"].is_string()) << result;
    EXPECT_NE(result["error"].get<std::string>().find(c.error_part), std::string::npos) << result;
    // That key is reserved for a job the user stopped; a fault must not be reported as a
    // cancellation.
    EXPECT_FALSE(result.contains("cancelled"));
    // No marker, no model file, nothing beside the model folders.
    EXPECT_FALSE(fs::exists(models() / "tiny"));
    EXPECT_FALSE(fs::exists(llms() / "qwen2.5-1.5b.gguf"));
    EXPECT_FALSE(fs::exists(llms() / "qwen2.5-1.5b.complete"));
    // The case path_leaving_the_folder lists a file "../../x"; this looks for one that was written
    // in the test's own folder.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    // rfind with position 0 can match at the start only, so it acts as a test for a prefix. What
    // remains after a failure must therefore lie in the model's hidden download folder, and even
    // the VAD file may not be in place yet.
    for (const auto& e : entries(models())) EXPECT_EQ(e.rfind(".tiny.download", 0), 0u) << e;
    for (const auto& e : entries(llms())) EXPECT_EQ(e.rfind(".qwen2.5-1.5b.download", 0), 0u) << e;
    if (c.keeps_partial) {
      EXPECT_GT(kept(name), 0);
    } else {
      EXPECT_EQ(kept(name), 0);
    }
    EXPECT_EQ(api->get_download_status()["active"], Json::object());
    c.mend(*this);
    // The number of requests so far is also the index of the next attempt's first one: after 4
    // requests, starts[4] is where the new attempt began to read.
    const auto before = hub.starts(repo, file).size();
    ASSERT_EQ(start(name), (Json{{"ok", true}}));
    ASSERT_EQ(wait_done(name), (Json{{"error", nullptr}}));
    if (c.resumes) {
      const auto starts = hub.starts(repo, file);
      // Guards the index in the next line, which would be out of range if the next attempt had not
      // asked for the file at all.
      ASSERT_GT(starts.size(), before);
      EXPECT_GT(starts[before], 0) << "the next attempt fetched the file from its start";
    }
  } else {
    ASSERT_EQ(result, (Json{{"error", nullptr}}));
  }
  const std::string bytes = read_text(speech ? models() / "tiny" / "model.bin" : llms() / "qwen2.5-1.5b.gguf");
  EXPECT_EQ(bytes.size(), static_cast<size_t>(kBig));
  EXPECT_TRUE(bytes == pattern_bytes(kBig)) << "wrong bytes";
  // A finished install must also drop its download folder, or the same bytes would take up the
  // disk twice.
  EXPECT_EQ(kept(name), 0);
  EXPECT_EQ(speech ? api->is_model_installed("tiny") : api->get_all_llm_models()[0]["installed"].get<bool>(), true);
}

// Fills the mend field of the cases that recover within the first attempt, where it is not called.
void no_fault(StoreTest&) {}

// A smaller relative of big(), for tests that need several jobs at once rather than a fault. The
// size of base is replaced by 300000 whatever was passed in; f runs afterwards and has the last
// word.
HubFile with(std::function<void(HubFile&)> f, HubFile base = HubFile{"0123456789abcdef"}) {
  base.size = 300000;
  f(base);
  return base;
}

// Matches the files that tiny_with adds. Mends hand it to set_listing so that extra entries such
// as a.bin or "../../x" are no longer listed, though the hub still holds them.
const std::vector<std::string> kTinyFiles = {"config.json", "model.bin", "vocabulary.txt"};

// The values of a row follow the order of FaultCase's fields. A speech case can keep bytes and
// still have resumes false, since a finished config.json counts as kept while model.bin starts
// over. That is also why digest_mismatch keeps something and language_digest_mismatch, whose
// single damaged file is dropped, keeps nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFaults,
    ::testing::Values(
        FaultCase{"reset_at_30_percent_is_resumed_by_the_job", ModelKind::Speech,
                  [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.resets = 1; })); }, "", false, no_fault, false},
        FaultCase{"resets_on_every_try", ModelKind::Speech,
                  [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.resets = 1000; })); },
                  "model.bin: Incomplete transfer", true,
                  [](StoreTest& t) { t.hub.add(kTinyRepo, "model.bin", big()); }, true},
        FaultCase{"language_resets_on_every_try", ModelKind::Language,
                  [](StoreTest& t) { t.add_qwen(big([](HubFile& f) { f.resets = 1000; })); },
                  "Incomplete transfer", true, [](StoreTest& t) { t.add_qwen(big()); }, true},
        FaultCase{"http_500_twice_is_retried", ModelKind::Speech,
                  [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.failures = 2; })); }, "", false, no_fault, false},
        FaultCase{"http_500_on_one_file", ModelKind::Speech,
                  [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.get_fails = true; })); },
                  "model.bin: 500 Server Error", true,  // config.json is kept
                  [](StoreTest& t) { t.hub.add(kTinyRepo, "model.bin", big()); }, false},
        FaultCase{"digest_mismatch", ModelKind::Speech,
                  [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.wrong_digest = true; })); },
                  "model.bin: the downloaded file is damaged (SHA-256", true,
                  [](StoreTest& t) { t.hub.add(kTinyRepo, "model.bin", big()); }, false},
        FaultCase{"language_digest_mismatch", ModelKind::Language,
                  [](StoreTest& t) { t.add_qwen(big([](HubFile& f) { f.wrong_digest = true; })); },
                  "the downloaded file is damaged", false, [](StoreTest& t) { t.add_qwen(big()); }, false},
        FaultCase{"size_mismatch", ModelKind::Speech,
                  [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.listed_size = kBig + 1000; })); },
                  "model.bin: the server's size (600000 bytes) differs from the file list's (601000)", true,
                  [](StoreTest& t) { t.hub.add(kTinyRepo, "model.bin", big()); }, false},
        FaultCase{"size_mismatch_without_length", ModelKind::Language,
                  [](StoreTest& t) {
                    // The list says 600000 + 1000 = 601000 bytes. In size_mismatch the server's
                    // own length gives the difference away; without a length it can be noticed
                    // only by counting what arrived, hence the different error text.
                    t.add_qwen(big([](HubFile& f) {
                      f.listed_size = kBig + 1000;
                      f.no_length = true;
                      f.lfs = false;
                    }));
                  },
                  "the server sent 600000 bytes, the file list gives 601000", true,
                  [](StoreTest& t) { t.add_qwen(big()); }, false},
        FaultCase{"server_ignores_ranges", ModelKind::Speech,
                  [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.resets = 1000; })); },
                  "Incomplete transfer", true,
                  [](StoreTest& t) { t.hub.add(kTinyRepo, "model.bin", big([](HubFile& f) { f.ignore_range = true; })); },
                  false},
        FaultCase{"stall", ModelKind::Speech,
                  [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.stalls = 1000; })); },
                  "model.bin: Download stalled", true,
                  [](StoreTest& t) { t.hub.add(kTinyRepo, "model.bin", big()); }, true},
        FaultCase{"redirect_to_plain_http_from_https", ModelKind::Speech,
                  [](StoreTest& t) {
                    tiny_with(t, big());
                    // All files on the hub are good in this case. The flag alone makes the job
                    // refuse the redirect, so the mend has nothing to do but clear it.
                    t.api->_models._downloads->https_redirects_only = true;
                  },
                  "Refusing to follow a redirect from a secure address to an insecure one", false,
                  [](StoreTest& t) { t.api->_models._downloads->https_redirects_only = false; }, false},
        FaultCase{"listing_of_100000_files", ModelKind::Speech,
                  [](StoreTest& t) {
                    tiny_with(t, big());
                    std::vector<std::string> many;
                    for (int i = 0; i < 100000; ++i) many.push_back("f" + std::to_string(i));
                    // Replaces the list of names only; the good files added by tiny_with stay on
                    // the hub, ready for the mend to list them again.
                    t.hub.set_listing(kTinyRepo, many);
                  },
                  "lists more than 1000 files", false,
                  [](StoreTest& t) { t.hub.set_listing(kTinyRepo, kTinyFiles); }, false},
        FaultCase{"listing_in_pages_beyond_the_bound", ModelKind::Speech,
                  [](StoreTest& t) {
                    tiny_with(t, big());
                    std::vector<std::string> many;
                    // 1500 names at 100 a page make 15 pages, none of which is near the bound of
                    // 1000 by itself. The refusal therefore depends on a count that runs across
                    // the pages.
                    for (int i = 0; i < 1500; ++i) many.push_back("f" + std::to_string(i));
                    t.hub.set_listing(kTinyRepo, many);
                    t.hub.set_page_size(100);
                  },
                  "lists more than 1000 files", false,
                  [](StoreTest& t) { t.hub.set_listing(kTinyRepo, kTinyFiles); }, false},
        FaultCase{"total_far_above_the_catalogue", ModelKind::Language,
                  [](StoreTest& t) { t.add_qwen(big([](HubFile& f) { f.listed_size = 5000000000LL; })); },
                  "far more than the expected 1060 MB", false, [](StoreTest& t) { t.add_qwen(big()); }, false},
        FaultCase{"size_beyond_any_sum", ModelKind::Speech,
                  [](StoreTest& t) {
                    tiny_with(t, big());
                    // Two sizes of 2^62 add up to 2^63, one more than a signed 64-bit integer can
                    // hold. Each size has to be judged before it is added to the total, and so the
                    // error names a.bin, the first of them.
                    t.hub.add(kTinyRepo, "a.bin", big([](HubFile& f) { f.listed_size = 1LL << 62; }));
                    t.hub.add(kTinyRepo, "b.bin", big([](HubFile& f) { f.listed_size = 1LL << 62; }));
                  },
                  "no plausible size for a.bin", false,
                  [](StoreTest& t) { t.hub.set_listing(kTinyRepo, kTinyFiles); }, false},
        FaultCase{"path_leaving_the_folder", ModelKind::Speech,
                  [](StoreTest& t) {
                    tiny_with(t, big());
                    t.hub.add(kTinyRepo, "../../x", HubFile{"outside"});
                  },
                  "outside the model folder", false,
                  [](StoreTest& t) { t.hub.set_listing(kTinyRepo, kTinyFiles); }, false},
        FaultCase{"absolute_path", ModelKind::Speech,
                  [](StoreTest& t) {
                    tiny_with(t, big());
                    // Only the listing is changed: the name has to be refused from the list alone,
                    // before anything is requested or written.
                    t.hub.set_listing(kTinyRepo, {"config.json", "model.bin", "/tmp/x"});
                  },
                  "outside the model folder", false,
                  [](StoreTest& t) { t.hub.set_listing(kTinyRepo, kTinyFiles); }, false},
        FaultCase{"unknown_repository", ModelKind::Speech, [](StoreTest& t) { t.add_vad(); }, "404", false,
                  [](StoreTest& t) { tiny_with(t, big()); }, false},
        FaultCase{"vad_model_fails", ModelKind::Speech,
                  [](StoreTest& t) {
                    tiny_with(t, big());
                    HubFile broken{"x"};
                    broken.get_fails = true;
                    // The model's own files are all healthy here, yet the shared checks demand
                    // that models()/tiny does not exist: a speech model is not put in place while
                    // the VAD model is still lacking.
                    t.hub.add(VAD_REPO, VAD_FILE, broken);
                  },
                  "500", true, [](StoreTest& t) { t.add_vad(); }, false},
        FaultCase{"language_missing_file", ModelKind::Language,
                  [](StoreTest& t) { t.hub.add(kQwenRepo, "other.gguf", HubFile{"x"}); }, "has no file", false,
                  [](StoreTest& t) { t.add_qwen(big()); }, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Runs a job in a child process (fork) and returns the child's wait status and what it
// reported: the finished result and the number of active entries left, or nothing when it was
// killed once `kill_when` held.
std::pair<int, std::string> job_in_child(ModelKind kind, const std::string& name, std::function<void()> before,
                                         std::function<bool()> kill_when = nullptr) {
  // The child has its own copy of the memory, so its download tables cannot be read from here; the
  // pipe carries the result back as text.
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Runs in the child alone, so a limit or signal setting made here ends with that process and
    // cannot disturb later tests.
    before();
    DownloadTables tables;
    tables.timeouts.final_pause = 0;
    tables.timeouts.retry_pause = 0.05;
    // The job is accepted first and then run directly on this thread, so done[name] is filled by
    // the time the run function returns.
    accept_download(tables, kind, name);
    if (kind == ModelKind::Speech) {
      run_speech_download(tables, name);
    } else {
      run_llm_download(tables, name);
    }
    // The text is the result as JSON, a bar and the number of active entries, so a cleanly ended
    // job finishes with "|0". The child then leaves through _exit, which skips the exit handlers
    // and static destructors it inherited from the test program.
    const std::string out = tables.done[name].dump() + "|" + std::to_string(tables.active.size());
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now. If it stayed open, the read loop below
  // would never see the end of the data.
  if (kill_when) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // After 30 s the child is killed whether or not the condition held, so a stuck job cannot hang
    // the test; the caller has to check what state it left.
    while (!kill_when() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
  }
  // Collects until the child's end of the pipe closes, by exit or by kill. A child killed before
  // its single write leaves this empty.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting also removes the ended child from the process table, and the status tells a normal
  // exit from a death by signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, got};
}

// A file size limit in a child process makes a write fail as on a full disk ("File too
// large"): the bytes written so far stay, and the next attempt resumes after them.
TEST_F(StoreTest, FileSizeLimitKeepsThePartialDataForTheNextAttempt) {
  tiny_with(*this, big());
  add_qwen(big());
  for (const ModelKind kind : {ModelKind::Speech, ModelKind::Language}) {
    const std::string name = kind == ModelKind::Speech ? "tiny" : "qwen2.5-1.5b";
    SCOPED_TRACE(name);
    const auto [status, got] = job_in_child(kind, name, [] {
      ::signal(SIGXFSZ, SIG_IGN);
      // Half of kBig: config.json and the VAD file fit, model.bin cannot. SIGXFSZ is ignored just
      // before, because its default action would end the child; ignored, it lets the write fail
      // with an error the job can report.
      rlimit lim{300000, 300000};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    });
    EXPECT_NE(got.find("File too large"), std::string::npos) << got;
    EXPECT_NE(got.find("|0"), std::string::npos) << got;
    if (kind == ModelKind::Speech) {
      EXPECT_FALSE(fs::exists(models() / "tiny"));
    } else {
      EXPECT_FALSE(fs::exists(llms() / "qwen2.5-1.5b.gguf"));
      EXPECT_FALSE(fs::exists(llms() / "qwen2.5-1.5b.complete"));
    }
    EXPECT_GT(kept(name), 0);
    // This attempt runs in the test process, where no limit was set, and finds on disk what the
    // child left behind.
    ASSERT_EQ(start(name), (Json{{"ok", true}}));
    ASSERT_EQ(wait_done(name), (Json{{"error", nullptr}}));
  }
  EXPECT_TRUE(read_text(models() / "tiny" / "model.bin") == pattern_bytes(kBig));
  EXPECT_TRUE(read_text(llms() / "qwen2.5-1.5b.gguf") == pattern_bytes(kBig));
  // The last request for each file began above 0, so the bytes written before the failure were
  // used and not fetched again.
  EXPECT_GT(hub.starts(kTinyRepo, "model.bin").back(), 0);
  EXPECT_GT(hub.starts(kQwenRepo, kQwenFile).back(), 0);
}

// A really full disk: a small memory file system mounted over the model folder (this needs
// the right to mount, which root has in the build environment).
TEST_F(StoreTest, FullDiskKeepsThePartialDataForTheNextAttempt) {
  tiny_with(*this, big());
  fs::create_directories(models());
  // 400k is 409600 bytes, too little for the 600000 of model.bin, so the disk fills in the middle
  // of that file. The folder was created beforehand because a mount needs an existing place.
  if (::mount("vesk-test", models().c_str(), "tmpfs", 0, "size=400k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno)
                 << "); FileSizeLimitKeepsThePartialDataForTheNextAttempt covers the failing write";
  }
  // A failed ASSERT returns from the test early; the destructor still unmounts then, before the
  // fixture is torn down. MNT_DETACH takes the mount away even if something in it is still open.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{models()};
  ASSERT_EQ(start("tiny"), (Json{{"ok", true}}));
  const Json r = wait_done("tiny");
  ASSERT_TRUE(r["error"].is_string()) << r;
  EXPECT_NE(r["error"].get<std::string>().find("No space left on device"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(models() / "tiny"));
  EXPECT_GT(kept("tiny"), 0);
  // Room is made: the download resumes after what it kept.
  ASSERT_EQ(::mount("vesk-test", models().c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
  // The remount raised the size limit of the same file system, so the kept bytes are still there.
  // A second, separate mount would have covered them with an empty folder.
  ASSERT_EQ(start("tiny"), (Json{{"ok", true}}));
  ASSERT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
  EXPECT_TRUE(read_text(models() / "tiny" / "model.bin") == pattern_bytes(kBig));
  EXPECT_GT(hub.starts(kTinyRepo, "model.bin").back(), 0);
  EXPECT_EQ(entries(models()), (std::set<std::string>{"tiny", "tiny/.complete", "tiny/config.json",
                                                      "tiny/model.bin", "tiny/vocabulary.txt", VAD_FILE}));
}

// The process is killed in the middle of a file; the next start of the program finds the
// partial file, never takes it for a model, and the next download fetches only the rest.
TEST_F(StoreTest, KilledMidFileThenRestartedResumes) {
  // The pause per chunk leaves the parent time to see the file grow and to kill the child before
  // the file is whole.
  add_qwen(big([](HubFile& f) { f.pause_ms_per_chunk = 100; }));
  const fs::path part = llms() / ".qwen2.5-1.5b.download" / "model.gguf";
  const auto [status, got] = job_in_child(ModelKind::Language, "qwen2.5-1.5b", [] {}, [&] {
    std::error_code ec;
    const auto size = fs::file_size(part, ec);
    // Waits for 180000 of the 600000 bytes. The check of ec matters: while the file does not
    // exist, file_size returns the largest possible value, which would pass the comparison and
    // kill the child too early.
    return !ec && size >= static_cast<std::uintmax_t>(kBig * 3 / 10);
  });
  // A child that ended by itself would have left a finished model and no partial file, and nothing
  // below would make sense.
  ASSERT_TRUE(WIFSIGNALED(status)) << got;
  const std::int64_t left = static_cast<std::int64_t>(fs::file_size(part));
  EXPECT_GE(left, kBig * 3 / 10);
  EXPECT_LT(left, kBig);

  // A new start of the program (after the server noticed the dead connection).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  api = std::make_unique<Api>();
  // The new Api comes with its own timeouts, so the pause has to be switched off again.
  api->_models._downloads->timeouts.final_pause = 0;
  EXPECT_EQ(api->get_all_llm_models()[0]["installed"], false);
  // The count must match to the byte: starting the program may neither drop nor shorten the
  // partial file.
  EXPECT_EQ(kept("qwen2.5-1.5b"), left);
  EXPECT_FALSE(fs::exists(llms() / "qwen2.5-1.5b.gguf"));
  // The same bytes without the pause, so the kept part still fits the file that the hub now
  // serves.
  add_qwen(big());
  const std::int64_t sent_before = hub.body_bytes_sent();
  ASSERT_EQ(api->download_llm_start("qwen2.5-1.5b"), (Json{{"ok", true}}));
  ASSERT_EQ(wait_done("qwen2.5-1.5b"), (Json{{"error", nullptr}}));
  EXPECT_EQ(hub.starts(kQwenRepo, kQwenFile).back(), left);
  // The rest of the file, and the two small listing replies.
  const std::int64_t sent = hub.body_bytes_sent() - sent_before;
  EXPECT_GE(sent, kBig - left);
  // If 200000 bytes were left on disk, between 400000 and 404096 may be sent now. The 4096 leave
  // room for the listing replies, far too little to hide a download from the start.
  EXPECT_LT(sent, kBig - left + 4096);
  EXPECT_TRUE(read_text(llms() / "qwen2.5-1.5b.gguf") == pattern_bytes(kBig));
  EXPECT_EQ(entries(llms()), (std::set<std::string>{"qwen2.5-1.5b.gguf", "qwen2.5-1.5b.complete"}));
}

// Cancel stops the job, keeps what it fetched, and the next start resumes it.
TEST_F(StoreTest, CancelKeepsThePartialDataAndResumes) {
  tiny_with(*this, big([](HubFile& f) { f.pause_ms_per_chunk = 200; }));
  // Cancelling needs a running job; before the first start it is answered with an error and leaves
  // nothing behind.
  EXPECT_EQ(api->cancel_download("tiny"), (Json{{"error", "No download of this model is running"}}));
  ASSERT_EQ(start("tiny"), (Json{{"ok", true}}));
  while (true) {
    const Json p = api->get_download_status();
    // Cancelling any earlier could leave nothing to keep. The same number is the lower bound for
    // kept() after the cancellation.
    if (p["active"].contains("tiny") && p["active"]["tiny"]["downloaded"].get<std::int64_t>() > 65536) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(api->cancel_download("tiny"), (Json{{"ok", true}}));
  // The extra key sets a cancelled job apart from a failed one, whose result does not carry it.
  EXPECT_EQ(wait_done("tiny"), (Json{{"error", "Download cancelled"}, {"cancelled", true}}));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "cancel_to_result_seconds: " << took << "\n";
  EXPECT_FALSE(fs::exists(models() / "tiny"));
  EXPECT_GT(kept("tiny"), 65536);
  EXPECT_EQ(api->get_all_models()[0]["installed"], false);

  hub.add(kTinyRepo, "model.bin", big());
  ASSERT_EQ(start("tiny"), (Json{{"ok", true}}));
  ASSERT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
  EXPECT_GT(hub.starts(kTinyRepo, "model.bin").back(), 0);
  EXPECT_TRUE(read_text(models() / "tiny" / "model.bin") == pattern_bytes(kBig));
  EXPECT_EQ(kept("tiny"), 0);

  // Deleting a model also drops what an interrupted download of it kept.
  ASSERT_EQ(api->delete_model("tiny"), (Json{{"ok", true}}));
  // model.bin fails, but config.json arrives first and is kept, so there is something for the
  // deletion to remove although the model itself is not installed.
  hub.add(kTinyRepo, "model.bin", big([](HubFile& f) { f.get_fails = true; }));
  ASSERT_EQ(start("tiny"), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_done("tiny")["error"].is_string());
  EXPECT_GT(kept("tiny"), 0);
  ASSERT_EQ(api->delete_model("tiny"), (Json{{"ok", true}}));
  EXPECT_EQ(kept("tiny"), 0);
  EXPECT_EQ(entries(models()), (std::set<std::string>{VAD_FILE}));
}

// Leftovers of an earlier run: a copy set aside during a replacement comes back when the
// crash came between the two renames; other leftovers go; kept downloads stay.
TEST_F(StoreTest, StartUpTidiesLeftoversAndKeepsResumableDownloads) {
  // A complete copy with no tiny folder beside it is the state between the two renames, so
  // start-up must give it back its name.
  fs::create_directories(models() / ".tiny.old");
  write_text(models() / ".tiny.old" / ".complete", "");
  write_text(models() / ".tiny.old" / "model.bin", "installed");
  // Here base itself is installed, so the replacement went through and the old copy is only
  // rubbish to be removed.
  fs::create_directories(models() / ".base.old");
  write_text(models() / ".base.old" / "model.bin", "half");
  fs::create_directories(models() / "base");
  write_text(models() / "base" / ".complete", "");
  // A partial download with bytes in it has to survive start-up, but may not be listed as
  // installed.
  fs::create_directories(models() / ".small.download" / "files");
  write_text(models() / ".small.download" / "files" / "model.bin", "12345");
  // This folder holds nothing to resume, and it is absent from the tree expected after start-up,
  // as is the VAD part file written next.
  fs::create_directories(models() / ".gone.download");
  write_text(models() / (std::string(".") + VAD_FILE + ".tiny.part"), "v");
  api = std::make_unique<Api>();
  EXPECT_EQ(read_text(models() / "tiny" / "model.bin"), "installed");
  EXPECT_EQ(entries(models()),
            (std::set<std::string>{"tiny", "tiny/.complete", "tiny/model.bin", "base", "base/.complete",
                                   ".small.download", ".small.download/files", ".small.download/files/model.bin"}));
  EXPECT_EQ(kept("small"), 5);
  EXPECT_EQ(api->get_all_models()[2]["installed"], false);
  EXPECT_EQ(api->get_installed_models(), Json::array({"tiny", "base"}));
}

TEST_F(StoreTest, StartRuleRefusalsLeaveTheTablesAlone) {
  add_tiny(/*pause_ms=*/200);
  add_vad();
  // With no job running, a speech name is unknown to the language installer. The same call in the
  // table below gets "Already downloading this model" instead, which shows that running jobs are
  // checked before the catalogue.
  EXPECT_EQ(api->download_llm_start("tiny"), (Json{{"error", "Unknown model"}}));
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  const struct {
    const char* label;
    std::function<Json()> call;
    const char* error;
  } cases[] = {
      {"same model again", [&] { return api->download_model_start("tiny"); },
       "Already downloading this model"},
      {"speech name as a language model", [&] { return api->download_llm_start("tiny"); },
       "Already downloading this model"},
      {"unknown speech model", [&] { return api->download_model_start("huge"); }, "Unknown model"},
      {"unknown language model", [&] { return api->download_llm_start("base"); }, "Unknown model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json before = api->get_download_status();
    EXPECT_EQ(c.call(), (Json{{"error", c.error}}));
    const Json after = api->get_download_status();
    // A refused start must neither replace the running entry nor leave a result of its own in
    // done, where the page would take it for a finished job.
    EXPECT_EQ(after["active"].size(), 1u);
    EXPECT_TRUE(after["active"].contains("tiny"));
    EXPECT_EQ(after["done"], Json::object());
  }
  EXPECT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
}

TEST_F(StoreTest, EachResultIsHandedOutOnceAndSeveralJobsRunAtOnce) {
  add_tiny(/*pause_ms=*/30);
  add_vad();
  hub.add(kBaseRepo, "model.bin", with([](HubFile& f) { f.pause_ms_per_chunk = 30; }));
  add_qwen(with([](HubFile& f) { f.pause_ms_per_chunk = 30; }));
  // Holding the starts in a list sets the three jobs going one right after another, and their
  // slowed files keep them running long enough to overlap.
  for (const auto& [start, name] :
       std::vector<std::pair<std::function<Json()>, std::string>>{
           {[&] { return api->download_model_start("tiny"); }, "tiny"},
           {[&] { return api->download_model_start("base"); }, "base"},
           {[&] { return api->download_llm_start("qwen2.5-1.5b"); }, "qwen2.5-1.5b"}}) {
    ASSERT_EQ(start(), (Json{{"ok", true}})) << name;
  }
  // Counts how often a result is seen for each name. A poll removes the results it returns, so
  // every count must end at exactly 1.
  std::map<std::string, int> delivered;
  bool all_active_together = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (delivered.size() < 3 && std::chrono::steady_clock::now() < until) {
    const Json p = api->get_download_status();
    // All three have to appear in one and the same reply; seeing them in separate polls would not
    // prove that they ran together.
    if (p["active"].size() == 3) all_active_together = true;
    for (const auto& [k, v] : p["done"].items()) {
      ++delivered[k];
      EXPECT_EQ(v, (Json{{"error", nullptr}})) << k;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(all_active_together);
  EXPECT_EQ(delivered, (std::map<std::string, int>{{"base", 1}, {"qwen2.5-1.5b", 1}, {"tiny", 1}}));
  // Later polls never hand a result out again.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api->get_download_status()["done"], Json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Two speech jobs running side by side may both find the VAD file missing and fetch it, so the
  // exact number of requests is left open.
  EXPECT_EQ(hub.gets(VAD_REPO, VAD_FILE) >= 1, true);
  EXPECT_TRUE(fs::exists(models() / VAD_FILE));
}

// A download of an installed model keeps the installed copy whole and usable until the new
// copy is complete, then replaces it.
TEST_F(StoreTest, ReinstallReplacesTheInstalledCopyAtTheEnd) {
  add_vad();
  hub.add(kTinyRepo, "model.bin", HubFile{"old weights"});
  add_qwen(HubFile{"old gguf"});
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  ASSERT_EQ(api->download_llm_start("qwen2.5-1.5b"), (Json{{"ok", true}}));
  ASSERT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
  ASSERT_EQ(wait_done("qwen2.5-1.5b"), (Json{{"error", nullptr}}));

  HubFile slow;
  slow.size = 400000;
  slow.pause_ms_per_chunk = 60;
  hub.add(kTinyRepo, "model.bin", slow);
  hub.add(kQwenRepo, kQwenFile, slow);
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  ASSERT_EQ(api->download_llm_start("qwen2.5-1.5b"), (Json{{"ok", true}}));
  bool checked_midway = false;
  while (true) {
    const Json p = api->get_download_status();
    // The installed copies are examined once, at a moment when both jobs have received bytes, so
    // the new data must be going somewhere else.
    if (p["active"].contains("tiny") && p["active"]["tiny"]["downloaded"].get<std::int64_t>() > 0 &&
        p["active"].contains("qwen2.5-1.5b") &&
        p["active"]["qwen2.5-1.5b"]["downloaded"].get<std::int64_t>() > 0 && !checked_midway) {
      EXPECT_EQ(read_text(models() / "tiny" / "model.bin"), "old weights");
      EXPECT_EQ(read_text(llms() / "qwen2.5-1.5b.gguf"), "old gguf");
      EXPECT_TRUE(api->is_model_installed("tiny"));
      EXPECT_EQ(api->get_all_llm_models()[0]["installed"], true);
      checked_midway = true;
    }
    // This loop also takes both results, which are handed out only once, so success is judged by
    // the files below and not by a later wait.
    if (p["active"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Guards against jobs that ended before a poll saw both under way, in which case the checks on
  // the old copies would have been skipped unnoticed.
  EXPECT_TRUE(checked_midway);
  EXPECT_EQ(read_text(models() / "tiny" / "model.bin"), pattern_bytes(400000));
  EXPECT_EQ(read_text(llms() / "qwen2.5-1.5b.gguf"), pattern_bytes(400000));
  EXPECT_EQ(entries(models()), (std::set<std::string>{"tiny", "tiny/.complete", "tiny/model.bin",
                                                      VAD_FILE}));
  EXPECT_EQ(entries(llms()), (std::set<std::string>{"qwen2.5-1.5b.gguf", "qwen2.5-1.5b.complete"}));
}

TEST_F(StoreTest, DeleteIsRefusedWhileTheModelDownloads) {
  // The pauses keep both jobs running while the refused deletions are tried.
  add_tiny(/*pause_ms=*/150);
  add_vad();
  add_qwen(with([](HubFile& f) { f.pause_ms_per_chunk = 150; }));
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  ASSERT_EQ(api->download_llm_start("qwen2.5-1.5b"), (Json{{"ok", true}}));
  const Json refused = Json{{"error", "Download in progress \xE2\x80\x94 wait for it to finish"}};
  EXPECT_EQ(api->delete_model("tiny"), refused);
  EXPECT_EQ(api->delete_llm_model("qwen2.5-1.5b"), refused);
  EXPECT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
  EXPECT_EQ(wait_done("qwen2.5-1.5b"), (Json{{"error", nullptr}}));
  while (!api->get_download_status()["active"].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits until the active table is empty, since a deletion is refused for as long
  // as the job counts as running.
  EXPECT_EQ(api->delete_model("tiny"), (Json{{"ok", true}}));
  EXPECT_EQ(api->delete_llm_model("qwen2.5-1.5b"), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(models() / "tiny"));
  EXPECT_EQ(entries(llms()), std::set<std::string>{});
  EXPECT_TRUE(fs::exists(models() / VAD_FILE));  // shared by every speech model
}

TEST_F(StoreTest, DeletingTheLoadedModels) {
  fs::create_directories(models() / "tiny");
  // The marker alone makes the folder count as installed, so the test can do without real model
  // files.
  write_text(models() / "tiny" / ".complete", "");
  fs::create_directories(models() / "base");
  write_text(models() / "base" / ".complete", "");
  fs::create_directories(llms());
  for (const char* n : {"qwen2.5-1.5b", "llama-3.1-8b"}) {
    write_text(llms() / (std::string(n) + ".gguf"), "gguf");
    write_text(llms() / (std::string(n) + ".complete"), "");
  }
  api->_config.set("model", "tiny");
  api->_config.set("llm_model", "qwen2.5-1.5b");
  // Nothing is really loaded: setting the names directly is enough for a deletion to recognise the
  // model in use.
  api->_speech._model_name = "tiny";
  api->_processing._llm_model_name = "qwen2.5-1.5b";

  // Not the loaded ones: nothing else changes.
  EXPECT_EQ(api->delete_model("base"), (Json{{"ok", true}}));
  EXPECT_EQ(api->delete_llm_model("llama-3.1-8b"), (Json{{"ok", true}}));
  EXPECT_EQ(api->_speech._model_name, "tiny");
  EXPECT_EQ(api->_processing._llm_model_name, "qwen2.5-1.5b");
  EXPECT_TRUE(page->taken().empty());

  // Deleting the language model in use clears both the loaded name and the saved choice, but sends
  // nothing to the page. The speech model further down does send a status, because dictation
  // cannot go on without it.
  EXPECT_EQ(api->delete_llm_model("qwen2.5-1.5b"), (Json{{"ok", true}}));
  EXPECT_FALSE(api->_processing._llm_model_name.has_value());
  EXPECT_FALSE(api->_config.contains("llm_model"));
  EXPECT_TRUE(page->taken().empty());

  EXPECT_EQ(api->delete_model("tiny"), (Json{{"ok", true}}));
  EXPECT_FALSE(api->_speech._model_name.has_value());
  EXPECT_FALSE(api->_config.contains("model"));
  EXPECT_EQ(page->taken(),
            (std::vector<std::string>{"setStatus(" +
                                      js_str("No model loaded \xE2\x80\x94 open settings to download one") +
                                      ", " + js_str("") + ")"}));
  // Read back from the file, because the checks above see only the settings in memory and a choice
  // that was not saved would return at the next start.
  const Json saved = Json::parse(read_text(app_paths().config_file));
  EXPECT_FALSE(saved.contains("model"));
  EXPECT_FALSE(saved.contains("llm_model"));

  EXPECT_EQ(api->delete_model("huge"), (Json{{"error", "Unknown model"}}));
  EXPECT_EQ(api->delete_llm_model("tiny"), (Json{{"error", "Unknown model"}}));
  // Deleting a known model that is not installed succeeds; only a name outside the catalogue is an
  // error.
  EXPECT_EQ(api->delete_model("small"), (Json{{"ok", true}}));  // not installed
  EXPECT_EQ(entries(models()), std::set<std::string>{});
  EXPECT_EQ(entries(llms()), std::set<std::string>{});
}

// A failed download says in words what went wrong and what the user can do; its own text
// stays beside it (and in the log) for a report.
TEST_F(StoreTest, AFailureIsToldInWords) {
  // Has to exist before the first job runs, since the loop looks in it for the text of each
  // failure.
  LogCapture records(dir.path() / "captured.log");
  struct Case {
    const char* label;
    std::function<void(StoreTest&)> setup;
    const char* error_part;  // in the failure's own text
    const char* words;       // the start of the message
  };
  // The order counts, because the hub keeps its files from one case to the next: the case of the
  // missing repository must come before tiny_with fills that repository.
  const Case cases[] = {
      {"the repository is gone", [](StoreTest&) {}, "404 Client Error",
       "The model server no longer has this model's files (error 404)."},
      {"a file fails on the server", [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.get_fails = true; })); },
       "model.bin: 500 Server Error", "The model server had a problem (error 500). Try again in a few minutes."},
      {"a file arrives damaged", [](StoreTest& t) { tiny_with(t, big([](HubFile& f) { f.wrong_digest = true; })); },
       "the downloaded file is damaged", "A downloaded file was damaged on the way and was dropped. Retry"},
      {"no server answers",
       [](StoreTest&) { ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1); }, "127.0.0.1:1",
       "The model server could not be reached. Check the internet connection. Retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
    // Runs after the endpoint has been pointed back at the hub, so that the last case can put an
    // address there on which nothing answers.
    c.setup(*this);
    ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
    const Json r = wait_done("tiny");
    ASSERT_TRUE(r["error"].is_string() && r["message"].is_string()) << r;
    EXPECT_NE(r["error"].get<std::string>().find(c.error_part), std::string::npos) << r;
    // Only the start of the message is compared, so the advice after it may be worded freely.
    EXPECT_EQ(r["message"].get<std::string>().rfind(c.words, 0), 0u) << r;
    EXPECT_NE(records.text().find(r["error"].get<std::string>()), std::string::npos);
    EXPECT_FALSE(api->is_model_installed("tiny"));
  }
}

TEST(DownloadFailureWords, DiskFailures) {
  TempDir dir;
  use_app_dir(dir.path());  // the words name the models folder
  // A full disk reaches the function in two shapes, as this program's own text made from an errno
  // and as a filesystem_error from the library, and both must give the same words. The last case
  // matches no known cause and falls back to a general opening followed by the failure's own text.
  const struct {
    std::exception_ptr failure;
    const char* words;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error(file_error_text(ENOSPC, "cannot write", "/m/x.part"))),
       "There is not enough free space on the disk for this model."},
      {std::make_exception_ptr(fs::filesystem_error("rename", "/a", "/b", std::make_error_code(std::errc::no_space_on_device))),
       "There is not enough free space on the disk for this model."},
      {std::make_exception_ptr(std::runtime_error(file_error_text(EROFS, "cannot create", "/m/x.part"))),
       "VESK may not write to its models folder"},
      {std::make_exception_ptr(std::runtime_error("The repository a/b holds 900 MB, far more than the expected 75 MB")),
       "The download failed: The repository a/b holds 900 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_failure_words(c.failure).rfind(c.words, 0), 0u) << download_failure_words(c.failure);
}

TEST_F(StoreTest, LanguageDeleteReportsARemovalError) {
  // The inner folder matters: std::filesystem::remove would delete an empty folder without
  // complaint, but fails on one that holds something.
  fs::create_directories(llms() / "qwen2.5-1.5b.gguf" / "inner");  // a folder cannot be removed as a file
  write_text(llms() / "qwen2.5-1.5b.complete", "");
  // With the marker still in place after the error, the model stays listed and the user can try
  // the deletion again.
  const Json r = api->delete_llm_model("qwen2.5-1.5b");
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_TRUE(fs::exists(llms() / "qwen2.5-1.5b.complete"));  // the marker stays
}

}  // namespace
}  // namespace vesk::test
