// Where recognition and the language model run. The suites below run in processes of their own
// (see CMakeLists.txt), because ggml's Vulkan backend reads its environment once per process:
//   ComputeChoiceTest   the stored choice and the page's list, with GPUs described by hand;
//   VulkanDevice        Mesa's lavapipe made visible: a real Vulkan device that runs on the CPU;
//   NoVulkanDriver      no Vulkan driver at all: everything as on a machine without a GPU.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/api.h"
#include "core/compute_devices.h"
#include "core/logging.h"
#include "core/paths.h"
#include "dictation/whisper_speech.h"
#include "postprocess/llm_processor.h"
#include "tests/dictation/speech_eval.h"
#include "tests/support/fakes.h"
#include "tests/support/gguf_builder.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The last status pushed to the settings page.
std::string last_status(const test::EventLog& page) {
  const auto events = page.events();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->rfind("setStatus(", 0) == 0) return *it;
  }
  return "";
}

const std::vector<float>& jfk_audio() {
  static const std::vector<float> audio = test::read_wav16(test::test_data("jfk.wav"));
  return audio;
}

// The first 25 s of the Wikipedia recording: a window long enough that 16-bit sums in the
// attention cost words.
const std::vector<float>& long_audio() {
  static const std::vector<float> audio = [] {
    auto a = test::read_wav16(test::test_data("en-Wikipedia-Ignore_All_Rules.wav"));
    a.resize(25 * 16000);
    return a;
  }();
  return audio;
}

std::string text_of(WhisperSpeechModel& model, const std::vector<float>& audio) {
  RecognizeOptions o;
  o.language = "en";
  std::string text;
  for (const auto& s : model.transcribe(audio, o)) text += s.text + " ";
  return text;
}

std::vector<std::string> words_of(WhisperSpeechModel& model) { return test::normalised_words(text_of(model, jfk_audio())); }

// An app folder with the trained tiny.en installed as "tiny" (links to the shared files).
class AppWithTiny : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_app_dir(app.path());
    test::install_trained_tiny_en();
  }
  std::unique_ptr<Api> make_api() {
    ApiDeps deps;
    complete_core_deps(deps);
    auto api = std::make_unique<Api>(std::move(deps));
    api->_set_settings_window(std::make_shared<test::RecordingPage>(page));
    return api;
  }
  // The first GPU ggml lists; the suites that need one fail without it.
  static ComputeDevice first_gpu() {
    const auto gpus = list_gpu_devices();
    if (gpus.empty()) throw std::runtime_error("ggml lists no GPU (is the Vulkan backend with lavapipe visible?)");
    return gpus.front();
  }
  TempDir app;
  test::LogCapture records{app / "test.log"};
  test::EventLog page;
};

class VulkanDevice : public AppWithTiny {};
class NoVulkanDriver : public AppWithTiny {};

// A small language model whose answer is fixed by its weights.
fs::path write_answering_model(const fs::path& dir) {
  test::GgufModelSpec spec;
  spec.answer_text = "ok";
  const fs::path p = dir / "answering.gguf";
  test::write_gguf_model(p, spec);
  return p;
}

// ---- the choice ---------------------------------------------------------------------------

const std::vector<ComputeDevice> kTwoGpus = {{"Vulkan0", "Radeon 780M", "vulkan", 0},
                                             {"CUDA0", "GeForce RTX 4060", "cuda", 1}};

