#include "dictation/portaudio_system.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <portaudio.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "core/logging.h"

namespace vesk {

namespace {

void check(PaError err) {
  if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
}

#ifdef _WIN32
// Windows' host APIs (MME, WASAPI) print nothing of their own while PortAudio probes them.
void quiet_sound_libraries() {}
#else
// PortAudio probes every ALSA device and the JACK server when it starts; both libraries
// print each miss on standard error (about a hundred lines on a machine with a sound server
// and no sound card). Their messages go to the log at DEBUG instead. Both libraries come
// with PortAudio, so they are looked up in the process, not linked: a PortAudio built
// without one of them simply has nothing to quiet.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler);
using JackSetFunction = void (*)(void (*)(const char*));

void on_alsa_message(const char* file, int line, const char* function, int, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  log_message(LogLevel::Debug, "alsa",
              format_log("%s:%d (%s) %s", file ? file : "?", line, function ? function : "?", text));
}

void on_jack_message(const char* text) { log_message(LogLevel::Debug, "jack", text ? text : ""); }

void quiet_sound_libraries() {
  if (auto set = reinterpret_cast<AlsaSetErrorHandler>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
    set(on_alsa_message);
  }
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<JackSetFunction>(dlsym(RTLD_DEFAULT, name))) set(on_jack_message);
  }
}
#endif

// One open PortAudio input stream. The callback only hands the block on.
class PaInputStream : public InputStream {
 public:
  PaInputStream(std::optional<int> device, int rate, BlockCallback callback)
      : callback_(std::move(callback)) {
    PaStreamParameters in{};
    in.device = device ? *device : Pa_GetDefaultInputDevice();
    if (in.device == paNoDevice) throw std::runtime_error("No default input device available");
    if (in.device < 0 || in.device >= Pa_GetDeviceCount()) {
      throw std::runtime_error("Error querying device " + std::to_string(in.device));
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(in.device);
    if (!info) throw std::runtime_error("Error querying device " + std::to_string(in.device));
    in.channelCount = 1;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = info->defaultLowInputLatency;
    check(Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paClipOff,
                        &PaInputStream::on_block, this));
  }

  ~PaInputStream() override { close(); }

  void start() override { check(Pa_StartStream(stream_)); }

  void stop() override {
    if (stream_ && !Pa_IsStreamStopped(stream_)) check(Pa_StopStream(stream_));
  }

  void close() override {
    if (stream_) {
      PaStream* s = stream_;
      stream_ = nullptr;
      check(Pa_CloseStream(s));
    }
  }

 private:
  static int on_block(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
    if (input) static_cast<PaInputStream*>(self)->callback_(static_cast<const float*>(input), frames);
    return paContinue;
  }

  BlockCallback callback_;
  PaStream* stream_ = nullptr;
};

class PortAudioSystem : public AudioSystem {
 public:
  PortAudioSystem() {
    quiet_sound_libraries();
    check(Pa_Initialize());
  }

  std::vector<AudioDeviceInfo> devices() override {
    std::vector<AudioDeviceInfo> out;
    const int n = Pa_GetDeviceCount();
    if (n < 0) throw std::runtime_error(Pa_GetErrorText(n));
    for (int i = 0; i < n; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (!info) continue;
      AudioDeviceInfo d;
      d.index = i;
      d.name = info->name ? info->name : "";
      const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
      d.host_api = api && api->name ? api->name : "";
      d.max_input_channels = info->maxInputChannels;
      d.default_sample_rate = info->defaultSampleRate;
      out.push_back(d);
    }
    return out;
  }

  std::optional<int> default_input_device() override {
    const PaDeviceIndex i = Pa_GetDefaultInputDevice();
    if (i == paNoDevice || i < 0) return std::nullopt;
    return i;
  }

  double device_default_rate(int index) override {
    if (index < 0 || index >= Pa_GetDeviceCount()) {
      throw std::runtime_error("Error querying device " + std::to_string(index));
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) throw std::runtime_error("Error querying device " + std::to_string(index));
    return info->defaultSampleRate;
  }

  std::shared_ptr<InputStream> open_input(std::optional<int> device, int rate,
                                          BlockCallback callback) override {
    return std::make_shared<PaInputStream>(device, rate, std::move(callback));
  }

  void play(const std::vector<float>& samples, int rate) override {
    // One cue at a time: a second waits for the first rather than mixing with it.
    static std::mutex playing;
    std::lock_guard lock(playing);
    PaStream* stream = nullptr;
    check(Pa_OpenDefaultStream(&stream, 0, 1, paFloat32, rate, paFramesPerBufferUnspecified, nullptr, nullptr));
    PaError err = Pa_StartStream(stream);
    if (err == paNoError) {
      err = Pa_WriteStream(stream, samples.data(), static_cast<unsigned long>(samples.size()));
      // An underflow only means the device wanted samples sooner: what was written still plays.
      if (err == paOutputUnderflowed) err = paNoError;
      const PaError stop = Pa_StopStream(stream);  // returns when the samples have been played
      if (err == paNoError) err = stop;
    }
    Pa_CloseStream(stream);
    check(err);
  }
};

}  // namespace

std::shared_ptr<AudioSystem> make_portaudio_system() {
  static std::shared_ptr<AudioSystem> system = std::make_shared<PortAudioSystem>();
  return system;
}

}  // namespace vesk
