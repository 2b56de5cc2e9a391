#pragma once

// A host object for benchmarks of dictation on the clock: a microphone that plays samples at
// real time (or at once), a clipboard that notes when the text arrived, no keystrokes, the
// voice-activity model in its models folder and a loaded speech model.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api.h"
#include "dictation/whisper_speech.h"
#include "tests/support/clock_audio.h"
#include "tests/support/test_support.h"

namespace vesk::test {

struct Rig {
  TempDir dir;
  std::shared_ptr<ClockAudio> audio = std::make_shared<ClockAudio>();
  std::shared_ptr<TimedClipboard> clipboard = std::make_shared<TimedClipboard>();
  std::unique_ptr<Api> api;

  Rig(const std::string& settings, std::shared_ptr<SpeechModel> model) {
    use_app_dir(dir.path());
    std::filesystem::create_directories(dir / "models");
    std::filesystem::create_symlink(test_data("silero-v6.2.0-ggml.bin"), dir / "models" / VAD_MODEL_FILE);
    write_text(dir / "config.json", settings);
    ApiDeps deps;
    deps.audio = audio;
    deps.clipboard = clipboard;
    deps.keyboard = std::make_shared<NoKeys>();
    api = std::make_unique<Api>(deps);
    api->_speech._model_obj.store(std::move(model));
  }

  // One dictation of `samples`; the milliseconds from the stop to the text, and the text.
  std::pair<double, std::string> dictate(const std::vector<float>& samples, bool instant) {
    audio->samples = samples;
    audio->instant = instant;
    if (!api->_dictation.start()) throw std::runtime_error("the recording did not start");
    if (!instant) std::this_thread::sleep_for(std::chrono::microseconds(samples.size() * 1000000 / kClockRate + 100000));
    const auto stop = Clock::now();
    if (!api->_dictation.stop()) throw std::runtime_error("the recording did not stop");
    const auto [text, at] = clipboard->wait();
    while (api->_dictation._is_closing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {std::chrono::duration<double, std::milli>(at - stop).count(), text};
  }
};

}  // namespace vesk::test
