// Speech benchmarks: recognition of real speech with the trained tiny.en model (word error
// rate, whole and trimmed encoder windows, flash attention on and off, the first recognition
// after a load); our CTranslate2-format loader and recognition against whisper.cpp with its
// own model file (same random weights, same audio, same thread count), the resampler, and
// recognition times per model size. The random-weight figures measure work, never accuracy.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "app/api.h"
#include "core/compute.h"
#include "core/paths.h"
#include "dictation/resampler.h"
#include "dictation/whisper_loader.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/fake_whisper.h"
#include "tests/dictation/speech_eval.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

constexpr int kThreads = 2;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


WhisperRunSettings run_settings() {
  WhisperRunSettings r;
  r.threads = kThreads;
  r.temperature_inc = 0.0f;  // random weights would otherwise trigger sampled retries
  r.max_tokens = 64;
  r.no_timestamps = true;
  return r;
}

// The same decoding parameters, set directly on whisper.cpp.
whisper_full_params direct_params(const std::string& vad) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  const WhisperRunSettings r = run_settings();
  p.n_threads = r.threads;
  p.temperature_inc = r.temperature_inc;
  p.max_tokens = r.max_tokens;
  p.no_timestamps = r.no_timestamps;
  p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
  p.language = "en";
  p.detect_language = false;
  p.vad = true;
  p.vad_model_path = vad.c_str();
  p.vad_params = whisper_vad_default_params();
  return p;
}

// Child process: load one model kind and transcribe once; the parent reads its peak RSS.
int child(const std::string& kind, const fs::path& path, const fs::path& vad) {
  const auto audio = test::read_wav16(test::test_data("jfk.wav"));
  std::shared_ptr<WhisperSpeechModel> m = kind == "ours" ? load_whisper_model(path, "cpu", "int8", vad)
                                                         : load_native_whisper_model(path, vad);
  m->set_run_settings(run_settings());
  RecognizeOptions o;
  o.language = "en";
  m->transcribe(audio, o);
  // Peak resident memory of this process image (the counter restarts at exec).
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) std::printf("%ld\n", std::stol(line.substr(6)));
  }
  return 0;
}

long peak_rss_kb(const char* self, const std::string& kind, const fs::path& path, const fs::path& vad) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(self, self, "--child", kind.c_str(), path.c_str(), vad.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) throw std::runtime_error("child run failed");
  return std::stol(out);
}


std::string joined(const std::vector<Segment>& segments) {
  std::string text;
  for (const auto& s : segments) text += s.text + " ";
  return text;
}

