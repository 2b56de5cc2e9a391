// From the hotkey press to the first captured block: a real XTest press of Control+Space on a
// private X server, the program's X11 listener and dictation session, PortAudio on a
// PulseAudio source. Printed beside the same process's bare stream start to first block, so
// the hotkey's own share shows.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/api.h"
#include "dictation/portaudio_system.h"
#include "platform/x11_hotkey.h"
#include "tests/e2e/dictation_fixture.h"
#include "tests/support/fakes.h"

using namespace vesk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 15;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Waits until `blocks` is above zero; the time it got there, or nothing after 5 s.
std::optional<Clock::time_point> first_block(const std::atomic<std::uint64_t>& blocks) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (blocks.load() > 0) return Clock::now();
    std::this_thread::sleep_for(200us);
  }
  return std::nullopt;
}

}  // namespace

int main() {
  auto desktop = std::make_unique<test::VirtualDesktop>();
  for (const auto& [k, v] : desktop->env()) ::setenv(k.c_str(), v.c_str(), 1);
  test::TempDir dir;
  test::use_app_dir(dir.path());
  test::EventLog log;

  ApiDeps deps;
  deps.audio = make_portaudio_system();
  deps.start_hotkey = [](const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
    auto hotkey = std::make_shared<X11Hotkey>(combo, std::move(events));
    hotkey->start();
    return hotkey;
  };
  Api api(deps);
  api._speech._model_obj.store(std::make_shared<test::ScriptedSpeechModel>(log));
  api._dictation.restore_device();
  api._start_hotkey();
  if (!api._hotkey_failure.empty()) {
    std::fprintf(stderr, "no hotkey: %s\n", api._hotkey_failure.c_str());
    desktop.reset();
    std::_Exit(1);
  }

  Display* x = XOpenDisplay(nullptr);
  if (!x) return 1;
  const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
  const KeyCode space = XKeysymToKeycode(x, XK_space);

  // Baseline: the same stream opened and started directly.
  std::vector<double> bare, hotkey;
  for (int i = 0; i < kRounds; ++i) {
    std::atomic<std::uint64_t> blocks{0};
    auto stream = deps.audio->open_input(std::nullopt, api._dictation._device_sample_rate.load(),
                                         [&](const float*, unsigned long) { blocks.fetch_add(1); });
    const auto began = Clock::now();
    stream->start();
    const auto got = first_block(blocks);
    stream->stop();
    stream->close();
    if (got) bare.push_back(ms_between(began, *got));
  }

  for (int i = 0; i < kRounds; ++i) {
    // The count still holds the blocks of the recording before, whose stream has stopped.
    api._dictation._meter->blocks = 0;
    XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
    const auto pressed = Clock::now();
    XTestFakeKeyEvent(x, space, True, CurrentTime);
    XFlush(x);
    const auto got = first_block(api._dictation._meter->blocks);
    XTestFakeKeyEvent(x, space, False, CurrentTime);
    XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
    XSync(x, False);
    if (got) hotkey.push_back(ms_between(pressed, *got));
    // Wait for the recording to have started before dropping it, also after a late block.
    for (int n = 0; n < 500 && !api._dictation._is_recording; ++n) std::this_thread::sleep_for(2ms);
    api._dictation.cancel();
    std::this_thread::sleep_for(100ms);
  }
  XCloseDisplay(x);
  if (hotkey.empty() || bare.empty()) {
    std::fprintf(stderr, "no block arrived\n");
    desktop.reset();
    std::_Exit(1);
  }
  const double to_recording = median(hotkey), stream_only = median(bare);
  std::printf("hotkey_to_recording_ms: %.1f\n", to_recording);
  std::printf("hotkey_stream_start_to_block_ms: %.1f\n", stream_only);
  std::printf("hotkey_own_share_ms: %.1f\n", to_recording - stream_only);
  std::printf("hotkey_to_recording_rounds: %zu\n", hotkey.size());
  std::fflush(stdout);
  // The X server and the sound server go; the program's own threads are not waited for.
  desktop.reset();
  std::_Exit(0);
}
