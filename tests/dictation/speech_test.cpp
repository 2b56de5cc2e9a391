#include <gtest/gtest.h>

#include <future>
#include <whisper.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/api.h"
#include "core/logging.h"
#include "core/paths.h"
#include "dictation/recognizer.h"
#include "dictation/whisper_loader.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/fake_whisper.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;


// A tiny model in both formats, generated once per build tree and shared by all test processes.
class TinyModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ct2_ = new fs::path(test::cached_ct2_whisper(test::whisper_dims("tiny")));
    native_ = new fs::path(test::cached_ggml_whisper(test::whisper_dims("tiny"), 7));
  }
  static void TearDownTestSuite() {
    delete ct2_;
    delete native_;
    ct2_ = native_ = nullptr;
  }
  static fs::path ct2() { return *ct2_; }
  static fs::path native() { return *native_; }
  static fs::path* ct2_;
  static fs::path* native_;
};
fs::path* TinyModels::ct2_ = nullptr;
fs::path* TinyModels::native_ = nullptr;

TEST_F(TinyModels, SynthesisedStreamEqualsTheNativeFileByteForByte) {
  TempDir out;
  write_whisper_stream(ct2(), WeightType::Q8_0, out / "converted.bin");
  const std::string a = test::read_text(out / "converted.bin");
  const std::string b = test::read_text(native());
  ASSERT_EQ(a.size(), b.size());
  size_t first_diff = a.size();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      first_diff = i;
      break;
    }
  }
  EXPECT_EQ(first_diff, a.size()) << "streams differ from byte " << first_diff;
}

// The model folder again with every float16 variable stored as float32 (same values).
fs::path widen_to_float32(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.path().filename() != "model.bin") fs::copy_file(e.path(), to / e.path().filename());
  }
  const Ct2Model m = Ct2Model::open(from / "model.bin");
  const std::string src = test::read_text(from / "model.bin");
  std::string out;
  auto raw = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  auto u32 = [&](uint32_t v) { raw(&v, 4); };
  auto str = [&](const std::string& t) {
    const auto n = static_cast<uint16_t>(t.size() + 1);
    raw(&n, 2);
    raw(t.c_str(), n);
  };
  u32(m.binary_version());
  str(m.spec_name());
  u32(m.spec_revision());
  u32(static_cast<uint32_t>(m.variables().size()));
  for (const auto& v : m.variables()) {
    str(v.name);
    const auto rank = static_cast<uint8_t>(v.shape.size());
    raw(&rank, 1);
    for (auto d : v.shape) u32(d);
    if (v.type == Ct2Type::Float16) {
      const uint8_t type = 0;
      raw(&type, 1);
      const auto values = m.read_all(v);
      u32(static_cast<uint32_t>(values.size() * 4));
      raw(values.data(), values.size() * 4);
    } else {
      const auto type = static_cast<uint8_t>(v.type);
      raw(&type, 1);
      u32(static_cast<uint32_t>(v.bytes));
      out.append(src, v.offset, v.bytes);
    }
  }
  u32(static_cast<uint32_t>(m.aliases().size()));
  for (const auto& [alias, target] : m.aliases()) {
    str(alias);
    str(target);
  }
  test::write_text(to / "model.bin", out);
  return to;
}

TEST_F(TinyModels, Float32WeightsGiveTheSameStreamAsFloat16) {
  TempDir d;
  const fs::path wide = widen_to_float32(ct2(), d / "wide");
  ASSERT_EQ(Ct2Model::open(wide / "model.bin").require("decoder/embeddings/weight").type, Ct2Type::Float32);
  for (auto type : {WeightType::Q8_0, WeightType::F32}) {
    SCOPED_TRACE(static_cast<int>(type));
    write_whisper_stream(ct2(), type, d / "from-halves.bin");
    write_whisper_stream(wide, type, d / "from-floats.bin");
    const std::string a = test::read_text(d / "from-halves.bin");
    const std::string b = test::read_text(d / "from-floats.bin");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b);
  }
}

