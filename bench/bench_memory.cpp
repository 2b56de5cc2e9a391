// Memory over a day of dictations, as far as the host object goes: 50 dictations of real speech
// through its dictation session (2 to 15 s each, recognised while speaking, played at real
// time unless told "fast") with a microphone on the clock and no windows, and the process's
// resident memory after the 5th and after the 50th. What the windows, the capture library and
// the desktop add is not in it.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/threads.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/speech_eval.h"
#include "tests/dictation/speech_mixes.h"
#include "tests/support/clock_audio.h"
#include "tests/support/dictation_rig.h"
#include "tests/support/test_support.h"

using namespace vesk;

namespace {

// Resident and private (anonymous) memory of this process, in MB.
std::pair<double, double> memory_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double rss = 0, anon = 0;
  while (status >> key) {
    long kb = 0;
    if (key == "VmRSS:") { status >> kb; rss = kb / 1024.0; }
    else if (key == "RssAnon:") { status >> kb; anon = kb / 1024.0; }
    status.ignore(1 << 20, '\n');
  }
  return {rss, anon};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool fast = argc > 1 && std::string(argv[1]) == "fast";
  keep_heaps_few();  // as the program does
  try {
    route_whisper_logs();
    auto model = load_whisper_model(test::trained_tiny_en(), "cpu", "int8", test::test_data("silero-v6.2.0-ggml.bin"));
    test::Rig rig("{\"language\": \"en\"}", model);
    const auto& jfk = test::jfk_recording();
    const auto& wiki = test::wiki_recording();
    const std::vector<std::vector<float>> clips = {
        std::vector<float>(jfk.begin(), jfk.begin() + 16000 * 2.75),
        jfk,
        std::vector<float>(wiki.begin(), wiki.begin() + 16000 * 15),
        std::vector<float>(wiki.begin() + 16000 * 8.3, wiki.begin() + 16000 * 13.3),
    };
    double after5 = 0, anon5 = 0;
    for (int i = 1; i <= 50; ++i) {
      rig.dictate(clips[i % clips.size()], fast);
      const auto [rss, anon] = memory_mb();
      std::printf("# after %d: rss %.1f MB, anonymous %.1f MB\n", i, rss, anon);
      if (i == 5) { after5 = rss; anon5 = anon; }
      if (i == 50) {
        std::printf("rss_growth_mb_after_50_dictations_host_object: %.1f (rss %.1f -> %.1f MB; anonymous %.1f -> %.1f MB)\n",
                    rss - after5, after5, rss, anon5, anon);
      }
    }
  } catch (const std::exception& e) {
    std::printf("bench_memory_failed: %s\n", e.what());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