TEST(ComputeChoiceTest, StoredChoiceResolvesToADevice) {
  struct Case {
    const char* what;
    std::vector<ComputeDevice> gpus;
    Json stored;  // null: no key (an older settings file)
    std::string choice;
    std::string target;  // "" = the CPU
  };
  const std::vector<Case> cases = {
      {"older file, GPUs", kTwoGpus, nullptr, "auto", "Vulkan0"},
      {"older file, no GPU", {}, nullptr, "auto", ""},
      {"automatic", kTwoGpus, "auto", "auto", "Vulkan0"},
      {"the second GPU", kTwoGpus, "CUDA0", "CUDA0", "CUDA0"},
      {"the CPU although GPUs are there", kTwoGpus, "cpu", "cpu", ""},
      {"a GPU that is gone", {kTwoGpus[0]}, "CUDA0", "auto", "Vulkan0"},
      {"a GPU that is gone, none left", {}, "Vulkan0", "auto", ""},
      {"not a text", kTwoGpus, 3, "auto", "Vulkan0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings config(c.stored.is_null() ? Json::object() : Json{{kComputeDeviceKey, c.stored}});
    const ComputeChoice choice(config, c.gpus);
    EXPECT_EQ(choice.choice(), c.choice);
    const auto target = choice.target();
    EXPECT_EQ(target ? target->id : "", c.target);
  }
}

TEST(ComputeChoiceTest, PageListsAutomaticEachGpuAndTheCpu) {
  TempDir app;
  test::use_app_dir(app.path());
  Settings config;
  ComputeChoice choice(config, kTwoGpus);
  const Json page = choice.to_page();
  EXPECT_EQ(page["choice"], "auto");
  EXPECT_EQ(page["devices"], Json::parse(R"j([
      {"id": "auto", "name": "Automatic (Radeon 780M)"},
      {"id": "Vulkan0", "name": "Radeon 780M (vulkan)"},
      {"id": "CUDA0", "name": "GeForce RTX 4060 (cuda)"},
      {"id": "cpu", "name": "CPU"}])j"));
  Settings none;
  EXPECT_EQ(ComputeChoice(none, {}).to_page()["devices"],
            Json::parse(R"j([{"id": "auto", "name": "Automatic (CPU)"}, {"id": "cpu", "name": "CPU"}])j"));
}

TEST(ComputeChoiceTest, ChoiceIsStoredAfterTheExistingKeysAndUnknownIdsAreRefused) {
  TempDir app;
  test::use_app_dir(app.path());
  Settings config(Json{{"model", "tiny"}, {"device_id", -1}, {"language", "en"}});
  ComputeChoice choice(config, kTwoGpus);
  choice.choose("CUDA0");
  EXPECT_THROW(choice.choose("Vulkan9"), std::invalid_argument);
  EXPECT_THROW(choice.choose("../cpu"), std::invalid_argument);
  EXPECT_EQ(choice.choice(), "CUDA0");
  const Json saved = load_config();
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "device_id", "language", "compute_device"}));
  EXPECT_EQ(saved["compute_device"], "CUDA0");
}

