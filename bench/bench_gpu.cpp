// The GPU against the CPU: the trained tiny.en on the real-speech set, each recording
// recognised as the program recognises one (in parts), on the first GPU that ggml offers
// (16-bit weights) and on the CPU (8-bit weights as the program runs it, and 16-bit as the GPU
// has them), in this process. gpu_words_equal_cpu is 1 when every recording gives
// the same words on the GPU and on the CPU; the word error rates say which is nearer the truth. The timings are
// the device's own; on the build machines the device is Mesa's lavapipe, a Vulkan driver that
// runs on the CPU, so they say nothing of a real GPU's speed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/compute_devices.h"
#include "core/paths.h"
#include "dictation/audio.h"
#include "dictation/speech.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/speech_eval.h"
#include "tests/support/test_support.h"

using namespace vesk;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
  double load_s = 0;
  double set_ms = 0;
  std::vector<std::vector<std::string>> words;  // per recording
};

Run recognise_set(const std::string& device, const std::string& compute, const std::vector<std::vector<float>>& set) {
  Run run;
  double t = now_s();
  const auto model = load_whisper_model(test::trained_tiny_en(), device, compute, test::test_data("silero-v6.2.0-ggml.bin"));
  run.load_s = now_s() - t;
  // Recognised as a recording is: cut into parts at its pauses, each part in a window of its own.
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  speech._model_obj.store(model);
  for (const auto& audio : set) {
    auto buf = std::make_shared<AudioBuffer>();
    buf->blocks.push_back(audio);
    t = now_s();
    const std::string text = speech.transcribe(buf, 16000).value_or("");
    run.set_ms += (now_s() - t) * 1000;
    run.words.push_back(test::normalised_words(text));
  }
  return run;
}

}  // namespace

int main() {
  // ggml passes over Vulkan devices that are CPUs (lavapipe) unless they are named; without a
  // choice of the caller's, the first Vulkan device is taken.
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 0);
  const std::vector<ComputeDevice> gpus = list_gpu_devices();
  if (gpus.empty()) {
    std::fprintf(stderr, "bench_gpu: ggml offers no GPU here (no Vulkan driver or backend); no GPU figures\n");
    return 0;
  }
  const ComputeDevice& gpu = gpus.front();
  test::TempDir app;
  test::use_app_dir(app.path());
  test::install_trained_tiny_en();
  test::write_text(app_paths().config_file, "{\"language\": \"en\"}");
  const bool is_cpu = gpu.name.find("llvmpipe") != std::string::npos;
  std::fprintf(stderr, "bench_gpu: %s on %s (%s)%s\n", gpu.id.c_str(), gpu.name.c_str(), gpu.backend.c_str(),
               is_cpu ? ": lavapipe is a CPU, so its timings are no GPU's" : "");

  const std::vector<std::string> files = {"jfk.wav", "en-Wikipedia-Ignore_All_Rules.wav"};
  std::vector<std::vector<float>> set;
  std::vector<std::string> references;
  for (const auto& f : files) {
    set.push_back(test::read_wav16(test::test_data(f)));
    references.push_back(test::reference_transcript(f));
  }
  const auto wer = [&](const Run& r) {
    size_t errors = 0, words = 0;
    for (size_t i = 0; i < set.size(); ++i) {
      std::string text;
      for (const auto& w : r.words[i]) text += w + " ";
      errors += test::word_errors(references[i], text);
      words += test::normalised_words(references[i]).size();
    }
    return static_cast<double>(errors) / static_cast<double>(words);
  };

  // The CPU as the program runs it (8-bit weights), and with the GPU's 16-bit weights: a
  // difference of words can come from the weights' precision or from the device.
  const Run cpu = recognise_set("cpu", "int8", set);
  const Run cpu16 = recognise_set("cpu", "float16", set);
  const Run dev = recognise_set(gpu.id, "float16", set);
  std::printf("gpu_words_equal_cpu: %d\n", dev.words == cpu.words ? 1 : 0);
  std::printf("gpu_words_equal_cpu_float16: %d\n", dev.words == cpu16.words ? 1 : 0);
  for (size_t i = 0; i < files.size(); ++i) {
    if (dev.words[i] != cpu.words[i]) std::fprintf(stderr, "bench_gpu: %s: other words than the CPU's\n", files[i].c_str());
  }
  std::printf("gpu_wer_tiny_en: %.4f\n", wer(dev));
  std::printf("cpu_wer_tiny_en: %.4f\n", wer(cpu));
  std::printf("cpu_float16_wer_tiny_en: %.4f\n", wer(cpu16));
  std::printf("gpu_device_is_a_cpu: %d\n", is_cpu ? 1 : 0);
  std::printf("gpu_load_s: %.2f\n", dev.load_s);
  std::printf("cpu_load_s: %.2f\n", cpu.load_s);
  std::printf("gpu_recognise_set_ms: %.0f\n", dev.set_ms);
  std::printf("cpu_recognise_set_ms: %.0f\n", cpu.set_ms);
  std::printf("gpu_recognise_set_ratio_vs_cpu: %.3f\n", dev.set_ms / cpu.set_ms);
  return 0;
}
