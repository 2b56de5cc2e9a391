// A speech model put into the models folder by hand while the real program runs: the time from
// its model.bin landing (renamed into the folder whole, as a copy into a temporary name ends)
// to `vesk --status` saying Ready, with no restart. The trained tiny.en, three rounds (each
// with a program started afresh without a model), the median printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/dictation/speech_eval.h"
#include "tests/e2e/dictation_fixture.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::test;
using Clock = std::chrono::steady_clock;

namespace {

// One round: milliseconds from the landing to Ready, or a negative number on failure.
double one_round(const VirtualDesktop& desktop) {
  AppSetup setup;
  setup.speech_model = false;
  setup.prepare = [](const fs::path& dir) {
    fs::create_directories(dir / "models");
    fs::copy_file(test_data("silero-v6.2.0-ggml.bin"), dir / "models" / "ggml-silero-v6.2.0.bin");
  };
  RunningApp app(desktop, setup);
  if (!app.wait_status("No model installed \xE2\x80\x94 open settings to download one", 0, std::chrono::seconds(60))) {
    std::fprintf(stderr, "bench_hand_placed: the program did not start\n%s\n", app.diagnostics().c_str());
    return -1;
  }
  const fs::path dir = app.dir() / "models" / "own";
  const fs::path tiny = trained_tiny_en();
  fs::create_directories(dir);
  for (const char* f : {"config.json", "vocabulary.json", "preprocessor_config.json", "tokenizer.json"}) {
    fs::copy_file(tiny / f, dir / f);
  }
  fs::copy_file(tiny / "model.bin", dir / ".model.bin.copying");
  const auto landed = Clock::now();
  fs::rename(dir / ".model.bin.copying", dir / "model.bin");
  while (Clock::now() - landed < std::chrono::seconds(120)) {
    const CommandOutput r = capture_command({(app.dir() / "vesk").string(), "--status"}, desktop.env());
    if (r.out.find("Ready \xE2\x80\x94 own on ") != std::string::npos) {
      return std::chrono::duration<double, std::milli>(Clock::now() - landed).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "bench_hand_placed: the model was not taken within 120 s\n%s\n", app.log().c_str());
  return -1;
}

}  // namespace

int main() {
  VirtualDesktop desktop;
  std::vector<double> rounds;
  for (int round = 0; round < 3; ++round) {
    const double ms = one_round(desktop);
    if (ms < 0) return 1;
    rounds.push_back(ms);
  }
  std::sort(rounds.begin(), rounds.end());
  std::printf("hand_placed_model_ready_ms: %.0f\n", rounds[rounds.size() / 2]);
  return 0;
}