// A GPU that fails to take the model leaves it on the CPU, and the status says so; the
// language model the same. The device is at the edge here: its failure is described by hand.
TEST(ComputeChoiceTest, AFailingGpuLeavesBothModelsOnTheCpuWithAClearStatus) {
  TempDir app;
  test::use_app_dir(app.path());
  test::LogCapture records{app / "test.log"};
  fs::create_directories(app_paths().models_dir / "tiny");
  std::ofstream(app_paths().models_dir / "tiny" / ".complete").close();
  fs::create_directories(app_paths().llm_models_dir);
  write_answering_model(app_paths().llm_models_dir);
  fs::rename(app_paths().llm_models_dir / "answering.gguf", app_paths().llm_models_dir / "qwen2.5-1.5b.gguf");
  std::ofstream(app_paths().llm_models_dir / "qwen2.5-1.5b.complete").close();

  struct SilentModel : SpeechModel {
    std::vector<Segment> transcribe(const std::vector<float>&, const RecognizeOptions&) override { return {}; }
  };
  std::vector<std::string> speech_loads, llm_loads;
  ApiDeps deps;
  deps.gpu_probe = [] { return kTwoGpus; };
  deps.load_speech_model = [&](const std::string&, const std::string& device, const std::string& compute) {
    speech_loads.push_back(device + "/" + compute);
    if (device != "cpu") throw std::runtime_error("out of device memory");
    return std::make_shared<SilentModel>();
  };
  deps.load_post_processor = [&](const std::string& path, int layers, const std::string& device) {
    llm_loads.push_back(std::to_string(layers) + "/" + device);
    if (!device.empty()) throw std::runtime_error("out of device memory");
    return load_llm_processor(path, layers, device);
  };
  test::EventLog page;
  Api api(std::move(deps));
  api._set_settings_window(std::make_shared<test::RecordingPage>(page));
  api.set_model("tiny");
  EXPECT_EQ(speech_loads, (std::vector<std::string>{"Vulkan0/float16", "cpu/int8"}));
  EXPECT_EQ(last_status(page),
            "setStatus('Ready \xE2\x80\x94 tiny on cpu (int8) \xE2\x80\x94 could not use Radeon 780M: out of device "
            "memory', 'yellow')");
  EXPECT_EQ(api.get_config()["device_in_use"], Json({{"id", "cpu"}, {"name", "CPU"}}));
  EXPECT_NE(records.text().find("WARNING vesk.api: The speech model tiny could not run on Vulkan0 (Radeon 780M): out "
                                "of device memory; loading it on the CPU"),
            std::string::npos);

  api._load_llm_model("qwen2.5-1.5b");
  EXPECT_EQ(llm_loads, (std::vector<std::string>{"-1/Vulkan0", "0/"}));
  ASSERT_NE(api._processing._llm_obj.load(), nullptr);
  EXPECT_EQ(last_status(page),
            "setStatus('Language model qwen2.5-1.5b on the CPU \xE2\x80\x94 could not use Radeon 780M: out of device "
            "memory', 'yellow')");

  // Asked for the CPU, neither tries the GPU and the status is green again.
  speech_loads.clear();
  llm_loads.clear();
  EXPECT_EQ(api.set_compute_device("cpu"), Json({{"status", "Ready \xE2\x80\x94 tiny on cpu (int8)"}}));
  EXPECT_EQ(speech_loads, (std::vector<std::string>{"cpu/int8"}));
  // The language model moves on a thread of its own.
  const auto llm_loaded = [&] {
    const std::string log = records.text();
    const std::string line = "INFO vesk.api: LLM qwen2.5-1.5b loaded";
    const size_t first = log.find(line);
    return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
  };
  for (int i = 0; i < 600 && !llm_loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(llm_loaded());
  EXPECT_EQ(llm_loads, (std::vector<std::string>{"0/"}));
  EXPECT_EQ(last_status(page), "setStatus('Ready \xE2\x80\x94 tiny on cpu (int8)', 'green')");
  EXPECT_EQ(api.set_compute_device("Vulkan7"),
            Json({{"error", "That device is not available (no such device: Vulkan7)"}}));
  EXPECT_EQ(load_config()["compute_device"], "cpu");
}

// ---- lavapipe -----------------------------------------------------------------------------

TEST_F(VulkanDevice, IsListedByItsBackend) {
  const ComputeDevice gpu = first_gpu();
  EXPECT_EQ(gpu.backend, "vulkan");
  EXPECT_EQ(gpu.id, "Vulkan0");
  EXPECT_NE(gpu.name.find("llvmpipe"), std::string::npos) << gpu.name;
}

TEST_F(VulkanDevice, GivesTheCpuWordsAndTheStatusNamesIt) {
  const ComputeDevice gpu = first_gpu();
  const auto on_cpu = load_whisper_model(app_paths().models_dir / "tiny", "cpu", "int8");
  const auto cpu_words = words_of(*on_cpu);
  EXPECT_EQ(cpu_words, test::normalised_words(test::reference_transcript("jfk.wav")));
  const std::string cpu_long_text = text_of(*on_cpu, long_audio());

  // Automatic picks the device; the log, the status and get_config say which.
  auto api = make_api();
  api->set_model("tiny");
  EXPECT_EQ(last_status(page), "setStatus('Ready \xE2\x80\x94 tiny on vulkan (float16)', 'green')");
  EXPECT_NE(records.text().find("INFO vesk.api: Loading whisper model tiny (vulkan/float16)"), std::string::npos);
  EXPECT_NE(records.text().find("INFO vesk.api: Speech model on Vulkan0 (" + gpu.name + ")"), std::string::npos);
  const Json config = api->get_config();
  EXPECT_EQ(config["compute_device"], "auto");
  EXPECT_EQ(config["device_in_use"], Json({{"id", "Vulkan0"}, {"name", gpu.name}}));
  EXPECT_EQ(config["has_cuda"], false);
  ASSERT_EQ(config["compute_devices"].size(), 3u);
  EXPECT_EQ(config["compute_devices"][1]["id"], "Vulkan0");

  auto on_gpu = std::dynamic_pointer_cast<WhisperSpeechModel>(api->_speech._model_obj.load());
  ASSERT_NE(on_gpu, nullptr);
  EXPECT_EQ(words_of(*on_gpu), cpu_words);
  // A long window: 16-bit weights against the CPU's 8-bit ones may change a word or two, no
  // more (with flash attention on this device they came back as ">> The").
  const std::string gpu_long_text = text_of(*on_gpu, long_audio());
  EXPECT_LE(test::word_errors(cpu_long_text, gpu_long_text) * 10, test::normalised_words(cpu_long_text).size())
      << gpu_long_text;
}

TEST_F(VulkanDevice, RunsTheLanguageModelAsTheCpuDoes) {
  const ComputeDevice gpu = first_gpu();
  const fs::path model = write_answering_model(app.path());
  LLMOptions on_gpu;
  on_gpu.device = gpu.id;
  on_gpu.n_threads = 1;
  LLMOptions on_cpu;
  on_cpu.n_threads = 1;
  const std::string gpu_answer = LLMProcessor(model.string(), -1, on_gpu).process("hello", "Say ok.");
  EXPECT_EQ(gpu_answer, "ok");
  EXPECT_EQ(LLMProcessor(model.string(), 0, on_cpu).process("hello", "Say ok."), gpu_answer);

  // Through the program: every layer on the same device (the log keeps its form).
  fs::create_directories(app_paths().llm_models_dir);
  fs::copy_file(model, app_paths().llm_models_dir / "qwen2.5-1.5b.gguf");
  std::ofstream(app_paths().llm_models_dir / "qwen2.5-1.5b.complete").close();
  auto api = make_api();
  api->_load_llm_model("qwen2.5-1.5b");
  ASSERT_NE(api->_processing._llm_obj.load(), nullptr);
  EXPECT_NE(records.text().find("INFO vesk.api: Loading LLM qwen2.5-1.5b (gpu_layers=-1)"), std::string::npos);
  EXPECT_NE(records.text().find("INFO vesk.api: LLM on Vulkan0 (" + gpu.name + ")"), std::string::npos);
  EXPECT_EQ(records.text().find("could not run"), std::string::npos);
}

// ---- no Vulkan driver ---------------------------------------------------------------------

TEST_F(NoVulkanDriver, RunsOnTheCpuAsBefore) {
  EXPECT_TRUE(list_gpu_devices().empty());
  auto api = make_api();
  api->set_model("tiny");
  EXPECT_EQ(last_status(page), "setStatus('Ready \xE2\x80\x94 tiny on cpu (int8)', 'green')");
  const Json config = api->get_config();
  EXPECT_EQ(config["compute_device"], "auto");
  EXPECT_EQ(config["compute_devices"],
            Json::parse(R"j([{"id": "auto", "name": "Automatic (CPU)"}, {"id": "cpu", "name": "CPU"}])j"));
  EXPECT_EQ(config["device_in_use"], Json({{"id", "cpu"}, {"name", "CPU"}}));
  const auto text = api->_speech.recognise(jfk_audio(), std::nullopt);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(test::normalised_words(*text), test::normalised_words(test::reference_transcript("jfk.wav")));
  EXPECT_EQ(load_config().contains("compute_device"), false);
}

}  // namespace
}  // namespace vesk
