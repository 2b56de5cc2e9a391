// Download jobs and the two installers against a local fake hub.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/jsstr.h"
#include "dictation/recognizer.h"
#include "postprocess/llm.h"
#include "postprocess/llm_catalogue.h"
#include "tests/models/store_fixture.h"

namespace vesk::test {
namespace {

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
  const std::pair<int, const char*> cases[] = {
      {75, "75 MB"},     {145, "145 MB"},  {485, "485 MB"}, {999, "999 MB"}, {1000, "1.0 GB"},
      {1500, "1.5 GB"},  {1060, "1.1 GB"}, {4920, "4.9 GB"}, {1049, "1.0 GB"}, {12345, "12.3 GB"}};
  for (const auto& [mb, text] : cases) EXPECT_EQ(format_size(mb), text) << mb;
}

TEST_F(StoreTest, FreshSystemListsBothCatalogues) {
  const Json speech = api->get_all_models();
  ASSERT_EQ(speech.size(), 5u);
  const char* sizes[] = {"75 MB", "145 MB", "485 MB", "1.5 GB", "1.5 GB"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(speech[i]["size"], sizes[i]);
    EXPECT_EQ(speech[i]["installed"], false);
    EXPECT_EQ(speech[i]["recommended"], speech[i]["name"] == "large");
  }
  const Json llm = api->get_all_llm_models();
  ASSERT_EQ(llm.size(), 2u);
  EXPECT_EQ(llm[0], (Json{{"name", "qwen2.5-1.5b"}, {"size", "1.1 GB"}, {"installed", false},
                          {"recommended", false}}));
  EXPECT_EQ(llm[1], (Json{{"name", "llama-3.1-8b"}, {"size", "4.9 GB"}, {"installed", false},
                          {"recommended", true}}));
  EXPECT_EQ(api->get_download_status(), (Json{{"active", Json::object()}, {"done", Json::object()}}));
}

TEST_F(StoreTest, SpeechInstallFetchesEveryFileAndTheVadModelOnce) {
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
  EXPECT_EQ(entries(models()), (std::set<std::string>{
                                   "tiny", "tiny/.complete", "tiny/config.json", "tiny/model.bin",
                                   "tiny/vocabulary.txt", "tiny/sub dir",
                                   "tiny/sub dir/tokenizer.json", VAD_FILE}));

  // What the page saw: fetching, then downloading with the full total, rising, then 1.0.
  const auto recs = records("tiny");
  ASSERT_FALSE(recs.empty());
  const std::int64_t total = 17 + 300000 + 6 + 2 + 15;
  double last_progress = 0;
  std::int64_t last_downloaded = 0;
  bool saw_partial = false, saw_speed = false;
  for (const auto& r : recs) {
    if (r["phase"] == "fetching") {
      EXPECT_EQ(r["total"], 0);
      continue;
    }
    EXPECT_EQ(r["total"], total);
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
  EXPECT_EQ(hub.gets(VAD_REPO, VAD_FILE), 1);
  EXPECT_EQ(read_text(models() / "base" / "model.bin"), "base-weights");
}

TEST_F(StoreTest, LanguageInstallWritesTheFileThenTheMarker) {
  add_qwen();
  ASSERT_EQ(api->download_llm_start("qwen2.5-1.5b"), (Json{{"ok", true}}));
  EXPECT_EQ(wait_done("qwen2.5-1.5b"), (Json{{"error", nullptr}}));
  EXPECT_EQ(read_text(llms() / "qwen2.5-1.5b.gguf"), pattern_bytes(400000));
  EXPECT_TRUE(fs::exists(llms() / "qwen2.5-1.5b.complete"));
  EXPECT_EQ(entries(llms()).size(), 2u);
  EXPECT_EQ(api->get_all_llm_models()[0]["installed"], true);
  EXPECT_EQ(records("qwen2.5-1.5b").back()["total"], 400000);
}

// Without Content-Length the total stays 0 and the bar stays at 0 until the end.
TEST_F(StoreTest, MissingContentLengthKeepsProgressAtZeroUntilTheEnd) {
  HubFile f;
  f.size = 400000;
  f.no_length = true;
  f.pause_ms_per_chunk = 40;
  add_qwen(f);
  hub.add(kTinyRepo, "model.bin", f);
  hub.add(VAD_REPO, VAD_FILE, f);
  ASSERT_EQ(api->download_llm_start("qwen2.5-1.5b"), (Json{{"ok", true}}));
  ASSERT_EQ(api->download_model_start("tiny"), (Json{{"ok", true}}));
  EXPECT_EQ(wait_done("qwen2.5-1.5b"), (Json{{"error", nullptr}}));
  EXPECT_EQ(wait_done("tiny"), (Json{{"error", nullptr}}));
  for (const std::string name : {"qwen2.5-1.5b", "tiny"}) {
    SCOPED_TRACE(name);
    const auto recs = records(name);
    bool saw_bytes = false;
    for (const auto& r : recs) {
      EXPECT_EQ(r["total"], 0);
      if (r["progress"] != 1.0) {
        EXPECT_EQ(r["progress"], 0);
      }
      if (r["downloaded"].get<std::int64_t>() > 0 && r["progress"] == 0) saw_bytes = true;
    }
    EXPECT_TRUE(saw_bytes);
    EXPECT_EQ(recs.back()["progress"], 1.0);
  }
  EXPECT_EQ(fs::file_size(llms() / "qwen2.5-1.5b.gguf"), 400000u);
}

struct FailureCase {
  const char* label;
  ModelKind kind;
  std::function<void(StoreTest&)> setup;
  const char* error_part;  // empty: the job succeeds
};

class StoreFailures : public StoreTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StoreFailures, EndAsTheInstallerSays) {
  const FailureCase& c = GetParam();
  api->_models._downloads->timeouts.speech_file = 0.6;
  api->_models._downloads->timeouts.llm_file = 0.6;
  c.setup(*this);
  const std::string name = c.kind == ModelKind::Speech ? "tiny" : "qwen2.5-1.5b";
  const Json start = c.kind == ModelKind::Speech ? api->download_model_start(name)
                                                 : api->download_llm_start(name);
  ASSERT_EQ(start, (Json{{"ok", true}}));
  const Json result = wait_done(name);
  if (*c.error_part == '\0') {
    EXPECT_EQ(result, (Json{{"error", nullptr}}));
    return;
  }
  ASSERT_TRUE(result["error"].is_string()) << result;
  EXPECT_NE(result["error"].get<std::string>().find(c.error_part), std::string::npos) << result;
  // Nothing of the model stays, and nothing was written beside the model folder.
  EXPECT_EQ(entries(models()), std::set<std::string>{});
  EXPECT_EQ(entries(llms()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_EQ(api->get_download_status()["active"], Json::object());
}

HubFile with(std::function<void(HubFile&)> f, HubFile base = HubFile{"0123456789abcdef"}) {
  base.size = 300000;
  f(base);
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFailures,
    ::testing::Values(
        FailureCase{"speech_size_request_fails_goes_on", ModelKind::Speech,
                    [](StoreTest& t) {
                      t.add_tiny();
                      t.add_vad();
                      t.hub.add(kTinyRepo, "extra.bin", with([](HubFile& f) { f.head_fails = true; }));
                    },
                    ""},
        FailureCase{"language_size_request_fails", ModelKind::Language,
                    [](StoreTest& t) { t.add_qwen(with([](HubFile& f) { f.head_fails = true; })); },
                    "503"},
        FailureCase{"speech_500_on_third_file", ModelKind::Speech,
                    [](StoreTest& t) {
                      t.add_vad();
                      t.hub.add(kTinyRepo, "a.bin", with([](HubFile&) {}));
                      t.hub.add(kTinyRepo, "b.bin", with([](HubFile&) {}));
                      t.hub.add(kTinyRepo, "c.bin", with([](HubFile& f) { f.get_fails = true; }));
                      t.hub.add(kTinyRepo, "d.bin", with([](HubFile&) {}));
                    },
                    "500"},
        FailureCase{"speech_stall_times_out", ModelKind::Speech,
                    [](StoreTest& t) {
                      t.add_vad();
                      t.hub.add(kTinyRepo, "model.bin", with([](HubFile& f) { f.stall = true; }));
                    },
                    "timed out"},
        FailureCase{"language_stall_times_out", ModelKind::Language,
                    [](StoreTest& t) { t.add_qwen(with([](HubFile& f) { f.stall = true; })); },
                    "timed out"},
        FailureCase{"speech_truncated_body", ModelKind::Speech,
                    [](StoreTest& t) {
                      t.add_vad();
                      t.hub.add(kTinyRepo, "model.bin", with([](HubFile& f) { f.truncated = true; }));
                    },
                    "Incomplete transfer"},
        FailureCase{"language_truncated_body", ModelKind::Language,
                    [](StoreTest& t) { t.add_qwen(with([](HubFile& f) { f.truncated = true; })); },
                    "Incomplete transfer"},
        FailureCase{"speech_vad_fails", ModelKind::Speech,
                    [](StoreTest& t) {
                      t.add_tiny();
                      t.hub.add(VAD_REPO, VAD_FILE, with([](HubFile& f) { f.get_fails = true; }));
                    },
                    "500"},
        FailureCase{"speech_path_leaving_the_folder", ModelKind::Speech,
                    [](StoreTest& t) {
                      t.add_vad();
                      t.add_tiny();
                      t.hub.add(kTinyRepo, "../../x", HubFile{"outside"});
                    },
                    "outside the model folder"},
        FailureCase{"speech_absolute_path", ModelKind::Speech,
                    [](StoreTest& t) {
                      t.add_vad();
                      t.hub.set_listing(kTinyRepo, {"config.json", "/tmp/x"});
                    },
                    "outside the model folder"},
        FailureCase{"speech_unknown_repository", ModelKind::Speech,
                    [](StoreTest& t) { t.add_vad(); }, "404"},
        FailureCase{"language_missing_file", ModelKind::Language, [](StoreTest&) {}, "404"}),
    [](const auto& info) { return std::string(info.param.label); });

// A run of the job in a child process whose file size is limited, as on a full disk.
TEST_F(StoreTest, FullDiskFailsAndRemovesPartialData) {
  add_tiny();
  add_vad();
  add_qwen();
  for (const ModelKind kind : {ModelKind::Speech, ModelKind::Language}) {
    const std::string name = kind == ModelKind::Speech ? "tiny" : "qwen2.5-1.5b";
    SCOPED_TRACE(name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{100000, 100000};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      DownloadTables tables;
      tables.timeouts.final_pause = 0;
      accept_download(tables, kind, name);
      if (kind == ModelKind::Speech) {
        run_speech_download(tables, name);
      } else {
        run_llm_download(tables, name);
      }
      const std::string out = tables.done[name].dump() + "|" + std::to_string(tables.active.size());
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_NE(got.find("File too large"), std::string::npos) << got;
    EXPECT_NE(got.find("|0"), std::string::npos) << got;
    EXPECT_FALSE(fs::exists(models() / "tiny"));
    EXPECT_FALSE(fs::exists(llms() / "qwen2.5-1.5b.gguf"));
    EXPECT_FALSE(fs::exists(llms() / "qwen2.5-1.5b.complete"));
  }
  EXPECT_EQ(entries(models()), std::set<std::string>{});
}

TEST_F(StoreTest, StartRuleRefusalsLeaveTheTablesAlone) {
  add_tiny(/*pause_ms=*/200);
  add_vad();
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
  for (const auto& [start, name] :
       std::vector<std::pair<std::function<Json()>, std::string>>{
           {[&] { return api->download_model_start("tiny"); }, "tiny"},
           {[&] { return api->download_model_start("base"); }, "base"},
           {[&] { return api->download_llm_start("qwen2.5-1.5b"); }, "qwen2.5-1.5b"}}) {
    ASSERT_EQ(start(), (Json{{"ok", true}})) << name;
  }
  std::map<std::string, int> delivered;
  bool all_active_together = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (delivered.size() < 3 && std::chrono::steady_clock::now() < until) {
    const Json p = api->get_download_status();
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
    if (p["active"].contains("tiny") && p["active"]["tiny"]["downloaded"].get<std::int64_t>() > 0 &&
        p["active"].contains("qwen2.5-1.5b") &&
        p["active"]["qwen2.5-1.5b"]["downloaded"].get<std::int64_t>() > 0 && !checked_midway) {
      EXPECT_EQ(read_text(models() / "tiny" / "model.bin"), "old weights");
      EXPECT_EQ(read_text(llms() / "qwen2.5-1.5b.gguf"), "old gguf");
      EXPECT_TRUE(api->is_model_installed("tiny"));
      EXPECT_EQ(api->get_all_llm_models()[0]["installed"], true);
      checked_midway = true;
    }
    if (p["active"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(checked_midway);
  EXPECT_EQ(read_text(models() / "tiny" / "model.bin"), pattern_bytes(400000));
  EXPECT_EQ(read_text(llms() / "qwen2.5-1.5b.gguf"), pattern_bytes(400000));
  EXPECT_EQ(entries(models()), (std::set<std::string>{"tiny", "tiny/.complete", "tiny/model.bin",
                                                      VAD_FILE}));
  EXPECT_EQ(entries(llms()), (std::set<std::string>{"qwen2.5-1.5b.gguf", "qwen2.5-1.5b.complete"}));
}

TEST_F(StoreTest, DeleteIsRefusedWhileTheModelDownloads) {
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
  EXPECT_EQ(api->delete_model("tiny"), (Json{{"ok", true}}));
  EXPECT_EQ(api->delete_llm_model("qwen2.5-1.5b"), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(models() / "tiny"));
  EXPECT_EQ(entries(llms()), std::set<std::string>{});
  EXPECT_TRUE(fs::exists(models() / VAD_FILE));  // shared by every speech model
}

TEST_F(StoreTest, DeletingTheLoadedModels) {
  fs::create_directories(models() / "tiny");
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
  api->_speech._model_name = "tiny";
  api->_processing._llm_model_name = "qwen2.5-1.5b";

  // Not the loaded ones: nothing else changes.
  EXPECT_EQ(api->delete_model("base"), (Json{{"ok", true}}));
  EXPECT_EQ(api->delete_llm_model("llama-3.1-8b"), (Json{{"ok", true}}));
  EXPECT_EQ(api->_speech._model_name, "tiny");
  EXPECT_EQ(api->_processing._llm_model_name, "qwen2.5-1.5b");
  EXPECT_TRUE(page->taken().empty());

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
  const Json saved = Json::parse(read_text(app_paths().config_file));
  EXPECT_FALSE(saved.contains("model"));
  EXPECT_FALSE(saved.contains("llm_model"));

  EXPECT_EQ(api->delete_model("huge"), (Json{{"error", "Unknown model"}}));
  EXPECT_EQ(api->delete_llm_model("tiny"), (Json{{"error", "Unknown model"}}));
  EXPECT_EQ(api->delete_model("small"), (Json{{"ok", true}}));  // not installed
  EXPECT_EQ(entries(models()), std::set<std::string>{});
  EXPECT_EQ(entries(llms()), std::set<std::string>{});
}

TEST_F(StoreTest, LanguageDeleteReportsARemovalError) {
  fs::create_directories(llms() / "qwen2.5-1.5b.gguf" / "inner");  // a folder cannot be removed as a file
  write_text(llms() / "qwen2.5-1.5b.complete", "");
  const Json r = api->delete_llm_model("qwen2.5-1.5b");
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_TRUE(fs::exists(llms() / "qwen2.5-1.5b.complete"));  // the marker stays
}

}  // namespace
}  // namespace vesk::test
