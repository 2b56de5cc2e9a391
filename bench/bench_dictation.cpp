// Dictation overhead on the virtual desktop: from the second hotkey press to the text in the
// target field, minus the recognition itself; and how late PortAudio's first block arrives
// from the PulseAudio source.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "dictation/portaudio_system.h"
#include "tests/e2e/dictation_fixture.h"

using namespace vesk::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Time from starting the program's own capture stream on the default input device to its
// first block: the median of five recordings.
double first_block_ms() {
  // One audio system serves all five recordings, while each gets a stream of its own, so the time
  // to open a stream stays outside the figure.
  auto audio = vesk::make_portaudio_system();
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> got{false};
    Clock::time_point at;
    auto stream = audio->open_input(std::nullopt, static_cast<int>(audio->device_default_rate(*audio->default_input_device())),
                                    [&](const float*, unsigned long) {
                                      if (!got.load()) {
                                        // The time is written before the flag is set, so whoever
                                        // sees the flag true also sees a complete time. Later
                                        // blocks find the flag set and leave the time alone.
                                        at = Clock::now();
                                        got.store(true);
                                      }
                                    });
    const auto began = Clock::now();
    stream->start();
    // Gives up after 10000 sleeps of 1 ms, so ten seconds or a little more.
    for (int n = 0; n < 10000 && !got.load(); ++n) std::this_thread::sleep_for(1ms);
    // The callback holds references to this round's locals, so the stream is stopped and closed
    // before they go out of scope. One recording without a block makes the whole result -1.
    stream->stop();
    stream->close();
    if (!got.load()) return -1;
    times.push_back(ms_between(began, at));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The first group of the last match in the log, or -1 when nothing matches. A dot does not match a
// line break, so a pattern stays within one log line.
int log_figure(const std::string& log, const std::string& pattern) {
  std::smatch m;
  int value = -1;
  std::string::const_iterator from = log.begin();
  const std::regex re(pattern);
  while (std::regex_search(from, log.end(), m, re)) {
    value = std::stoi(m[1]);
    from = m[0].second;
  }
  return value;
}

}  // namespace

int main() {
  VirtualDesktop desktop;
  std::printf("capture_first_block_ms: %.1f\n", first_block_ms());

  RunningApp app(desktop, AppSetup{});
  // The three escaped bytes are a dash in UTF-8; the space after them also ends the last hex
  // escape.
  if (!app.wait_status("Ready \xE2\x80\x94 tiny on cpu (int8)", 0, 120s)) {
    std::fprintf(stderr, "the program did not become ready\n%s", app.diagnostics().c_str());
    return 1;
  }
  TargetWindow target(desktop);

  const int rounds = 3;
  // What the dictations add to the log (at its usual level), from the first press to the last text.
  const size_t log_before = app.log().size();
  double overhead_sum = 0, close_sum = 0, recog_sum = 0, clip_sum = 0, keys_sum = 0;
  int done = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string before = target.text();
    // Taken before the first press, so that the waits below look past the statuses of earlier
    // rounds.
    const size_t from = app.calls().size();
    run_command({"xdotool", "key", "ctrl+space"}, desktop.env());
    if (!app.wait_status("Recording...", from, 20s)) break;
    desktop.microphone().play(test_data("jfk.wav"));
    // Taken before xdotool is launched, so its start-up counts towards the overhead.
    const auto pressed = Clock::now();
    run_command({"xdotool", "key", "ctrl+space"}, desktop.env());
    Clock::time_point arrived;
    const bool got = eventually(
        [&] {
          // Overwritten at each poll and taken before the field is read, so the reading that finds
          // the new text adds nothing to the time.
          arrived = Clock::now();
          return target.text() != before;
        },
        120s);
    if (!got || !app.wait_status("Ready", from, 30s)) {
      std::fprintf(stderr, "no text arrived\n%s", app.diagnostics().c_str());
      break;
    }
    const std::string log = app.log();
    const int recog = log_figure(log, R"(Dictation: .*, recognition (\d+) ms)");
    const int close = log_figure(log, R"(Dictation: .*\(stream close (\d+) ms)");
    const int clip = log_figure(log, R"(Dictation: .*, pasted with [a-z+]+ \(clipboard (\d+) ms)");
    const int keys = log_figure(log, R"(Dictation: .*, keystroke (\d+) ms\))");
    // With 900 ms from press to text and 700 ms of recognition, 200 ms are added.
    overhead_sum += ms_between(pressed, arrived) - recog;
    close_sum += close;
    recog_sum += recog;
    clip_sum += clip;
    keys_sum += keys;
    ++done;
  }
  // After an early break the averages cover the completed rounds alone.
  if (done == 0) return 1;
  std::printf("log_bytes_per_dictation: %.0f\n", static_cast<double>(app.log().size() - log_before) / done);
  std::printf("dictation_overhead_ms: %.1f\n", overhead_sum / done);
  std::printf("dictation_stream_close_ms: %.1f\n", close_sum / done);
  std::printf("dictation_recognition_ms: %.1f\n", recog_sum / done);
  std::printf("dictation_clipboard_ms: %.1f\n", clip_sum / done);
  // A fixed number, not measured here.
  std::printf("dictation_paste_wait_ms: 50\n");
  std::printf("dictation_keystroke_ms: %.1f\n", keys_sum / done);
  std::printf("dictation_rounds: %d\n", done);
  return 0;
}