// The trained tiny.en on the real-speech set: word error rates of the whole and the trimmed
// window, encoder and decoder costs, with flash attention off and on; then the first
// recognition after a load against the second.
void real_speech(const fs::path& vad) {
  struct Clip {
    std::string file;
    std::vector<float> audio;
    std::string reference;
  };
  std::vector<Clip> clips;
  for (const char* f : {"jfk.wav", "en-Wikipedia-Ignore_All_Rules.wav"}) {
    clips.push_back({f, test::read_wav16(test::test_data(f)), test::reference_transcript(f)});
  }
  size_t reference_words = 0;
  for (const auto& c : clips) reference_words += test::normalised_words(c.reference).size();
  std::printf("speech_threads: %d\n", physical_cores());
  // Both settings loaded side by side and measured in alternation, best of the rounds, so that
  // a shared machine's changing load falls on both alike.
  struct Setting {
    bool fa;
    std::shared_ptr<WhisperSpeechModel> model;
    size_t errors[2] = {0, 0};        // whole window, trimmed
    double set_ms[2] = {1e18, 1e18};  // the set, best round
    double encode = 1e18, per_token = 1e18, jfk_ms[2] = {1e18, 1e18};
  };
  std::vector<Setting> settings;
  for (bool fa : {false, true}) {
    WhisperLoadOptions lo;
    lo.flash_attn = fa;
    settings.push_back({fa, load_whisper_model(test::trained_tiny_en(), "cpu", "int8", vad, lo)});
  }
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& st : settings) {
      for (int trim = 0; trim < 2; ++trim) {
        size_t errors = 0;
        double ms = 0;
        for (const auto& c : clips) {
          RecognizeOptions o;
          o.language = "en";
          o.trim_window = trim == 1;
          const double t = now_s();
          const std::string text = joined(st.model->transcribe(c.audio, o));
          const double took = (now_s() - t) * 1000;
          ms += took;
          errors += test::word_errors(c.reference, text);
          if (&c == &clips[0]) {
            st.jfk_ms[trim] = std::min(st.jfk_ms[trim], took);
            if (trim == 0) {
              // One whole window on jfk.wav: one encoding of 30 s, then token by token.
              const auto rs = st.model->last_stats();
              st.encode = std::min(st.encode, rs.encode_ms);
              st.per_token = std::min(st.per_token, rs.decode_ms);
            }
          }
        }
        st.errors[trim] = errors;  // greedy decoding: the same every round
        st.set_ms[trim] = std::min(st.set_ms[trim], ms);
      }
    }
  }
  const bool chosen_fa = WhisperLoadOptions().flash_attn;
  for (const auto& st : settings) {
    const std::string tag = st.fa ? "flash_attn_on_" : "flash_attn_off_";
    const bool chosen = st.fa == chosen_fa;
    for (int trim = 0; trim < 2; ++trim) {
      const double wer = static_cast<double>(st.errors[trim]) / static_cast<double>(reference_words);
      // The trimmed window alone; bench_live prints the whole fast pipeline's rate.
      const std::string mode = trim ? "trimmed" : "full_window";
      std::printf("%swer_tiny_en_%s: %.4f\n", tag.c_str(), mode.c_str(), wer);
      std::printf("%srecognise_set_ms_%s: %.0f\n", tag.c_str(), mode.c_str(), st.set_ms[trim]);
      if (chosen) std::printf("wer_tiny_en_%s: %.4f\n", mode.c_str(), wer);
    }
    std::printf("%sencode_30s_ms: %.1f\n", tag.c_str(), st.encode);
    std::printf("%sdecode_ms_per_token: %.2f\n", tag.c_str(), st.per_token);
    if (chosen) {
      std::printf("encode_30s_ms: %.1f\n", st.encode);
      std::printf("decode_ms_per_token: %.2f\n", st.per_token);
      // The trimmed window against the whole one on jfk.wav (11 s).
      std::printf("recognise_jfk_ms_full_window: %.0f\n", st.jfk_ms[0]);
      std::printf("recognise_jfk_ms_fast: %.0f\n", st.jfk_ms[1]);
      std::printf("recognise_jfk_ratio_fast_vs_full_window: %.3f\n", st.jfk_ms[1] / st.jfk_ms[0]);
    }
  }
  settings.clear();
  // The first recognition after a load against the second, with and without the warm start.
  for (bool warm : {true, false}) {
    WhisperLoadOptions lo;
    lo.warm_start = warm;
    auto m = load_whisper_model(test::trained_tiny_en(), "cpu", "int8", vad, lo);
    RecognizeOptions o;
    o.language = "en";
    double t = now_s();
    m->transcribe(clips[0].audio, o);
    const double first = now_s() - t;
    t = now_s();
    m->transcribe(clips[0].audio, o);
    const double second = now_s() - t;
    std::printf("first_dictation_ratio_vs_second%s: %.3f\n", warm ? "" : "_without_warm_start", first / second);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4]);
  // --load-only: the resampler, load and peak-memory figures, without the recognition runs.
  const bool load_only = argc == 2 && std::string(argv[1]) == "--load-only";
  // --real-speech: only the trained model's figures.
  const bool real_only = argc == 2 && std::string(argv[1]) == "--real-speech";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  route_whisper_logs();
  test::TempDir dir;
  test::use_app_dir(dir.path());
  const fs::path vad = test::test_data("silero-v6.2.0-ggml.bin");
  const auto audio = test::read_wav16(test::test_data("jfk.wav"));

  // Resampler.
  {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> x(48000 * 30);
    for (auto& v : x) v = u(rng);
    double t = now_s();
    auto y = resample_fourier(x, resampled_length(x.size(), 48000));
    std::printf("resample_48k_30s_ms: %.1f\n", (now_s() - t) * 1000);
    x.resize(1440007);  // prime
    for (auto& v : x) v = u(rng);
    t = now_s();
    y = resample_fourier(x, resampled_length(x.size(), 48000));
    std::printf("resample_prime_len_ms: %.1f\n", (now_s() - t) * 1000);
  }

  if (!load_only) real_speech(vad);
  if (real_only) return 0;

  // Base: ours against whisper.cpp's own Q8_0 file with the same weights.
  const auto base = test::whisper_dims("base");
  const fs::path ct2 = dir / "base";
  const fs::path native = dir / "ggml-base-q8_0.bin";
  test::write_ct2_whisper(ct2, base);
  test::write_ggml_whisper(native, base, 7);
  {
    // Alternating loads; the medians are compared (the machine may be shared and noisy).
    // The stream alone (model.bin read and converted, whisper.cpp not involved) goes into a
    // buffer touched beforehand, so that it shows our own work without the page faults.
    std::vector<double> native_loads, our_loads, stream_only;
    std::vector<char> sink;
    for (int round = 0; round < 7; ++round) {
      double t = now_s();
      load_native_whisper_model(native, vad).reset();
      native_loads.push_back(now_s() - t);
      t = now_s();
      load_whisper_model(ct2, "cpu", "int8", vad).reset();
      our_loads.push_back(now_s() - t);
      WhisperByteStream stream(ct2, WeightType::Q8_0);
      sink.assign(stream.size(), 1);
      t = now_s();
      stream.read(sink.data(), sink.size());
      stream_only.push_back(now_s() - t);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("speech_load_ratio_vs_native: %.3f\n", median(our_loads) / median(native_loads));
    std::printf("speech_load_ours_s: %.3f\n", median(our_loads));
    std::printf("speech_load_native_s: %.3f\n", median(native_loads));
    std::printf("speech_load_stream_only_s: %.3f\n", median(stream_only));
  }
  if (!load_only) {
    auto theirs = load_native_whisper_model(native, vad);
    auto ours = load_whisper_model(ct2, "cpu", "int8", vad);

    // Direct whisper_full on the native context.
    const std::string vad_s = vad.string();
    whisper_full_params p = direct_params(vad_s);
    if (whisper_full(theirs->context(), p, audio.data(), static_cast<int>(audio.size())) != 0) return 1;  // warm-up
    double t = now_s();
    if (whisper_full(theirs->context(), p, audio.data(), static_cast<int>(audio.size())) != 0) return 1;
    const double native_run = now_s() - t;

    // _transcribe of the host object over our model.
    ours->set_run_settings(run_settings());
    ApiDeps deps;
    deps.load_speech_model = [&](const std::string&, const std::string&, const std::string&) {
      return std::shared_ptr<SpeechModel>(ours);
    };
    test::write_text(dir / "config.json", "{\"language\": \"en\"}");
    Api api(std::move(deps));
    api._speech._model_obj.store(ours);
    auto buf = std::make_shared<AudioBuffer>();
    buf->blocks.push_back(audio);
    api._transcribe(buf, 16000);  // warm-up
    t = now_s();
    api._transcribe(buf, 16000);
    const double our_run = now_s() - t;
    std::printf("speech_transcribe_ratio_vs_native: %.3f\n", our_run / native_run);
  }
  const long rss_ours = peak_rss_kb(argv[0], "ours", ct2, vad);
  const long rss_native = peak_rss_kb(argv[0], "native", native, vad);
  std::printf("speech_peak_rss_ratio_vs_native: %.3f\n", static_cast<double>(rss_ours) / rss_native);
  std::printf("speech_peak_rss_ours_mb: %.1f\n", rss_ours / 1024.0);
  std::printf("speech_peak_rss_native_mb: %.1f\n", rss_native / 1024.0);
  fs::remove_all(ct2);
  fs::remove(native);
  if (load_only) return 0;

  for (const char* size : {"tiny", "base", "small"}) {
    const fs::path d = dir / size;
    test::write_ct2_whisper(d, test::whisper_dims(size));
    auto m = load_whisper_model(d, "cpu", "int8", vad);
    m->set_run_settings(run_settings());
    RecognizeOptions o;
    o.language = "en";
    const double t = now_s();
    m->transcribe(audio, o);
    std::printf("transcribe_jfk_%s_s: %.2f\n", size, now_s() - t);
    m.reset();
    fs::remove_all(d);
  }
  return 0;
}
