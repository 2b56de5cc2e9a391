// Memory of a long recording: ten minutes captured at 48 kHz in the stream's 1024-frame
// blocks, then resampled to 16 kHz the way a dictation does (blocks freed as they are read).
// Prints the peak resident memory beyond the process's start, per minute of audio, and for
// comparison the same recording resampled as one piece.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "dictation/resampler.h"

namespace {

constexpr int kRate = 48000;
constexpr int kMinutes = 10;

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs one way in a child process, so that each peak is its own; returns MB per minute.
double peak_mb_per_minute(bool blockwise) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    const long base = peak_kb();
    std::vector<std::vector<float>> blocks;
    const size_t total = static_cast<size_t>(kRate) * 60 * kMinutes;
    for (size_t i = 0; i < total; i += 1024) {
      std::vector<float> b(1024);
      for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<float>(std::sin(0.05 * double(i + k)));
      blocks.push_back(std::move(b));
    }
    std::vector<float> out;
    if (blocks.size() && blockwise) {
      out = vesk::resample_recording(blocks, kRate, 16000, true);
    } else {
      std::vector<float> whole;
      whole.reserve(total);
      for (auto& b : blocks) whole.insert(whole.end(), b.begin(), b.end());
      out = vesk::resample_fourier(whole, vesk::resampled_length(whole.size(), kRate));
    }
    const double mb = double(peak_kb() - base) / 1024.0 / kMinutes;
    (void)!write(pipefd[1], &mb, sizeof mb);
    _exit(out.empty() ? 1 : 0);
  }
  close(pipefd[1]);
  double mb = -1;
  (void)!read(pipefd[0], &mb, sizeof mb);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return mb;
}

}  // namespace

int main() {
  const double ours = peak_mb_per_minute(true);
  const double whole = peak_mb_per_minute(false);
  std::printf("recording_peak_rss_mb_per_min: %.2f\n", ours);
  std::printf("recording_peak_rss_mb_per_min_whole_signal: %.2f\n", whole);
  return ours > 0 ? 0 : 1;
}
