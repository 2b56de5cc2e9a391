// The microphone through VESK's PortAudio system under Wine: the input devices of both host
// APIs (MME, WASAPI), a recording of real speech and the errors of a device that cannot be
// opened. tools/win32-tests.sh starts a PulseAudio server for the run with two null sinks,
// each named as its description: the monitor of the first is the default source, that of the
// second a microphone that only a choice records from. A case plays a clip of jfk.wav into
// one of them with the host's paplay, started through Wine as a Unix program, and records it
// as VESK records a dictation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/audio.h"
#include "dictation/cues.h"
#include "dictation/portaudio_system.h"
#include "dictation/wav_file.h"
#include "harness.h"

namespace fs = std::filesystem;
using win32_test::TempFolder;

namespace {

std::string env(const char* name) {
  char value[4096];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// Wine's own conversions between Unix and Windows paths (kernel32 exports them under Wine).
using ToDos = WCHAR* (*)(const char*);
using ToUnix = char* (*)(const WCHAR*);

template <typename F>
F kernel32_function(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

fs::path dos_path(const std::string& unix_path) {
  auto to_dos = kernel32_function<ToDos>("wine_get_dos_file_name");
  if (!to_dos) throw std::runtime_error("not running under Wine (no wine_get_dos_file_name)");
  WCHAR* name = to_dos(unix_path.c_str());
  if (!name) throw std::runtime_error("no Windows name for " + unix_path);
  fs::path out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

std::string unix_path(const fs::path& dos) {
  auto to_unix = kernel32_function<ToUnix>("wine_get_unix_file_name");
  if (!to_unix) throw std::runtime_error("not running under Wine (no wine_get_unix_file_name)");
  char* name = to_unix(dos.c_str());
  if (!name) throw std::runtime_error("no Unix name for " + dos.string());
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// What the run's script hands the test: the host's paplay, the two null sinks and the test
// data.
struct Microphone {
  fs::path player;           // paplay, as a Windows path
  std::string default_sink;  // its monitor is the default source
  std::string other_sink;    // its monitor is another input
  fs::path test_data;        // the folder that holds jfk.wav
};

Microphone microphone() {
  const std::string paplay = env("VESK_TEST_PAPLAY"), sink = env("VESK_TEST_SINK"),
                    other = env("VESK_TEST_OTHER_SINK"), data = env("VESK_TEST_DATA");
  if (paplay.empty() || sink.empty() || other.empty() || data.empty()) {
    throw std::runtime_error(
        "VESK_TEST_PAPLAY, VESK_TEST_SINK, VESK_TEST_OTHER_SINK and VESK_TEST_DATA are not all set: run "
        "tools/win32-tests.sh");
  }
  return {dos_path(paplay), sink, other, dos_path(data)};
}

// The first `seconds` of a WAV file, written as 16-bit PCM into `file`.
struct Clip {
  fs::path file;
  int rate = 0;
  std::vector<float> samples;
  // Energy per second (the sum of the squares over the rate): it does not change with the rate
  // or with silence before and after.
  double energy() const {
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return sum / rate;
  }
};

Clip make_clip(const fs::path& source, double seconds, const fs::path& file) {
  vesk::WavReader reader(source);
  Clip clip{file, reader.rate(), {}};
  reader.read(clip.samples, static_cast<size_t>(seconds * reader.rate()));
  std::string bytes;
  auto put = [&bytes](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const uint32_t data_size = static_cast<uint32_t>(clip.samples.size() * 2);
  bytes += "RIFF";
  put(36 + data_size, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // one channel
  put(static_cast<uint32_t>(clip.rate), 4);
  put(static_cast<uint32_t>(clip.rate * 2), 4);
  put(2, 2);
  put(16, 2);
  bytes += "data";
  put(data_size, 4);
  for (float s : clip.samples) {
    const long v = std::lround(std::fmax(-1.f, std::fmin(1.f, s)) * 32767.f);
    put(static_cast<uint32_t>(static_cast<int16_t>(v)), 2);
  }
  if (!win32_test::write_bytes(file, bytes)) throw std::runtime_error("cannot write " + file.string());
  return clip;
}

// `x` at rate `to` by linear interpolation (enough for the comparison below: the clip's band
// ends well below both rates' halves).
std::vector<float> at_rate(const std::vector<float>& x, int from, int to) {
  if (from == to || x.size() < 2) return x;
  std::vector<float> out(static_cast<size_t>(double(x.size() - 1) * to / from));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) * from / to;
    const size_t k = static_cast<size_t>(t);
    const double f = t - double(k);
    out[i] = static_cast<float>(x[k] * (1 - f) + x[std::min(k + 1, x.size() - 1)] * f);
  }
  return out;
}

// The normalised correlation of `clip` with the part of `rec` (same rate) that starts `lag`
// samples in, over the samples both have.
double correlation(const std::vector<float>& clip, const std::vector<float>& rec, size_t lag) {
  double cr = 0, cc = 0, rr = 0;
  for (size_t i = 0; i < clip.size() && lag + i < rec.size(); ++i) {
    cr += double(clip[i]) * rec[lag + i];
    cc += double(clip[i]) * clip[i];
    rr += double(rec[lag + i]) * rec[lag + i];
  }
  return cc > 0 && rr > 0 ? cr / std::sqrt(cc * rr) : 0;
}

std::vector<float> averaged(const std::vector<float>& x, size_t n) {
  std::vector<float> out(x.size() / n);
  for (size_t i = 0; i < out.size(); ++i) {
    float sum = 0;
    for (size_t j = 0; j < n; ++j) sum += x[i * n + j];
    out[i] = sum / static_cast<float>(n);
  }
  return out;
}

// How well the recording (at the clip's rate) holds the clip, wherever in its first `max_lag`
// samples the clip begins: the best normalised correlation, 1 for the clip itself. Found on
// averages of 8 samples first, then sample by sample around the best of those.
double match(const std::vector<float>& clip, const std::vector<float>& rec, size_t max_lag) {
  const size_t n = 8;
  const std::vector<float> c = averaged(clip, n), r = averaged(rec, n);
  size_t coarse = 0;
  double best = -2;
  for (size_t lag = 0; lag <= max_lag / n && lag < r.size(); ++lag) {
    const double v = correlation(c, r, lag);
    if (v > best) best = v, coarse = lag;
  }
  best = -2;
  for (size_t lag = coarse * n > 2 * n ? coarse * n - 2 * n : 0; lag <= coarse * n + 2 * n; ++lag) {
    best = std::max(best, correlation(clip, rec, lag));
  }
  return best;
}

// Plays the clip into the sink with paplay, in the background. Wine starts a Unix program for
// CreateProcess, but the handle it returns cannot be waited for: the player ends by itself
// when the clip has been played.
void play(const Microphone& mic, const std::string& sink, const Clip& clip) {
  std::wstring command = L"paplay --device=";
  command += std::wstring(sink.begin(), sink.end());
  const std::string file = unix_path(clip.file);
  command += L" \"" + std::wstring(file.begin(), file.end()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(mic.player.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start paplay (error " + std::to_string(GetLastError()) + ")");
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
}

// The input device of a host API with this name; nothing when there is none.
std::optional<vesk::AudioDeviceInfo> find_input(vesk::AudioSystem& audio, const std::string& host_api,
                                                const std::string& name) {
  for (const vesk::AudioDeviceInfo& d : audio.devices()) {
    if (d.host_api == host_api && d.max_input_channels > 0 && d.name == name) return d;
  }
  return std::nullopt;
}

std::string listing(vesk::AudioSystem& audio) {
  std::string out;
  for (const vesk::AudioDeviceInfo& d : audio.devices()) {
    out += "\n      " + std::to_string(d.index) + " " + d.name + " (" + d.host_api +
           ") in=" + std::to_string(d.max_input_channels) + " rate=" + std::to_string(d.default_sample_rate);
  }
  return out;
}

const char* const kMme = "MME";
const char* const kWasapi = "Windows WASAPI";
// PulseAudio names the monitor of a sink "Monitor of <the sink's description>".
std::string monitor_of(const std::string& sink) { return "Monitor of " + sink; }

}  // namespace

// The list holds the devices in PortAudio's index order; the default input is MME's (the
// first host API: the system's default microphone), and both sinks' monitors are offered by
// both host APIs, with the rate that a choice of one records at.
WIN32_TEST(capture_lists_the_input_devices_of_both_host_apis) {
  const Microphone mic = microphone();
  vesk::AudioSystem& audio = *vesk::make_portaudio_system();
  const std::vector<vesk::AudioDeviceInfo> devices = audio.devices();
  REQUIRE_MSG(!devices.empty(), "no devices: Wine does not reach the PulseAudio server");
  for (size_t i = 0; i < devices.size(); ++i) CHECK_MSG(devices[i].index == static_cast<int>(i), listing(audio));

  const std::optional<int> default_input = audio.default_input_device();
  REQUIRE_MSG(default_input && *default_input >= 0 && *default_input < static_cast<int>(devices.size()),
              listing(audio));
  const vesk::AudioDeviceInfo& d = devices[static_cast<size_t>(*default_input)];
  CHECK_MSG(d.max_input_channels > 0 && d.host_api == kMme, d.name << " (" << d.host_api << ")" << listing(audio));

  for (const char* api : {kMme, kWasapi}) {
    for (const std::string& sink : {mic.default_sink, mic.other_sink}) {
      const std::optional<vesk::AudioDeviceInfo> monitor = find_input(audio, api, monitor_of(sink));
      CHECK_MSG(monitor, "no input \"" << monitor_of(sink) << "\" of " << api << listing(audio));
      if (!monitor) continue;
      CHECK_MSG(monitor->default_sample_rate > 0, api);
      CHECK_MSG(audio.device_default_rate(monitor->index) == monitor->default_sample_rate, api);
    }
  }
}

// About 3 s of real speech, played into a sink while the stream runs, arrive whole and as
// they were: the recording holds the clip's energy and its waveform, at the rate the stream
// was opened with, from the default device and from a chosen one of each host API (the other
// sink's monitor, which the default device does not hear), at the device's own rate (what a
// choice records at) and at 16 kHz (the rate when a device reports none).
WIN32_TEST(capture_records_speech_from_the_default_and_a_chosen_device) {
  const Microphone mic = microphone();
  TempFolder dir;
  const Clip clip = make_clip(mic.test_data / "jfk.wav", 3.0, dir / "clip.wav");
  REQUIRE(clip.samples.size() == static_cast<size_t>(3 * clip.rate));
  vesk::AudioSystem& audio = *vesk::make_portaudio_system();
  REQUIRE_MSG(audio.default_input_device(), listing(audio));

  struct Case {
    const char* name;
    const char* host_api;  // nullptr: the default device, which the default sink's monitor is
    bool device_rate;      // else 16000 Hz
  };
  for (const Case& c : {Case{"default device, its rate", nullptr, true},
                        Case{"MME, another device, its rate", kMme, true},
                        Case{"WASAPI, another device, its rate", kWasapi, true},
                        Case{"WASAPI, another device, 16 kHz", kWasapi, false}}) {
    std::optional<int> device;
    if (c.host_api) {
      const std::optional<vesk::AudioDeviceInfo> monitor = find_input(audio, c.host_api, monitor_of(mic.other_sink));
      CHECK_MSG(monitor, c.name << ": no such device" << listing(audio));
      if (!monitor) continue;
      device = monitor->index;
    }
    const int rate = c.device_rate
                         ? static_cast<int>(audio.device_default_rate(device ? *device : *audio.default_input_device()))
                         : 16000;
    std::mutex mu;
    std::vector<float> got;
    double squares = 0;
    std::shared_ptr<vesk::InputStream> stream;
    try {
      stream = audio.open_input(device, rate, [&](const float* samples, unsigned long frames) {
        std::lock_guard lock(mu);
        got.insert(got.end(), samples, samples + frames);
        for (unsigned long i = 0; i < frames; ++i) squares += double(samples[i]) * samples[i];
      });
      stream->start();
    } catch (const std::exception& e) {
      CHECK_MSG(false, c.name << " at " << rate << " Hz: " << e.what());
      continue;
    }
    play(mic, c.host_api ? mic.other_sink : mic.default_sink, clip);
    // For as long as the clip, and on until nearly all of its energy has arrived (the player's
    // start takes its time on a busy machine); then a little more: the player has ended, and
    // the next case hears nothing of this one. A recording that never gets there ends at 8 s.
    const size_t clip_frames = clip.samples.size() * static_cast<size_t>(rate) / static_cast<size_t>(clip.rate);
    win32_test::wait_until(
        [&] {
          std::lock_guard lock(mu);
          return got.size() >= clip_frames && squares / rate >= 0.9 * clip.energy();
        },
        8000);
    Sleep(300);
    stream->stop();
    stream->close();

    std::lock_guard lock(mu);
    const double seconds = double(got.size()) / rate;
    const double rms = got.empty() ? 0 : std::sqrt(squares / double(got.size()));
    const double energy_ratio = (squares / rate) / clip.energy();
    const std::vector<float> at_clip_rate = at_rate(got, rate, clip.rate);
    const size_t max_lag = std::max(at_clip_rate.size(), clip.samples.size()) - clip.samples.size();
    const double matched = match(clip.samples, at_clip_rate, max_lag);
    std::printf("    %s at %d Hz: %.2f s, RMS %.0f (of 32768), %.2f of the clip's energy, correlation %.3f\n", c.name,
                rate, seconds, rms * 32768, energy_ratio, matched);
    CHECK_MSG(seconds > 2.5, c.name << ": " << seconds << " s");
    // Speech: jfk.wav's first 3 s have an RMS of about 5,900 of 32,768; silence is about 0.
    CHECK_MSG(rms > 0.05 && rms < 0.5, c.name << ": RMS " << rms);
    CHECK_MSG(energy_ratio > 0.7 && energy_ratio < 1.3, c.name << ": " << energy_ratio << " of the clip's energy");
    // The clip's own waveform, not only as loud: samples in their order, at the right rate.
    CHECK_MSG(matched > 0.8, c.name << ": correlation with the clip " << matched);
  }
}

// The start cue, played as a dictation plays it (48 kHz, on the default output, which is the
// default sink), comes back whole and unchanged through the default sink's monitor: the
// output side of the same PortAudio system.
WIN32_TEST(capture_hears_the_cue_played_on_the_default_output) {
  microphone();  // the run's sinks
  vesk::AudioSystem& audio = *vesk::make_portaudio_system();
  const int cue_rate = 48000;
  const std::vector<float> cue = vesk::cue_tone(true, 0.5, cue_rate);
  REQUIRE(audio.default_input_device());
  const int rate = static_cast<int>(audio.device_default_rate(*audio.default_input_device()));
  std::mutex mu;
  std::vector<float> got;
  const std::shared_ptr<vesk::InputStream> stream =
      audio.open_input(std::nullopt, rate, [&](const float* samples, unsigned long frames) {
        std::lock_guard lock(mu);
        got.insert(got.end(), samples, samples + frames);
      });
  stream->start();
  audio.play(cue, cue_rate);  // returns when the cue has been played
  Sleep(500);                 // what is still on its way through the sink
  stream->stop();
  stream->close();

  std::lock_guard lock(mu);
  const std::vector<float> expected = at_rate(cue, cue_rate, rate);
  double heard = 0, sent = 0;
  for (float v : got) heard += double(v) * v;
  for (float v : expected) sent += double(v) * v;
  const double matched = match(expected, got, got.size() > expected.size() ? got.size() - expected.size() : 0);
  std::printf("    a cue of %.2f s: %.2f of its energy heard, correlation %.3f\n", double(cue.size()) / cue_rate,
              sent > 0 ? heard / sent : 0, matched);
  CHECK_MSG(heard > 0.7 * sent && heard < 1.3 * sent, heard / sent << " of the cue's energy");
  CHECK_MSG(matched > 0.8, "correlation with the cue " << matched);
}

// A chosen device that does not exist (one saved on another machine, or unplugged) gives the
// same words as on Linux, which the status shows; so does a device with no input.
WIN32_TEST(capture_refuses_a_device_that_cannot_record) {
  vesk::AudioSystem& audio = *vesk::make_portaudio_system();
  const int count = static_cast<int>(audio.devices().size());
  std::optional<int> output_only;
  for (const vesk::AudioDeviceInfo& d : audio.devices()) {
    if (d.max_input_channels == 0) output_only = d.index;
  }
  struct Case {
    std::string name;
    bool rate_query;  // else open_input
    int device;
    std::string error;
  };
  std::vector<Case> cases = {
      {"open one past the last", false, count, "Error querying device " + std::to_string(count)},
      {"open 999", false, 999, "Error querying device 999"},
      {"open -2", false, -2, "Error querying device -2"},
      {"rate of 999", true, 999, "Error querying device 999"},
      {"rate of one past the last", true, count, "Error querying device " + std::to_string(count)},
  };
  if (output_only) cases.push_back({"open an output", false, *output_only, "Invalid number of channels"});
  CHECK_MSG(output_only, "no output-only device" << listing(audio));
  for (const Case& c : cases) {
    std::string error = "<none>";
    try {
      if (c.rate_query) {
        audio.device_default_rate(c.device);
      } else {
        audio.open_input(c.device, 16000, [](const float*, unsigned long) {});
      }
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    CHECK_MSG(error == c.error, c.name << ": " << error);
  }
}