TEST_F(TinyModels, HyperParametersComeFromShapesAndAttributes) {
  for (auto [type, ftype] : {std::pair{WeightType::Q8_0, 7}, {WeightType::F16, 1}}) {
    WhisperByteStream s(ct2(), type);
    const auto& hp = s.hparams();
    EXPECT_EQ(hp.n_vocab, 51865);
    EXPECT_EQ(hp.n_audio_ctx, 1500);
    EXPECT_EQ(hp.n_audio_state, 384);
    EXPECT_EQ(hp.n_audio_head, 6);
    EXPECT_EQ(hp.n_audio_layer, 4);
    EXPECT_EQ(hp.n_text_ctx, 448);
    EXPECT_EQ(hp.n_text_head, 6);
    EXPECT_EQ(hp.n_text_layer, 4);
    EXPECT_EQ(hp.n_mels, 80);
    EXPECT_EQ(hp.ftype, ftype);
  }
}

TEST_F(TinyModels, ConvertedAndNativeModelsGiveTheSameTokensOnSpeech) {
  const auto audio = test::read_wav16(test::test_data("jfk.wav"));
  WhisperRunSettings run;
  run.threads = 2;
  run.temperature_inc = 0.0f;  // no sampled fallback: both runs are pure greedy
  run.max_tokens = 24;
  run.no_timestamps = true;  // random weights emit arbitrary timestamps; keep one window
  RecognizeOptions opt;
  opt.language = "en";
  opt.vad = false;
  auto ours = load_whisper_model(ct2(), "cpu", "int8", ct2() / "no-vad.bin");
  auto theirs = load_native_whisper_model(native(), ct2() / "no-vad.bin");
  ours->set_run_settings(run);
  theirs->set_run_settings(run);
  const auto a = ours->transcribe(audio, opt);
  const auto b = theirs->transcribe(audio, opt);
  ASSERT_FALSE(ours->last_tokens().empty());
  EXPECT_EQ(ours->last_tokens(), theirs->last_tokens());
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].text, b[i].text);
}

TEST_F(TinyModels, VoiceActivityFilterDropsSilenceAndKeepsSpeech) {
  auto model = load_whisper_model(ct2(), "cpu", "int8", test::test_data("silero-v6.2.0-ggml.bin"));
  WhisperRunSettings run;
  run.threads = 2;
  run.temperature_inc = 0.0f;
  run.max_tokens = 8;
  run.no_timestamps = true;
  model->set_run_settings(run);
  RecognizeOptions opt;
  opt.language = "en";
  const std::vector<float> silence(16000 * 3, 0.0f);
  EXPECT_TRUE(model->transcribe(silence, opt).empty());
  EXPECT_EQ(whisper_full_n_vad_segments(model->context()), 0);
  // The random weights make the text meaningless; what is checked is that the speech passed.
  model->transcribe(test::read_wav16(test::test_data("jfk.wav")), opt);
  EXPECT_GT(whisper_full_n_vad_segments(model->context()), 0);
}

TEST_F(TinyModels, EngineLogLinesReachTheLogFile) {
  TempDir logs;
  RotatingLogFile file(logs / "vesk.log");
  ASSERT_TRUE(file.open());
  set_log_file(&file);
  try {
    load_whisper_model(ct2(), "cpu", "float16", ct2() / "no-vad.bin");
  } catch (...) {
    set_log_file(nullptr);
    throw;
  }
  set_log_file(nullptr);
  const std::string text = test::read_text(logs / "vesk.log");
  EXPECT_NE(text.find("INFO whisper: whisper_model_load: n_vocab       = 51865"), std::string::npos) << text;
  EXPECT_EQ(text.find("DEBUG"), std::string::npos);
}

TEST_F(TinyModels, TruncatedModelBinFailsTheLoadCleanly) {
  TempDir d;
  fs::create_directories(d / "tiny");
  for (const char* f : {"config.json", "vocabulary.json", "preprocessor_config.json"}) {
    fs::copy_file(ct2() / f, d / "tiny" / f);
  }
  const std::string bin = test::read_text(ct2() / "model.bin");
  test::write_text(d / "tiny" / "model.bin", bin.substr(0, bin.size() / 2));
  try {
    load_whisper_model(d / "tiny", "cpu", "int8", d / "no-vad.bin");
    ADD_FAILURE() << "a truncated model loaded";
  } catch (const ModelFormatError& e) {
    EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
  }
}

// ---- the host object's speech operations ------------------------------------------------------

