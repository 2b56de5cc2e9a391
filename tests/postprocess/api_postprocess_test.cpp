/*
 * Runs the language-model side of Api against a tiny model file written for the tests, using the
 * real loader unless a test puts its own hook into ApiDeps. The fixture gives each test a fresh
 * app directory, installs models by placing a file and a completion marker there, and attaches a
 * fake settings window. Tests then load a model directly or through the background setter and
 * compare what that leaves behind: the published model pointer, the saved settings, the log and
 * the scripts pushed to the window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/api.h"
#include "core/logging.h"
#include "postprocess/llama_runtime.h"
#include "postprocess/llm_processor.h"
#include "tests/support/gguf_builder.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::TempDir;

// The settings window at the edge: records the pushed scripts.
class FakePage : public PageWindow {
 public:
  void evaluate_script(const std::string& s) override {
    // set_llm_model loads in the background, so a script may arrive while the test thread reads
    // the list.
    std::lock_guard l(mu);
    scripts.push_back(s);
  }
  void show() override {}
  void hide() override {}
  void minimize() override {}
  // Returns a copy and does not clear the list, so a test sees the scripts pushed since its
  // fixture was built.
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return scripts;
  }
  std::mutex mu;
  std::vector<std::string> scripts;
};

// Shared base of the plain and the parameterised tests. The model file is built once per suite,
// while the app directory, log and page are new for each test.
class LlmHost : public ::testing::Test {
 protected:
  // GoogleTest calls this for each suite derived from the fixture too. Suites run one after
  // another, so they can share the one static pointer, which the tear-down frees and clears.
  static void SetUpTestSuite() {
    models = new TempDir();
    test::GgufModelSpec spec;
    spec.favoured_token = test::kImEndToken;  // answers at once: ""
    test::write_gguf_model(*models / "tiny.gguf", spec);
  }
  static void TearDownTestSuite() {
    delete models;
    models = nullptr;
  }

  // The app directory must be set before app_paths() is read, here and in the Api that the test
  // creates later.
  void SetUp() override {
    test::use_app_dir(dir.path());
    fs::create_directories(app_paths().llm_models_dir);
  }

  // A test's own hooks must be in deps before this call. The page is attached straight after
  // construction, before any load, so the status of a failed load is recorded.
  std::unique_ptr<Api> make_api(ApiDeps deps = {}) {
    complete_core_deps(deps);
    auto api = std::make_unique<Api>(std::move(deps));
    api->_set_settings_window(page);
    return api;
  }
  // An installed model is a .gguf file plus an empty .complete marker. With with_file false only
  // the marker is written, which is enough for tests that list models without loading one. The
  // copy throws if the .gguf is already there.
  void install(const std::string& name, bool with_file = true) {
    if (with_file) fs::copy_file(*models / "tiny.gguf", app_paths().llm_models_dir / (name + ".gguf"));
    test::write_text(app_paths().llm_models_dir / (name + ".complete"), "");
  }
  std::string log_text() { return records.text(); }

  static TempDir* models;
  TempDir dir;
  // Must stay below dir: members are initialised in the order declared, and the log file lies in
  // that directory.
  test::LogCapture records{dir / "test.log"};
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
};
TempDir* LlmHost::models = nullptr;

TEST_F(LlmHost, LoadsAModelAndNamesItInTheSettings) {
  install("qwen2.5-1.5b");
  auto api = make_api();
  // This call loads on the calling thread, so its results can be checked at once, without the
  // polling that set_llm_model needs.
  api->_load_llm_model("qwen2.5-1.5b");
  auto llm = api->_processing._llm_obj.load();
  ASSERT_NE(llm, nullptr);
  EXPECT_EQ(llm->process("hi", "Fix."), "");
  EXPECT_EQ(api->_processing._llm_model_name, "qwen2.5-1.5b");
  EXPECT_EQ(load_config()["llm_model"], "qwen2.5-1.5b");
  EXPECT_NE(log_text().find("INFO vesk.api: Loading LLM qwen2.5-1.5b (gpu_layers=0)"), std::string::npos);
  EXPECT_NE(log_text().find("INFO vesk.api: LLM qwen2.5-1.5b loaded"), std::string::npos);
  EXPECT_TRUE(page->taken().empty());  // no status on success
}

// One way for a load to fail; name becomes the suffix of the test's name.
struct LoadFailure {
  const char* name;
  std::string contents;  // of the model file; "" = no file
};

class LlmLoadFailure : public LlmHost, public ::testing::WithParamInterface<LoadFailure> {};

// A failed load drops the model that served before, keeps the saved name, and says why.
TEST_P(LlmLoadFailure, ReportsAndLeavesNoModelLoaded) {
  install("qwen2.5-1.5b");
  auto api = make_api();
  api->_load_llm_model("qwen2.5-1.5b");
  // This second owner keeps the old model alive after Api has dropped its own pointer, as a
  // request in progress would.
  std::shared_ptr<PostProcessor> running = api->_processing._llm_obj.load();
  ASSERT_NE(running, nullptr);

  // In the missing_file case nothing is written, so the loader is handed a path with no file
  // behind it.
  if (!GetParam().contents.empty()) {
    test::write_text(app_paths().llm_models_dir / "llama-3.1-8b.gguf", GetParam().contents);
  }
  api->_load_llm_model("llama-3.1-8b");
  EXPECT_EQ(api->_processing._llm_obj.load(), nullptr);
  EXPECT_EQ(api->_processing._llm_model_name, "qwen2.5-1.5b");
  EXPECT_EQ(load_config()["llm_model"], "qwen2.5-1.5b");
  const auto scripts = page->taken();
  // Exactly one script, from the second load; the successful first load pushes no status.
  ASSERT_EQ(scripts.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix check. The three escaped
  // bytes are a dash in UTF-8.
  EXPECT_EQ(scripts[0].rfind("setStatus('LLM load failed \xE2\x80\x94 ", 0), 0u) << scripts[0];
  EXPECT_NE(scripts[0].find("', 'yellow')"), std::string::npos) << scripts[0];
  EXPECT_NE(log_text().find("ERROR vesk.api: LLM load failed: "), std::string::npos);
  // A request that holds the old model finishes with it.
  EXPECT_EQ(running->process("hi", "Fix."), "");
}

// corrupt_file opens with the GGUF magic and then breaks off into garbage, while not_gguf lacks
// the magic altogether. Case names may hold only letters, digits and underscores, because they
// become part of the test names.
INSTANTIATE_TEST_SUITE_P(Cases, LlmLoadFailure,
                         ::testing::Values(LoadFailure{"missing_file", ""},
                                           LoadFailure{"corrupt_file", "GGUF\x03garbage"},
                                           LoadFailure{"not_gguf", "hello"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LlmHost, NameThatLeavesTheModelFolderIsNotLoaded) {
  // The bytes are those of the tiny model, which loads in other tests, so bad contents cannot be
  // the reason for the failure.
  test::write_text(dir / "outside.gguf", test::read_text(*models / "tiny.gguf"));
  auto api = make_api();
  api->_load_llm_model("../outside");
  EXPECT_EQ(api->_processing._llm_obj.load(), nullptr);
  ASSERT_EQ(page->taken().size(), 1u);
  EXPECT_NE(page->taken()[0].find("LLM load failed"), std::string::npos);
  EXPECT_FALSE(api->is_llm_installed("../outside"));
}

TEST_F(LlmHost, MissingRuntimeGivesItsOwnWarning) {
  install("qwen2.5-1.5b");
  auto api = make_api();
  api->_load_llm_model("qwen2.5-1.5b");
  // The first load used the real library, so this also covers a runtime that is gone by the second
  // load: the model loaded before is dropped as well.
  set_llama_library("libvesk-no-such-llama.so.0");
  api->_load_llm_model("qwen2.5-1.5b");
  // The library name is global to the process. It is put back before the checks, since a failing
  // ASSERT leaves the function and later tests would otherwise look for the missing library.
  set_llama_library(kLlamaLibrary);
  EXPECT_EQ(api->_processing._llm_obj.load(), nullptr);
  const auto scripts = page->taken();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("runtime not installed"), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[0].find("', 'yellow')"), std::string::npos) << scripts[0];
  EXPECT_NE(log_text().find("WARNING vesk.api: LLM runtime (llama.cpp) is not installed"),
            std::string::npos);
  EXPECT_EQ(log_text().find("LLM load failed"), std::string::npos);
}

// Every layer goes to the chosen GPU, none without one; the log line keeps its form.
TEST_F(LlmHost, GpuLayersFollowTheDeviceChoice) {
  const ComputeDevice gpu{"Vulkan0", "Radeon 780M", "vulkan", 0};
  struct Case {
    std::vector<ComputeDevice> gpus;
    Json choice;  // null: not stored
    int layers;
    std::string device;
  };
  // With nothing stored, a GPU is used if the probe finds one. The second case has one GPU and no
  // settings file, so the loader must get -1 layers, meaning all of them, and "Vulkan0"; the third
  // has the same GPU but "cpu" stored, so it gets 0 and no device.
  const std::vector<Case> cases = {{{}, nullptr, 0, ""},
                                   {{gpu}, nullptr, -1, "Vulkan0"},
                                   {{gpu}, "cpu", 0, ""},
                                   {{gpu}, "Vulkan0", -1, "Vulkan0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice.dump() + " of " + std::to_string(c.gpus.size()));
    if (c.choice.is_null()) {
      // A load saves the model's name, so the previous round leaves a settings file behind.
      // Removing a file that does not exist is no error, which covers the first round.
      fs::remove(app_paths().config_file);
    } else {
      test::write_text(app_paths().config_file, Json{{"compute_device", c.choice}}.dump());
    }
    // Neither 99 nor "?" is expected by any case, so a loader that was never called fails the
    // checks.
    int seen = 99;
    std::string seen_device = "?";
    ApiDeps deps;
    deps.gpu_probe = [&c] { return c.gpus; };
    // Only the GPU choice is observed here; the real loader runs everywhere else.
    deps.load_post_processor = [&](const std::string& p, int layers, const std::string& device) {
      seen = layers;
      seen_device = device;
      // Loads with 0 layers whatever was asked for, so the cases that expect a GPU also pass on a
      // machine without one.
      return load_llm_processor(p, 0);
    };
    install("qwen2.5-1.5b");
    auto api = make_api(std::move(deps));
    api->_load_llm_model("qwen2.5-1.5b");
    EXPECT_EQ(seen, c.layers);
    EXPECT_EQ(seen_device, c.device);
    EXPECT_NE(log_text().find("(gpu_layers=" + std::to_string(c.layers) + ")"), std::string::npos);
    // The next round's install copies the file again, and that copy would throw if this one were
    // still there.
    fs::remove(app_paths().llm_models_dir / "qwen2.5-1.5b.gguf");
  }
}

TEST_F(LlmHost, SetLlmModelLoadsInTheBackground) {
  install("llama-3.1-8b");
  auto api = make_api();
  EXPECT_EQ(api->set_llm_model("llama-3.1-8b"), nullptr);
  // Waits at most 30 s (600 times 50 ms) and stops as soon as a model is published.
  for (int i = 0; i < 600 && !api->_processing._llm_obj.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(api->_processing._llm_obj.load(), nullptr);
  // The model appearing does not prove that its name has been saved yet, so the settings get a
  // wait of their own, up to 2 s.
  for (int i = 0; i < 100 && !load_config().contains("llm_model"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(load_config()["llm_model"], "llama-3.1-8b");
}

// While a new model loads, the old one keeps serving; the new one takes over when ready.
TEST_F(LlmHost, SwitchKeepsTheOldModelUntilTheNewOneHasLoaded) {
  install("qwen2.5-1.5b");
  install("llama-3.1-8b");
  // Holds the second load inside the loader until the test lets it go. The promise, future and
  // flag are declared before api because the hook refers to them, and so they are destroyed after
  // it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> loading{false};
  ApiDeps deps;
  deps.load_post_processor = [&](const std::string& p, int layers, const std::string& device) {
    // Only the second model waits. The first is loaded on the test's own thread, which would
    // otherwise block before it could reach set_value.
    if (p.find("llama-3.1-8b") != std::string::npos) {
      loading = true;
      released.wait();
    }
    return load_llm_processor(p, layers, device);
  };
  auto api = make_api(std::move(deps));
  api->_load_llm_model("qwen2.5-1.5b");
  const auto old = api->_processing._llm_obj.load();
  ASSERT_NE(old, nullptr);
  api->set_llm_model("llama-3.1-8b");
  while (!loading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loader is known to be blocked at this point, so this reads the pointer in the middle of
  // the switch.
  EXPECT_EQ(api->_processing._llm_obj.load(), old);
  release.set_value();
  for (int i = 0; i < 600 && api->_processing._llm_obj.load() == old; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The wait above also ends if the pointer becomes null, so both checks are needed to show that a
  // new model took over.
  EXPECT_NE(api->_processing._llm_obj.load(), old);
  EXPECT_NE(api->_processing._llm_obj.load(), nullptr);
  EXPECT_EQ(old->process("still usable", "Fix."), "");
}

// model and installed_models are the values get_llm_config must report for the given markers and
// saved name.
struct ConfigCase {
  const char* name;
  std::vector<std::string> installed;  // completion markers present
  Json saved;                          // llm_model in the settings (null: absent)
  Json model;
  Json installed_models;
};

class LlmConfig : public LlmHost, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(LlmConfig, ChoosesTheStartUpModel) {
  // Markers without model files: the start-up choice is made from the markers alone, and nothing
  // is loaded here.
  for (const auto& n : GetParam().installed) install(n, false);
  if (!GetParam().saved.is_null()) save_config(Json{{"llm_model", GetParam().saved}});
  auto api = make_api();
  const Json cfg = api->get_llm_config();
  EXPECT_EQ(cfg["model"], GetParam().model);
  EXPECT_EQ(cfg["installed_models"], GetParam().installed_models);
  // Only the model name was ever saved, so these are the defaults of a new app directory.
  EXPECT_EQ(cfg["active_id"], "default");
  EXPECT_EQ(cfg["instructions_list"].size(), 2u);
  EXPECT_EQ(cfg["process_enabled"], false);
}

// A saved name wins only if its marker is present; otherwise the first installed model is taken,
// or null if there is none. In nothing_saved the llama marker is written first, yet qwen is
// expected first in the list and as the model, so the order does not come from when the markers
// were written.
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmConfig,
    ::testing::Values(
        ConfigCase{"none_installed", {}, "qwen2.5-1.5b", nullptr, Json::array()},
        ConfigCase{"saved_installed", {"qwen2.5-1.5b", "llama-3.1-8b"}, "llama-3.1-8b",
                   "llama-3.1-8b", Json{"qwen2.5-1.5b", "llama-3.1-8b"}},
        ConfigCase{"saved_deleted_first_installed", {"llama-3.1-8b"}, "qwen2.5-1.5b",
                   "llama-3.1-8b", Json{"llama-3.1-8b"}},
        ConfigCase{"nothing_saved", {"llama-3.1-8b", "qwen2.5-1.5b"}, nullptr, "qwen2.5-1.5b",
                   Json{"qwen2.5-1.5b", "llama-3.1-8b"}},
        ConfigCase{"saved_empty", {"llama-3.1-8b"}, "", "llama-3.1-8b", Json{"llama-3.1-8b"}},
        ConfigCase{"unknown_marker_ignored", {"mistral"}, nullptr, nullptr, Json::array()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LlmHost, ProcessEnabledTakesTruthiness) {
  auto api = make_api();
  struct Case { Json in; bool on; };
  // Null, zero, and empty strings, arrays and objects count as off. What a container or string
  // holds does not matter: "no" and [0] are both on because they are not empty.
  const std::vector<Case> cases = {
      {true, true}, {false, false}, {nullptr, false}, {0, false}, {0.0, false}, {"", false},
      {Json::array(), false}, {Json::object(), false}, {1, true}, {"no", true},
      {Json::array({0}), true}, {Json{{"a", 1}}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(api->set_process_enabled(c.in), nullptr);
    // The running flag, the reported settings and the saved file must agree, and the last two must
    // hold a real boolean rather than the value passed in.
    EXPECT_EQ(api->_processing._process_enabled.load(), c.on);
    EXPECT_EQ(api->get_llm_config()["process_enabled"], c.on);
    EXPECT_EQ(load_config()["process_enabled"], c.on);
  }
}

TEST_F(LlmHost, SwitchingProcessingOffKeepsTheModel) {
  install("qwen2.5-1.5b");
  auto api = make_api();
  api->_load_llm_model("qwen2.5-1.5b");
  api->set_process_enabled(true);
  api->set_process_enabled(false);
  // Switching off clears only the flag; the loaded model stays published.
  EXPECT_NE(api->_processing._llm_obj.load(), nullptr);
  EXPECT_EQ(load_config()["process_enabled"], false);
}

}  // namespace
}  // namespace vesk
