// vesk --transcribe on long files: the real program's peak memory (its maximum resident set)
// for a file of 60 minutes against one of 1 minute, at 44100 Hz and at 44101 Hz (a rate whose
// resampling has no short period). The files are quiet noise with jfk.wav every 5 minutes, so
// that the speech path runs too.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/dictation/speech_eval.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

void write_wav(const fs::path& file, int rate, double minutes, const std::vector<float>& speech) {
  std::ofstream out(file, std::ios::binary);
  const uint64_t n = static_cast<uint64_t>(minutes * 60 * rate);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(static_cast<uint32_t>(36 + n * 2));
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(static_cast<uint32_t>(rate)), u32(static_cast<uint32_t>(rate) * 2), u16(2), u16(16);
  out << "data";
  u32(static_cast<uint32_t>(n * 2));
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  const uint64_t every = static_cast<uint64_t>(5 * 60) * static_cast<uint64_t>(rate);
  std::vector<int16_t> block;
  for (uint64_t i = 0; i < n;) {
    block.clear();
    for (; i < n && block.size() < 65536; ++i) {
      float x = noise(rng);
      // jfk.wav (16 kHz) every 5 minutes, read at this rate by linear interpolation.
      const double t = static_cast<double>(i % every) * 16000.0 / rate;
      if (t + 1 < static_cast<double>(speech.size())) {
        const size_t k = static_cast<size_t>(t);
        x += speech[k] + (speech[k + 1] - speech[k]) * static_cast<float>(t - static_cast<double>(k));
      }
      block.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 0.99997f) * 32768.0f)));
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

// The peak resident set of `vesk --transcribe file` in kB, or -1 when it failed.
long transcribe_peak_kb(const fs::path& vesk, const fs::path& file) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
    execl(vesk.c_str(), vesk.c_str(), "--transcribe", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  test::TempDir dir;
  fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", dir / "vesk");
  const fs::path tiny = dir / "models" / "tiny";
  fs::create_directories(tiny);
  for (const auto& e : fs::directory_iterator(test::trained_tiny_en())) fs::create_symlink(e.path(), tiny / e.path().filename());
  test::write_text(tiny / ".complete", "");
  fs::create_symlink(test::test_data("silero-v6.2.0-ggml.bin"), dir / "models" / "ggml-silero-v6.2.0.bin");
  test::write_text(dir / "config.json", "{\"model\": \"tiny\", \"language\": \"en\"}");
  const auto jfk = test::read_wav16(test::test_data("jfk.wav"));
  for (int rate : {44100, 44101}) {
    long kb[2] = {0, 0};
    const double minutes[2] = {1, 60};
    for (int i = 0; i < 2; ++i) {
      const fs::path file = dir / ("long.wav");
      write_wav(file, rate, minutes[i], jfk);
      kb[i] = transcribe_peak_kb(dir / "vesk", file);
      fs::remove(file);
      std::printf("transcribe_peak_mb_%.0fmin_%d: %.1f\n", minutes[i], rate, static_cast<double>(kb[i]) / 1024.0);
    }
    if (kb[0] > 0 && kb[1] > 0) {
      std::printf("transcribe_rss_ratio_60min_vs_1min_%d: %.3f\n", rate, static_cast<double>(kb[1]) / static_cast<double>(kb[0]));
    } else {
      std::printf("transcribe_rss_ratio_60min_vs_1min_%d: failed\n", rate);
    }
  }
  return 0;
}