class FakeWindow : public PageWindow {
 public:
  void evaluate_script(const std::string& s) override {
    std::lock_guard lock(mu);
    scripts.push_back(s);
    cv.notify_all();
  }
  void show() override {}
  void hide() override {}
  void minimize() override {}
  bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& s : scripts) {
        if (s.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return scripts;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> scripts;
};

// A recogniser at the edge: records what it was asked, answers with fixed segments.
class FakeModel : public SpeechModel {
 public:
  std::vector<Segment> transcribe(const std::vector<float>& samples, const RecognizeOptions& o) override {
    calls++;
    last_count = samples.size();
    last = o;
    return segments;
  }
  std::vector<Segment> segments{{" hello "}};
  int calls = 0;
  size_t last_count = 0;
  RecognizeOptions last;
};

struct Host {
  explicit Host(std::function<void(const fs::path&)> prepare = {}) {
    test::use_app_dir(dir.path());
    fs::create_directories(app_paths().models_dir);
    if (prepare) prepare(dir.path());
    ApiDeps deps;
    deps.load_speech_model = [this](const std::string& d, const std::string& dev, const std::string& ct) {
      loads.push_back(d + "|" + dev + "|" + ct);
      return model;
    };
    api = std::make_unique<Api>(std::move(deps));
  }
  void install(const std::string& name) {
    fs::create_directories(app_paths().models_dir / name);
    std::ofstream(app_paths().models_dir / name / ".complete").close();
  }
  std::optional<std::string> run(std::vector<std::vector<float>> blocks, int rate) {
    auto buf = std::make_shared<AudioBuffer>();
    buf->blocks = std::move(blocks);
    return api->_transcribe(buf, rate);
  }
  TempDir dir;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::vector<std::string> loads;
  std::unique_ptr<Api> api;
};

TEST(SpeechApiTest, SampleCountEdgesAtDeviceRates) {
  struct Case { size_t captured; int rate; bool recognised; size_t handed; };
  const Case cases[] = {
      {3 * 4800, 48000, true, 4800},  {3 * 4800 - 1, 48000, false, 0}, {4800, 16000, true, 4800},
      {4799, 16000, false, 0},        {13231, 44100, true, 4800},      {0, 16000, false, 0},
  };
  for (const auto& c : cases) {
    Host h;
    h.api->_speech._model_obj.store(h.model);
    // Split over two blocks: they are joined in arrival order.
    std::vector<float> all(c.captured, 0.25f);
    std::vector<std::vector<float>> blocks;
    if (c.captured) {
      blocks.emplace_back(all.begin(), all.begin() + static_cast<long>(c.captured / 3));
      blocks.emplace_back(all.begin() + static_cast<long>(c.captured / 3), all.end());
    }
    const auto text = h.run(blocks, c.rate);
    EXPECT_EQ(text.has_value(), c.recognised) << c.captured << "@" << c.rate;
    EXPECT_EQ(h.model->calls, c.recognised ? 1 : 0);
    if (c.recognised) {
      EXPECT_EQ(h.model->last_count, c.handed);
      EXPECT_EQ(h.model->last.beam_size, 1);
      EXPECT_TRUE(h.model->last.vad);
    }
  }
}

TEST(SpeechApiTest, NoModelOrNoBlocksGiveNothing) {
  Host h;
  EXPECT_EQ(h.run({std::vector<float>(8000, 0.1f)}, 16000), std::nullopt);  // no model loaded
  h.api->_speech._model_obj.store(h.model);
  EXPECT_EQ(h.run({}, 16000), std::nullopt);
  EXPECT_EQ(h.model->calls, 0);
}

TEST(SpeechApiTest, SegmentsAreTrimmedAndJoined) {
  struct Case { std::vector<Segment> segments; std::optional<std::string> want; };
  const Case cases[] = {
      {{{"  Hello there. "}, {"\tHow are you?\n"}}, "Hello there. How are you?"},
      {{{" one "}, {"   "}, {" two"}}, "one two"},
      {{}, std::nullopt},
      {{{""}, {"  "}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Host h;
    h.model->segments = c.segments;
    h.api->_speech._model_obj.store(h.model);
    EXPECT_EQ(h.run({std::vector<float>(4800, 0.1f)}, 16000), c.want);
  }
}

TEST(SpeechApiTest, LanguageAndDictionaryReachTheRecogniser) {
  struct Case { const char* config; const char* dictionary; std::optional<std::string> language, prompt; };
  const Case cases[] = {
      {"{\"language\": \"auto\"}", nullptr, std::nullopt, std::nullopt},
      {"{}", nullptr, "en", std::nullopt},
      {"{\"language\": \"de\"}", "  Kubernetes  \n\n\r\nVESK\n  \n", "de", "Kubernetes, VESK"},
      {"{}", "\n  \n", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    Host h([&](const fs::path& d) {
      test::write_text(d / "config.json", c.config);
      if (c.dictionary) test::write_text(d / "dictionary.txt", c.dictionary);
    });
    h.api->_speech._model_obj.store(h.model);
    ASSERT_TRUE(h.run({std::vector<float>(4800, 0.1f)}, 16000));
    EXPECT_EQ(h.model->last.language, c.language) << c.config;
    EXPECT_EQ(h.model->last.initial_prompt, c.prompt) << c.config;
  }
}

TEST(SpeechApiTest, StartUpLoadFallsBackToAnInstalledModelAndSavesIt) {
  Host h([](const fs::path& d) { test::write_text(d / "config.json", "{\"model\": \"medium\"}"); });
  h.install("base");
  h.install("small");
  fs::create_directories(app_paths().models_dir / "tiny");  // no marker: not installed
  EXPECT_EQ(h.api->get_config()["model"], "base");
  EXPECT_EQ(h.api->get_installed_models(), Json::array({"base", "small"}));
  h.api->_load();
  ASSERT_EQ(h.loads.size(), 1u);
  EXPECT_EQ(h.loads[0], (app_paths().models_dir / "base").string() + "|cpu|int8");
  EXPECT_EQ(h.api->_speech._model_obj.load(), h.model);
  EXPECT_EQ(load_config()["model"], "base");
  EXPECT_EQ(h.api->_ready_status(), "Ready \xE2\x80\x94 base on cpu (int8)");
}

TEST(SpeechApiTest, NothingInstalledShowsTheInstallStatus) {
  Host h;
  auto w = std::make_shared<FakeWindow>();
  h.api->_set_settings_window(w);
  h.api->on_loaded();
  EXPECT_TRUE(h.api->get_config()["model"].is_null());
  const auto scripts = w->all();
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.back(), "setStatus('No model installed \xE2\x80\x94 open settings to download one', '')");
  EXPECT_TRUE(h.loads.empty());
}

TEST(SpeechApiTest, SwitchingModelsNeverFreesOneInUse) {
  // The first model blocks inside its recognition until the switch has happened.
  struct Blocking : SpeechModel {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::vector<Segment> transcribe(const std::vector<float>&, const RecognizeOptions&) override {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return {{"first"}};
    }
  };
  Host h;
  auto first = std::make_shared<Blocking>();
  std::weak_ptr<Blocking> watch = first;
  h.api->_speech._model_obj.store(first);
  first.reset();
  std::optional<std::string> result;
  std::thread worker([&] { result = h.run({std::vector<float>(4800, 0.1f)}, 16000); });
  {
    auto f = watch.lock();
    std::unique_lock lock(f->mu);
    f->cv.wait(lock, [&] { return f->entered; });
  }
  h.api->set_model("small");  // replaces the loaded model
  EXPECT_EQ(h.api->_speech._model_obj.load(), h.model);
  EXPECT_FALSE(watch.expired()) << "the model in use was freed by the switch";
  {
    auto f = watch.lock();
    std::lock_guard lock(f->mu);
    f->release = true;
    f->cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(result, "first");
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(load_config()["model"], "small");
}

TEST(SpeechApiTest, FailedSwitchKeepsThePreviousModel) {
  Host h;
  h.install("base");
  h.install("tiny");
  auto w = std::make_shared<FakeWindow>();
  h.api->_set_settings_window(w);
  h.api->set_model("base");
  const auto before = h.api->_speech._model_obj.load();
  h.model = nullptr;  // the loader builds nothing now
  EXPECT_ANY_THROW(h.api->set_model("tiny"));
  EXPECT_EQ(h.api->_speech._model_obj.load(), before);
  // What the page shows and what is saved is the model that is loaded.
  EXPECT_EQ(load_config()["model"], "base");
  EXPECT_EQ(h.api->get_config()["model"], "base");
  EXPECT_EQ(h.api->_ready_status(), "Ready \xE2\x80\x94 base on cpu (int8)");
  EXPECT_EQ(w->all().back(),
            "setStatus('Could not load tiny \xE2\x80\x94 the speech model tiny could not be built (still using base)', "
            "'red')");
  // Deleting the model that failed leaves the working one loaded.
  EXPECT_EQ(h.api->delete_model("tiny"), Json({{"ok", true}}));
  EXPECT_EQ(h.api->_speech._model_obj.load(), before);
  EXPECT_EQ(load_config()["model"], "base");
}

TEST(SpeechApiTest, ModelNamesThatLeaveTheModelsFolderAreRefused) {
  for (const char* name : {"../outside", "..", "a/b", "/etc", "", "x\\y"}) {
    SCOPED_TRACE(name);
    Host h;
    EXPECT_ANY_THROW(h.api->set_model(name));
    EXPECT_TRUE(h.loads.empty());
    EXPECT_EQ(h.api->_speech._model_obj.load(), nullptr);
  }
}

TEST(SpeechApiTest, FailedStartUpLoadSaysWhyAndFreesTheRecordButton) {
  Host h;
  h.install("base");
  h.model = nullptr;
  auto w = std::make_shared<FakeWindow>();
  h.api->_set_settings_window(w);
  h.api->_load();
  const auto scripts = w->all();
  ASSERT_GE(scripts.size(), 2u);
  EXPECT_EQ(scripts[scripts.size() - 2], "document.getElementById('record-btn').disabled = false");
  EXPECT_EQ(scripts.back(), "setStatus('Could not load base \xE2\x80\x94 the speech model base could not be built', 'red')");
  EXPECT_EQ(h.api->_speech._model_obj.load(), nullptr);
}

// The start-up load is still running when the user picks another model on the page: the
// user's later choice is the one that stays, whichever load ends first.
TEST(SpeechApiTest, SwitchDuringTheStartUpLoadEndsWithTheNewerChoice) {
  TempDir dir;
  test::use_app_dir(dir.path());
  for (const char* n : {"base", "small"}) {
    fs::create_directories(app_paths().models_dir / n);
    std::ofstream(app_paths().models_dir / n / ".complete").close();
  }
  test::write_text(dir / "config.json", "{\"model\": \"base\"}");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  auto base = std::make_shared<FakeModel>(), small = std::make_shared<FakeModel>();
  ApiDeps deps;
  deps.load_speech_model = [&](const std::string& d, const std::string&, const std::string&) -> std::shared_ptr<SpeechModel> {
    if (d.ends_with("base")) {
      entered.set_value();
      gate.wait();
      return base;
    }
    return small;
  };
  Api api(std::move(deps));
  std::thread startup([&] { api._load(); });
  entered.get_future().wait();
  api.set_model("small");
  release.set_value();
  startup.join();
  EXPECT_EQ(api._speech._model_obj.load(), small);
  EXPECT_EQ(api._speech.loaded_name(), "small");
  EXPECT_EQ(load_config()["model"], "small");
}

// True once no thread of this process carries `name` (within 30 s).
bool wait_until_no_thread_named(const std::string& name) {
  for (int i = 0; i < 3000; ++i) {
    bool found = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string n;
      std::getline(comm, n);
      found = found || n == name;
    }
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(TinyModels, StartUpLoadOfARealModelShowsItsStatuses) {
  TempDir app;
  test::use_app_dir(app.path());
  fs::create_directories(app_paths().models_dir);
  fs::copy(ct2(), app_paths().models_dir / "tiny");
  std::ofstream(app_paths().models_dir / "tiny" / ".complete").close();
  ApiDeps deps;
  complete_core_deps(deps);
  deps.cuda_probe = [] { return false; };
  Api api(std::move(deps));
  auto w = std::make_shared<FakeWindow>();
  api._set_settings_window(w);
  api.on_loaded();
  ASSERT_TRUE(w->wait_for("setStatus('Ready"));
  const auto s = w->all();
  const std::vector<std::string> want = {
      "setStatus('Loading tiny...', 'yellow')",
      "document.getElementById('record-btn').disabled = true",
      "document.getElementById('record-btn').disabled = false",
      "setStatus('Ready \xE2\x80\x94 tiny on cpu (int8)', 'green')",
  };
  std::vector<std::string> seen;
  for (const auto& x : s) {
    if (std::find(want.begin(), want.end(), x) != want.end()) seen.push_back(x);
  }
  EXPECT_EQ(seen, want);
  EXPECT_EQ(load_config()["model"], "tiny");
  EXPECT_NE(api._speech._model_obj.load(), nullptr);
  // The start-up task goes on after the ready status (the language-model hand-over) on a
  // thread nobody joins: let it end before the host object goes.
  EXPECT_TRUE(wait_until_no_thread_named("startup-load"));
}

}  // namespace
}  // namespace vesk
