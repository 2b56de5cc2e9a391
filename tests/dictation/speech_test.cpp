#include <gtest/gtest.h>

#include <future>
#include <whisper.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <ggml.h>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/api.h"
#include "core/compute.h"
#include "core/logging.h"
#include "core/paths.h"
#include "dictation/recognizer.h"
#include "dictation/whisper_loader.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/fake_whisper.h"
#include "tests/dictation/speech_eval.h"
#include "tests/dictation/speech_mixes.h"
#include "tests/support/clock_audio.h"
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
  opt.trim_window = false;  // one window each, whatever the random weights give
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

// The engine's info lines (the model and its buffers, on every load and pass) stay out of the
// log at its usual level and are all there at DEBUG.
TEST_F(TinyModels, EngineInfoLinesAreDebugOnly) {
  for (const LogLevel threshold : {LogLevel::Info, LogLevel::Debug}) {
    SCOPED_TRACE(level_name(threshold));
    TempDir logs;
    RotatingLogFile file(logs / "vesk.log");
    ASSERT_TRUE(file.open());
    set_log_file(&file);
    set_log_threshold(threshold);
    try {
      load_whisper_model(ct2(), "cpu", "float16", ct2() / "no-vad.bin");
    } catch (...) {
      set_log_file(nullptr);
      set_log_threshold(LogLevel::Info);
      throw;
    }
    set_log_file(nullptr);
    set_log_threshold(LogLevel::Info);
    const std::string text = test::read_text(logs / "vesk.log");
    if (threshold == LogLevel::Info) {
      EXPECT_EQ(text.find(" whisper: "), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("DEBUG whisper: whisper_model_load: n_vocab       = 51865"), std::string::npos) << text;
      EXPECT_EQ(text.find("INFO whisper: "), std::string::npos) << text;
    }
  }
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
      // Cut to its speech already: whisper.cpp's own silence filter is not asked for.
      EXPECT_FALSE(h.model->last.vad);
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

// A model folder put in place by hand (no download's marker) counts as installed when the
// loader takes it: under a catalogue name or any other (listed after the catalogue); one the
// loader refuses says why in the Models tab's row, and is taken once it is mended.
TEST(SpeechApiTest, AFolderPutInPlaceByHandIsInstalledWhenTheLoaderTakesIt) {
  Host h;
  const fs::path models = app_paths().models_dir;
  // `files` of the trained model linked into models/<name>.
  auto place = [&](const std::string& name, std::vector<std::string> files) {
    fs::create_directories(models / name);
    for (const auto& f : files) fs::create_symlink(test::trained_tiny_en() / f, models / name / f);
  };
  const std::vector<std::string> whole = {"model.bin", "config.json", "vocabulary.json", "preprocessor_config.json"};
  place("tiny", whole);
  place("tiny.en-mine", whole);
  place(".hidden", whole);     // hidden folders are the downloads' own
  place("small", {"model.bin", "config.json"});  // no vocabulary
  place("base", {"vocabulary.json"});
  test::write_text(models / "base" / "model.bin", "not a model");
  place("medium", {});  // an empty folder
  struct Row {
    std::string name;
    bool installed;
    const char* problem;  // part of the row's reason; "" none
  };
  const Row rows[] = {{"tiny", true, ""},
                      {"base", false, "model.bin"},
                      {"small", false, "vocabulary"},
                      {"medium", false, "no model.bin"},
                      {"large", false, ""},
                      // A folder of the user's own name, listed after the catalogue.
                      {"tiny.en-mine", true, ""}};
  const Json listed = h.api->get_all_models();
  ASSERT_EQ(listed.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(listed[i]["name"], rows[i].name);
    EXPECT_EQ(listed[i]["installed"], rows[i].installed);
    EXPECT_EQ(h.api->is_model_installed(rows[i].name), rows[i].installed);
    if (*rows[i].problem) {
      ASSERT_TRUE(listed[i].contains("problem")) << listed[i];
      EXPECT_NE(listed[i]["problem"].get<std::string>().find(rows[i].problem), std::string::npos) << listed[i];
    } else {
      EXPECT_FALSE(listed[i].contains("problem")) << listed[i];
    }
  }
  EXPECT_EQ(h.api->get_installed_models(), Json::array({"tiny", "tiny.en-mine"}));
  EXPECT_FALSE(h.api->is_model_installed(".hidden"));
  EXPECT_FALSE(h.api->is_model_installed(".."));

  // The missing vocabulary arrives: the folder is checked again and taken.
  fs::create_symlink(test::trained_tiny_en() / "vocabulary.json", models / "small" / "vocabulary.json");
  EXPECT_EQ(h.api->get_installed_models(), Json::array({"tiny", "small", "tiny.en-mine"}));

  // A name of the user's own is chosen and loaded like any other.
  h.api->set_model("tiny.en-mine");
  ASSERT_EQ(h.loads.size(), 1u);
  EXPECT_EQ(h.loads[0], (models / "tiny.en-mine").string() + "|cpu|int8");
  EXPECT_EQ(h.api->get_config()["model"], "tiny.en-mine");
}

// The model the settings name has gone (its folder deleted or moved): the start says which,
// offers its download, and with another model installed uses that one and says so.
TEST(SpeechApiTest, AMissingConfiguredModelIsNamedAndItsDownloadOffered) {
  struct Case {
    const char* label;
    const char* saved;
    std::vector<std::string> installed;
    std::vector<std::string> scripts;  // among the page's scripts, in this order
    bool loads;
  };
  const std::string dash = "\xE2\x80\x94";
  const Case cases[] = {
      {"nothing else installed", "tiny", {},
       {"setStatus('The speech model tiny is missing from the models folder " + dash + " download it again', 'red')",
        "offerModelDownload('tiny')"},
       false},
      {"another installed", "tiny", {"base"},
       {"setStatus('Loading base...', 'yellow')",
        "showNotice('The speech model tiny is missing from the models folder; base is used instead.')",
        "offerModelDownload('tiny')"},
       true},
      {"not in the catalogue", "my-own", {},
       {"setStatus('The speech model my-own is missing from the models folder " + dash +
        " download a model on the Models tab', 'red')"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Host h([&](const fs::path& d) {
      test::write_text(d / "config.json", std::string("{\"model\": \"") + c.saved + "\"}");
    });
    for (const auto& n : c.installed) h.install(n);
    auto w = std::make_shared<FakeWindow>();
    h.api->_set_settings_window(w);
    h.api->on_loaded();
    const auto scripts = w->all();
    auto at = scripts.begin();
    for (const auto& expected : c.scripts) {
      at = std::find(at, scripts.end(), expected);
      ASSERT_NE(at, scripts.end()) << expected;
    }
    for (const auto& s : scripts) EXPECT_EQ(s.find("No model installed"), std::string::npos) << s;
    // The download is offered once, and only for a model of the catalogue.
    EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(), [](const std::string& s) { return s.rfind("offerModelDownload", 0) == 0; }),
              c.saved == std::string("tiny") ? 1 : 0);
    EXPECT_TRUE(w->wait_for(c.loads ? "Ready" : "setStatus", std::chrono::seconds(10)));
  }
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

// The program ends (its host object goes) while the start-up load still runs: the host waits
// for the load, which goes on to use the features, instead of freeing them under it.
TEST(SpeechApiTest, TheHostObjectOutlivesItsStartUpLoad) {
  TempDir dir;
  test::use_app_dir(dir.path());
  fs::create_directories(app_paths().models_dir / "base");
  std::ofstream(app_paths().models_dir / "base" / ".complete").close();
  test::write_text(dir / "config.json", "{\"model\": \"base\"}");
  std::promise<void> release, entered;
  std::shared_future<void> gate = release.get_future().share();
  auto model = std::make_shared<FakeModel>();
  ApiDeps deps;
  deps.load_speech_model = [&](const std::string&, const std::string&, const std::string&) -> std::shared_ptr<SpeechModel> {
    entered.set_value();
    gate.wait();
    return model;
  };
  auto api = std::make_unique<Api>(std::move(deps));
  api->on_loaded();
  entered.get_future().wait();
  auto gone = std::async(std::launch::async, [&] { api.reset(); });
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  gone.get();
  EXPECT_EQ(api, nullptr);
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
  deps.gpu_probe = [] { return std::vector<ComputeDevice>{}; };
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


// ---- the trained tiny.en model on real speech -------------------------------------------------

std::string joined(const std::vector<Segment>& segments) {
  std::string text;
  for (const auto& s : segments) text += s.text + " ";
  return text;
}

const std::vector<float>& jfk_audio() {
  static const std::vector<float> audio = test::read_wav16(test::test_data("jfk.wav"));
  return audio;
}

std::vector<std::string> jfk_words() { return test::normalised_words(test::reference_transcript("jfk.wav")); }

std::shared_ptr<WhisperSpeechModel> load_real(const fs::path& dir, const std::string& compute) {
  return load_whisper_model(dir, "cpu", compute, test::test_data("silero-v6.2.0-ggml.bin"));
}

std::string recognise_jfk(WhisperSpeechModel& model, bool trim = true) {
  RecognizeOptions o;
  o.language = "en";
  o.trim_window = trim;
  return joined(model.transcribe(jfk_audio(), o));
}

TEST(RealSpeechTest, EveryComputeTypeGivesTheKnownSentence) {
  // int8: Q8_0 weights (the CPU path); float16: the GPU path's weights, run here on the CPU;
  // float32: the weights as stored, widened.
  for (const char* compute : {"int8", "float16", "float32"}) {
    SCOPED_TRACE(compute);
    auto model = load_real(test::trained_tiny_en(), compute);
    EXPECT_EQ(test::normalised_words(recognise_jfk(*model)), jfk_words());
  }
}

TEST(RealSpeechTest, FoldersQuantisedByTheConverterGiveTheKnownSentence) {
  TempDir d;
  for (const char* quantization : {"int8", "int8_float16"}) {
    const fs::path folder = d / quantization;
    test::write_quantised_copy(test::trained_tiny_en(), folder, quantization);
    const Ct2Model m = Ct2Model::open(folder / "model.bin");
    ASSERT_EQ(m.require("decoder/embeddings/weight").type, Ct2Type::Int8);
    ASSERT_NE(m.find("encoder/conv1/weight_scale"), nullptr);
    EXPECT_EQ(m.require("encoder/layer_norm/gamma").type, Ct2Type::Float16);
    // int8 rows go into Q8_0 as they are; float16 goes through float.
    for (const char* compute : {"int8", "float16"}) {
      SCOPED_TRACE(std::string(quantization) + " as " + compute);
      auto model = load_real(folder, compute);
      EXPECT_EQ(test::normalised_words(recognise_jfk(*model)), jfk_words());
    }
  }
}

// The tensors of a whisper.cpp model stream, by name: type, shape and data.
struct GgmlTensor {
  int type = 0;
  std::vector<int64_t> ne;
  std::string data;
};

std::map<std::string, GgmlTensor> ggml_tensors_of(const std::string& b) {
  size_t at = 0;
  auto i32 = [&] {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    at += 4;
    return v;
  };
  at = 4 + 11 * 4;  // magic, hyper-parameters
  const int32_t mels = i32(), bins = i32();
  at += static_cast<size_t>(mels) * bins * 4;
  const int32_t tokens = i32();
  for (int32_t i = 0; i < tokens; ++i) at += static_cast<size_t>(i32());
  std::map<std::string, GgmlTensor> out;
  while (at < b.size()) {
    const int32_t dims = i32(), name_len = i32();
    GgmlTensor t;
    t.type = i32();
    int64_t n = 1;
    for (int32_t k = 0; k < dims; ++k) {
      t.ne.push_back(i32());
      n *= t.ne.back();
    }
    const std::string name = b.substr(at, static_cast<size_t>(name_len));
    at += static_cast<size_t>(name_len);
    const size_t bytes = ggml_row_size(static_cast<ggml_type>(t.type), t.ne[0]) * static_cast<size_t>(n / t.ne[0]);
    t.data = b.substr(at, bytes);
    at += bytes;
    out[name] = std::move(t);
  }
  return out;
}

std::vector<float> to_floats(const GgmlTensor& t) {
  int64_t n = 1;
  for (auto x : t.ne) n *= x;
  std::vector<float> f(static_cast<size_t>(n));
  const auto* traits = ggml_get_type_traits(static_cast<ggml_type>(t.type));
  if (t.type == GGML_TYPE_F32) std::memcpy(f.data(), t.data.data(), f.size() * 4);
  else traits->to_float(t.data.data(), f.data(), n);
  return f;
}

TEST(RealSpeechTest, Int8WeightsKeepTheirValuesInEveryWeightType) {
  TempDir d;
  test::write_quantised_copy(test::trained_tiny_en(), d / "int8", "int8");
  write_whisper_stream(test::trained_tiny_en(), WeightType::F32, d / "float.bin");
  write_whisper_stream(d / "int8", WeightType::F32, d / "dequantised.bin");
  write_whisper_stream(d / "int8", WeightType::Q8_0, d / "q8.bin");
  const auto original = ggml_tensors_of(test::read_text(d / "float.bin"));
  const auto dequantised = ggml_tensors_of(test::read_text(d / "dequantised.bin"));
  const auto q8 = ggml_tensors_of(test::read_text(d / "q8.bin"));
  const Ct2Model m = Ct2Model::open(d / "int8" / "model.bin");
  // Fused projections are split, so rows of the key come from the middle of linear_0.
  struct Case { const char* tensor; const char* scale; uint64_t first_row; };
  const Case cases[] = {
      {"decoder.token_embedding.weight", "decoder/embeddings/weight_scale", 0},
      {"encoder.blocks.1.attn.key.weight", "encoder/layer_1/self_attention/linear_0/weight_scale", 384},
      {"decoder.blocks.2.cross_attn.value.weight", "decoder/layer_2/attention/linear_1/weight_scale", 384},
      {"encoder.blocks.3.mlp.2.weight", "encoder/layer_3/ffn/linear_1/weight_scale", 0},
      {"encoder.conv2.weight", "encoder/conv2/weight_scale", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tensor);
    const auto a = to_floats(original.at(c.tensor));
    const auto b = to_floats(dequantised.at(c.tensor));
    ASSERT_EQ(a.size(), b.size());
    const auto scales = m.read_all(m.require(c.scale));
    std::string weight = c.scale;
    weight.resize(weight.size() - 6);  // without "_scale"
    const size_t per_row = m.require(weight).row_elements();
    // Dequantised values are within half a step of the original, the step being its row's.
    for (size_t i = 0; i < a.size(); ++i) {
      const float step = 1.0f / scales[c.first_row + i / per_row];
      ASSERT_LE(std::fabs(a[i] - b[i]), 0.5f * step * 1.001f) << i;
    }
    // Q8_0 from int8 holds the same values up to its float16 block factor.
    const auto& t = q8.at(c.tensor);
    if (t.type == GGML_TYPE_Q8_0) {
      const auto q = to_floats(t);
      for (size_t i = 0; i < b.size(); ++i) ASSERT_NEAR(q[i], b[i], std::fabs(b[i]) * 0x1p-10f + 1e-30f) << i;
    } else {
      EXPECT_EQ(t.type, GGML_TYPE_F16);  // convolutions
    }
  }
}

TEST(RealSpeechTest, HostRecognitionGivesTheKnownSentence) {
  TempDir app;
  test::use_app_dir(app.path());
  test::write_text(app / "config.json", "{\"language\": \"en\"}");
  test::install_trained_tiny_en();
  ApiDeps deps;
  complete_core_deps(deps);
  deps.cuda_probe = [] { return false; };
  deps.gpu_probe = [] { return std::vector<ComputeDevice>{}; };
  Api api(std::move(deps));
  api.set_model("tiny");
  for (int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    auto buf = std::make_shared<AudioBuffer>();
    const auto& audio = jfk_audio();
    // Blocks of 1024 frames, as a capture delivers them; at 48 kHz each sample three times.
    std::vector<float> captured;
    for (float x : audio) captured.insert(captured.end(), rate / 16000, x);
    for (size_t at = 0; at < captured.size(); at += 1024) {
      buf->blocks.emplace_back(captured.begin() + static_cast<long>(at),
                               captured.begin() + static_cast<long>(std::min(captured.size(), at + 1024)));
    }
    const auto text = api._transcribe(buf, rate);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(test::normalised_words(*text), jfk_words()) << *text;
  }
}

TEST(RealSpeechTest, TrimmedAndFullWindowsGiveTheSameWords) {
  auto model = load_real(test::trained_tiny_en(), "int8");
  const std::string trimmed = recognise_jfk(*model, true);
  const auto fast = model->last_stats();
  EXPECT_TRUE(fast.trimmed);
  EXPECT_EQ(fast.audio_ctx, trimmed_audio_ctx(jfk_audio().size(), 1500));
  EXPECT_LT(fast.audio_ctx, 1500);
  EXPECT_EQ(fast.rejected, "");
  const std::string full = recognise_jfk(*model, false);
  const auto slow = model->last_stats();
  EXPECT_FALSE(slow.trimmed);
  EXPECT_EQ(slow.audio_ctx, 1500);
  EXPECT_EQ(test::normalised_words(trimmed), jfk_words());
  EXPECT_EQ(test::normalised_words(full), jfk_words());
}

// Recognition depends on the samples alone: the same stretch of speech gives the same tokens
// first, after a longer recognition and after a shorter one.
TEST(RealSpeechTest, TheSameSamplesGiveTheSameTokensWhateverWasRecognisedBefore) {
  auto model = load_real(test::trained_tiny_en(), "int8");
  const std::vector<float> wiki = test::read_wav16(test::test_data("en-Wikipedia-Ignore_All_Rules.wav"));
  ASSERT_GT(wiki.size(), 16000u * 41);
  const std::vector<float> opening(wiki.begin(), wiki.begin() + 16000 * 31 / 2);
  const std::vector<float> longer(wiki.begin() + 16000 * 31 / 2, wiki.begin() + 16000 * 40);
  RecognizeOptions o;
  o.language = "en";
  o.timestamps = true;
  model->transcribe(opening, o);
  const std::vector<int> first = model->last_tokens();
  ASSERT_FALSE(first.empty());
  for (const std::vector<float>* before : {&longer, &jfk_audio(), &longer}) {
    model->transcribe(*before, o);
    model->transcribe(opening, o);
    EXPECT_TRUE(model->last_stats().trimmed);
    EXPECT_EQ(model->last_tokens(), first) << before->size();
  }
}

// The number of threads follows the free cores, so it must not change the arithmetic: two
// mixes whose words flash attention changed at 2 and at 8 threads give the same tokens at
// any count.
TEST(RealSpeechTest, TheSameSamplesGiveTheSameTokensOnAnyNumberOfThreads) {
  auto model = load_real(test::trained_tiny_en(), "int8");
  const auto mixes = test::speech_mixes();
  RecognizeOptions o;
  o.language = "en";
  o.vad = false;
  std::vector<std::vector<int>> first;
  for (int threads : {4, 2, 8}) {
    WhisperRunSettings s;
    s.threads = threads;
    model->set_run_settings(s);
    for (size_t i : {1u, 2u}) {
      const std::string text = joined_segments(model->transcribe(mixes.at(i).samples(), o));
      if (first.size() < 2) {
        first.push_back(model->last_tokens());
        ASSERT_GT(test::normalised_words(text).size(), 30u) << text;
      } else {
        EXPECT_EQ(model->last_tokens(), first[i - 1]) << "mix " << i << ", " << threads << " threads: " << text;
      }
    }
  }
}

// Cores that other programs keep busy are not counted as free; when this process may use some
// processors only, threads busy on the others do not count.
TEST(ComputeTest, BusyCoresAreNotFree) {
  EXPECT_GE(free_physical_cores(), 1);
  EXPECT_LE(free_physical_cores(), physical_cores());
  {
    test::BusyCores busy(physical_cores());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(free_physical_cores(), 1);
  }
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  ASSERT_GE(cpus.size(), 2u);
  // Busy threads on one processor count there and not on another, however busy other tests
  // keep the machine (they can only add to both counts).
  const int first = cpus.front(), last = cpus.back();
  constexpr int kBusy = 40;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(last, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    test::BusyCores busy(kBusy);
    // Every one of them is soon runnable there, and stays so (under the sanitizers a thread
    // that has just started may wait on a lock for a moment).
    int there = 0;
    for (int i = 0; i < 40 && there < kBusy; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      there = runnable_threads_on({last});
    }
    EXPECT_GE(there, kBusy);
    EXPECT_LT(runnable_threads_on({first}), kBusy);
    // Pinned to that processor, this process has one core, and it is busy.
    EXPECT_EQ(free_physical_cores(), 1);
  }).join();
}

TEST(RealSpeechTest, ACancelledRecognitionEndsAtOnceWithoutARetry) {
  auto model = load_real(test::trained_tiny_en(), "int8");
  std::atomic<bool> cancel{false};
  RecognizeOptions o;
  o.language = "en";
  o.cancel = &cancel;
  // Set while it runs (jfk.wav takes most of a second), as a stop does: it ends early instead
  // of giving text or trying the whole window.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  EXPECT_THROW(model->transcribe(jfk_audio(), o), RecognitionCancelled);
  stopper.join();
  // Unset, the same call gives the sentence.
  cancel = false;
  std::string text;
  for (const auto& s : model->transcribe(jfk_audio(), o)) text += s.text;
  EXPECT_EQ(test::normalised_words(text), jfk_words());
}

TEST(RealSpeechTest, RecognitionWaitsWhileTheLanguageModelHasTheCores) {
  auto model = load_real(test::trained_tiny_en(), "int8");
  auto turn = take_compute_turn();  // as an answer of the language model holds it
  auto text = std::async(std::launch::async, [&] { return recognise_jfk(*model, true); });
  EXPECT_EQ(text.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  turn.unlock();
  EXPECT_EQ(test::normalised_words(text.get()), jfk_words());
}

TEST(RealSpeechTest, TextSoFarAndDictionaryGoInOneCall) {
  // The second half of the sentence, recognised after the first half's text, with a
  // dictionary: the stretch's own words come out, not the text before them.
  auto model = load_real(test::trained_tiny_en(), "int8");
  const auto& audio = jfk_audio();
  RecognizeOptions o;
  o.language = "en";
  o.initial_prompt = "Kennedy, Americans";
  o.previous_text = "And so, my fellow Americans, ask not what your country can do for you;";
  // "ask what you can do for your country" starts after 7.5 s of the recording.
  const std::vector<float> tail(audio.begin() + 16000 * 15 / 2, audio.end());
  const auto words = test::normalised_words(joined(model->transcribe(tail, o)));
  const std::vector<std::string> want = {"ask", "what", "you", "can", "do", "for", "your", "country"};
  EXPECT_EQ(words, want);
  EXPECT_TRUE(model->last_stats().trimmed);
}

TEST_F(TinyModels, ARejectedTrimmedResultIsRecognisedAgainInHalvesNeverInALargerWindow) {
  // Random weights never reach an end of text: the trimmed pass runs into its token budget and
  // is rejected. Each half is then recognised in a window of its own, never larger than the
  // first (the whole window it once fell back to cost up to three budgets and 1500 frames).
  auto model = load_whisper_model(ct2(), "cpu", "int8", ct2() / "no-vad.bin");
  WhisperRunSettings run;
  run.threads = 2;
  run.temperature_inc = 0.0f;
  run.no_timestamps = true;  // random timestamps would cut a window into many
  model->set_run_settings(run);
  RecognizeOptions o;
  o.language = "en";
  o.vad = false;
  // Nine seconds: a budget below the decoder's own limit of 224 tokens.
  const std::vector<float> audio(jfk_audio().begin(), jfk_audio().begin() + 9 * 16000);
  ASSERT_LT(trimmed_token_budget(audio.size()), 224);
  EXPECT_TRUE(model->transcribe(audio, o).empty());
  const auto stats = model->last_stats();
  EXPECT_EQ(stats.rejected, "it ran past its token budget");
  EXPECT_TRUE(stats.trimmed);
  EXPECT_EQ(stats.audio_ctx, trimmed_audio_ctx(audio.size(), 1500));
  EXPECT_EQ(stats.passes, 3);  // the whole, then each half once
  EXPECT_LT(stats.decode_steps, 3 * trimmed_token_budget(audio.size()));
  // Shorter than 4 s: rejected, and not split.
  const std::vector<float> short_audio(audio.begin(), audio.begin() + 3 * 16000);
  EXPECT_TRUE(model->transcribe(short_audio, o).empty());
  EXPECT_EQ(model->last_stats().passes, 1);
  EXPECT_EQ(model->last_stats().rejected, "it ran past its token budget");
}

// The split point of rejected samples falls in the quietest moment of their middle third.
TEST(TrimmedWindowTest, RejectedSamplesAreSplitInTheirQuietestMomentInTheMiddle) {
  std::vector<float> loud(16000 * 9);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  auto with_gap = [&](size_t at) {
    auto s = loud;
    std::fill(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + 1600), 0.0f);
    return s;
  };
  const size_t at = quiet_split_point(with_gap(16000 * 4));
  EXPECT_GE(at, 16000u * 4);
  EXPECT_LE(at, 16000u * 4 + 1600);
  // A silence outside the middle third is not where it is split.
  const size_t mid = quiet_split_point(with_gap(16000));
  EXPECT_GE(mid, loud.size() / 3);
  EXPECT_LE(mid, 2 * loud.size() / 3);
}

TEST(NonSpeechTest, WhispersDescriptionsOfSoundsAreNeverText) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {" [BLANK_AUDIO]", ""},
      {" [MUSIC]", ""},
      {" (silence)", ""},
      {" (wind blowing)", ""},
      {" [ Inaudible ]", ""},
      {" [blank_audio]", ""},
      {" *sighs*", ""},
      {" \xE2\x99\xAA \xE2\x99\xAA", ""},  // music signs
      {" .", ""},                       // no word left
      {" - ...", ""},
      {" He might even have been made amiable himself. [BLANK_AUDIO] And Mr. John Dashwood had",
       " He might even have been made amiable himself. And Mr. John Dashwood had"},
      {" the end [MUSIC].", " the end."},
      {" Hello, [BLANK_AUDIO], there", " Hello, there"},
      {"(coughs) Good morning.", "Good morning."},
      {" Ask not what your country can do for you.", " Ask not what your country can do for you."},
      {" 3.5 percent, or 4: no more", " 3.5 percent, or 4: no more"},  // untouched without a marker
      {" an (unclosed thought", " an (unclosed thought"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_non_speech(c.in), c.out) << c.in;
}

// The benchmark's punctuation figure: marks and sentence capitals of the reference counted at
// the words both texts have.
TEST(PunctuationFigureTest, MarksAndSentenceCapitalsCountAtTheSameWords) {
  struct Case { std::string reference, text; size_t marks, matched; };
  const Case cases[] = {
      {"And so, my fellow Americans, ask not. What", "And so, my fellow Americans, ask not. What", 5, 5},
      {"And so, my fellow Americans, ask not. What", "And so my fellow Americans ask not what", 5, 1},
      {"And so, my fellow Americans, ask not. What", "and so; my fellow Americans, ask not? What", 5, 2},
      // Words only one text has carry no marks: "today." is not compared.
      {"Call me today. Thanks.", "Call me. Thanks.", 3, 3},
      {"", "Hello.", 0, 0},
  };
  for (const auto& c : cases) {
    const auto m = test::punctuation_match(c.reference, c.text);
    EXPECT_EQ(m.marks, c.marks) << c.reference << " | " << c.text;
    EXPECT_EQ(m.matched, c.matched) << c.reference << " | " << c.text;
  }
}

TEST(TrimmedWindowTest, WindowBudgetAndLoopRules) {
  struct Window { size_t samples; int want; };
  const Window windows[] = {
      {16000, 512},           // 1 s: the floor
      {16000 * 9, 512},       // 450 frames and half a second
      {16000 * 11, 768},      // 550 frames and half a second, up to whole blocks of 256
      {999 * 320, 1024},      // 999 frames and half a second fill four blocks
      {999 * 320 + 1, 1280},  // a part frame counts whole
      {16000 * 25, 1280},     // 1275 frames: five blocks, still short of the full window
      {16000 * 26, 0},        // 1325 frames round up past the full window
      {16000 * 29, 0},
      {16000 * 60, 0},
  };
  for (const auto& w : windows) EXPECT_EQ(trimmed_audio_ctx(w.samples, 1500), w.want) << w.samples;
  EXPECT_EQ(trimmed_audio_ctx(16000, 448), 0);  // a model with a short window is never trimmed
  // The budget grows with the audio and leaves room for fast speech (6 tokens a second).
  for (size_t seconds : {1u, 5u, 11u, 28u}) {
    const int budget = trimmed_token_budget(16000 * seconds);
    EXPECT_GE(budget, static_cast<int>(6 * seconds + 16)) << seconds;
    EXPECT_LT(budget, trimmed_token_budget(16000 * (seconds + 5)));
  }
  struct Loop { std::vector<int> tokens; bool loop; };
  const Loop loops[] = {
      {{1, 2, 3, 4, 5, 6}, false},
      {{7, 7, 7, 7}, false},             // four of one token: "no no no no"
      {{9, 7, 7, 7, 7, 7}, true},        // five
      {{1, 2, 1, 2, 1, 2}, false},       // three of two tokens
      {{5, 1, 2, 1, 2, 1, 2, 1, 2}, true},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
        15, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
        13, 14, 15, 16}, true},         // a sentence of 16 tokens four times
      {{}, false},
  };
  for (const auto& l : loops) EXPECT_EQ(has_repetition_loop(l.tokens), l.loop) << ::testing::PrintToString(l.tokens);
}

// Whether a model takes other languages than English comes from the model itself: the trained
// tiny.en has English alone, a multilingual tiny (51865 tokens) every language; the holder
// tells it for the language hotkey and `vesk --language`.
TEST_F(TinyModels, EnglishOnlyModelsAreToldFromMultilingualOnes) {
  auto english = load_real(test::trained_tiny_en(), "int8");
  EXPECT_FALSE(english->multilingual());
  EXPECT_TRUE(load_real(ct2(), "int8")->multilingual());
  TempDir dir;
  test::use_app_dir(dir.path());
  Settings config;
  SpeechHolder holder(config, {}, false);
  EXPECT_FALSE(holder.english_only()) << "no model loaded";
  holder._model_obj.store(english);
  EXPECT_TRUE(holder.english_only());
}

}  // namespace
}  // namespace vesk
