// Stop to text: real speech fed at real time through the recorder path (a microphone stream that
// delivers a WAV file's blocks on the clock), then stop; the time from the stop to the text on the
// clipboard, with no language model (so before any rewriting and the paste keystroke), the median
// of three dictations. With every faster mode on (and for a 4 s phrase that ends in a pause, and
// for the 60 s with two and with four busy threads on the 2 cores), and the same 15 s with the
// whole-window pipeline of before (no recognition while speaking, no trimmed window). Then the
// words: of the fast pipeline and of the whole-window one on the real-speech set; of recordings
// with pauses between
// speakers and levels recognised as files, against the same sentences recognised one recording at
// a time (each at four phases of the voice-activity frames); of the 53 s recording dictated at
// real time against the same recording as a file, on a quiet machine and with two busy threads on
// the cores; and the wait after a 90 s dictation with the busy threads (and its words as a file).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <thread>

#include "app/api.h"
#include "dictation/live_recognition.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/speech_eval.h"
#include "tests/dictation/speech_mixes.h"
#include "tests/support/clock_audio.h"
#include "tests/support/dictation_rig.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace vesk;
using Clock = std::chrono::steady_clock;
using test::BusyCores;
using test::ClockAudio;
using test::NoKeys;
using test::TimedClipboard;
using test::Rig;

namespace {

constexpr int kRate = 16000;

std::vector<float> cut_or_loop(const std::vector<float>& clip, double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) out[i] = clip[i % clip.size()];
  return out;
}

}  // namespace

int run(int runs_of_busy_53s);

// With a number N: only the 53 s recording dictated at real time on busy cores, N times, each
// run's figure and words printed (for looking into where live and file words part).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The figures are for a machine of two cores; on a larger one the benchmark runs on two
  // of its processors, which its busy threads then keep busy.
  std::printf("bench_processors: %d\n", test::run_on_processors(2));
  try {
    return run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 0);
  } catch (const std::exception& e) {
    std::printf("bench_live_failed: %s\n", e.what());
    std::fflush(stdout);
    std::_Exit(1);  // a dictation may still be running
  }
}

int run(int runs_of_busy_53s) {
  route_whisper_logs();
  const fs::path vad = test::test_data("silero-v6.2.0-ggml.bin");
  std::shared_ptr<SpeechModel> model = load_whisper_model(test::trained_tiny_en(), "cpu", "int8", vad);
  const auto wiki = test::read_wav16(test::test_data("en-Wikipedia-Ignore_All_Rules.wav"));
  const auto jfk = test::read_wav16(test::test_data("jfk.wav"));
  if (runs_of_busy_53s > 0) {
    Rig rig("{\"language\": \"en\"}", model);
    const std::string wiki_ref = test::reference_transcript("en-Wikipedia-Ignore_All_Rules.wav");
    auto buf = std::make_shared<AudioBuffer>();
    buf->blocks.push_back(wiki);
    const std::string file = rig.api->_speech.transcribe(buf, kRate, true).value_or("");
    const double wer_file = test::word_error_rate(wiki_ref, file);
    std::printf("file: %s\n", file.c_str());
    for (int i = 0; i < runs_of_busy_53s; ++i) {
      BusyCores busy;
      const auto [wait, text] = rig.dictate(wiki, false);
      std::printf("wer_live_busy_minus_file_53s: %+.4f (stop to text %.0f ms)\nlive: %s\n",
                  test::word_error_rate(wiki_ref, text) - wer_file, wait, text.c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);
  }

  const std::string fast = "{\"language\": \"en\"}";
  const std::string full = "{\"language\": \"en\", \"trim_encoder_window\": false, \"recognise_while_speaking\": false}";
  double ms[3] = {0, 0, 0};
  // One host object for every run; the settings change between them.
  Rig rig(fast, model);
  const double seconds[3] = {5, 15, 60};
  // 60 s: the Wikipedia recording, a pause and jfk.wav's first 7 s, whose words are known.
  const test::SpeechMix sixty{"60s",
                              {test::speech(wiki, 1.0, test::reference_transcript("en-Wikipedia-Ignore_All_Rules.wav")),
                               test::pause(0.5),
                               test::speech(std::vector<float>(jfk.begin(), jfk.begin() + 7 * kRate), 1.0,
                                            "And so my fellow Americans, ask not what your country can do")}};
  // Each wait is the median of three dictations (one alone varies by about 100 ms with what
  // else the machine does), printed with all three.
  constexpr int kRepeats = 3;
  const auto median_wait = [&](const std::vector<float>& clip, bool instant, std::string* text) {
    std::vector<double> waits;
    std::string all;
    for (int k = 0; k < kRepeats; ++k) {
      auto [wait, words] = rig.dictate(clip, instant);
      waits.push_back(wait);
      if (text) *text = words;
      all += (k ? ", " : "") + std::to_string(static_cast<long>(std::lround(wait)));
    }
    std::sort(waits.begin(), waits.end());
    return std::pair{waits[kRepeats / 2], all};
  };
  for (int i = 0; i < 3; ++i) {
    const auto clip = i == 2 ? sixty.samples() : cut_or_loop(wiki, seconds[i]);
    std::string text;
    const auto [wait, all] = median_wait(clip, false, &text);
    ms[i] = wait;
    std::printf("stop_to_text_ms_%.0fs: %.0f (%s)\n", seconds[i], ms[i], all.c_str());
    if (i == 2) std::printf("wer_live_60s: %.4f\n", test::word_error_rate(sixty.reference(), text));
  }
  // A phrase of about 4 s ("a widely accepted standard that all editors should normally
  // follow."), then 0.8 s of silence while the user reaches for the hotkey: its words are
  // recognised in that silence, so the wait is about that of the paste alone.
  {
    std::vector<float> phrase(wiki.begin() + static_cast<long>(18.86 * kRate), wiki.begin() + static_cast<long>(22.94 * kRate));
    phrase.resize(phrase.size() + static_cast<size_t>(0.8 * kRate), 0.0f);
    const auto [wait, all] = median_wait(phrase, false, nullptr);
    std::printf("stop_to_text_ms_4s_phrase: %.0f (%s)\n", wait, all.c_str());
  }
  // The 60 s dictation on a busy machine: two, then four threads that keep the 2 cores busy.
  {
    double loaded[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      test::BusyCores busy(2 + 2 * k);
      const auto [wait, all] = median_wait(sixty.samples(), false, nullptr);
      loaded[k] = wait;
      std::printf("stop_to_text_ms_60s_load%d: %.0f (%s)\n", 2 + 2 * k, wait, all.c_str());
    }
    std::printf("stop_to_text_ratio_60s_load4_vs_load2: %.3f (target: at most 3)\n", loaded[1] / loaded[0]);
  }
  // The whole-window pipeline does nothing while recording: the clip is delivered at once.
  rig.api->_config.set("trim_encoder_window", false);
  rig.api->_config.set("recognise_while_speaking", false);
  const auto [before, before_all] = median_wait(cut_or_loop(wiki, 15), true, nullptr);
  std::printf("stop_to_text_ms_15s_full_window: %.0f (%s)\n", before, before_all.c_str());
  std::printf("stop_to_text_ratio_vs_full_window_15s: %.3f\n", ms[1] / before);
  std::printf("stop_to_text_growth_60s_vs_5s: %.3f\n", ms[2] / ms[0]);

  // The words on the set, of the fast pipeline and of the whole-window one, dictated the same
  // way. Where the fast one cuts depends on the audio only, so the clips can be fed as fast as
  // the recogniser follows.
  const auto set_wer = [&](bool fast_modes) {
    rig.api->_config.set("trim_encoder_window", fast_modes);
    rig.api->_config.set("recognise_while_speaking", fast_modes);
    size_t errors = 0, words = 0;
    for (const auto& [file, clip] :
         {std::pair{"jfk.wav", &jfk}, std::pair{"en-Wikipedia-Ignore_All_Rules.wav", &wiki}}) {
      const std::string text = rig.dictate(*clip, true).second;
      errors += test::word_errors(test::reference_transcript(file), text);
      words += test::normalised_words(test::reference_transcript(file)).size();
    }
    return static_cast<double>(errors) / static_cast<double>(words);
  };
  const double wer_full = set_wer(false);
  const double wer_fast = set_wer(true);
  std::printf("wer_tiny_en_fast: %.4f\n", wer_fast);
  std::printf("wer_tiny_en_fast_minus_full_window: %+.4f\n", wer_fast - wer_full);

  // Files: the mixes, and their sentences one recording at a time.
  rig.api->_config.set("trim_encoder_window", true);
  rig.api->_config.set("recognise_while_speaking", true);
  const auto as_file = [&](const std::vector<float>& samples) {
    auto buf = std::make_shared<AudioBuffer>();
    buf->blocks.push_back(samples);
    return rig.api->_speech.transcribe(buf, kRate, true).value_or("");
  };
  // Where the voice-activity model's 32 ms frames fall on the speech changes a few words of
  // the tiny model's output either way (by 5 or 6 of these 421 words, in the mixes and in the
  // recordings alone alike), more than the gap this figure looks for. So each mix and each of its
  // recordings is recognised at four phases of the frames (after 0, 8, 16 and 24 ms of silence),
  // and the figures count all four; each phase's are printed too.
  constexpr int kPhases = 4;
  constexpr size_t kPhaseSamples = 128;
  const auto shifted = [&](const std::vector<float>& samples, int phase) {
    std::vector<float> out(static_cast<size_t>(phase) * kPhaseSamples, 0.0f);
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
  };
  // Errors at each phase, in the mixes and in their recordings alone, and the mixes' words.
  size_t phase_mix[kPhases] = {}, phase_single[kPhases] = {}, mix_words = 0;
  for (const auto& mix : test::speech_mixes()) {
    const auto samples = mix.samples();
    const size_t words = test::normalised_words(mix.reference()).size();
    std::string each;
    size_t errors = 0, alone = 0;
    for (int phase = 0; phase < kPhases; ++phase) {
      const size_t e = test::word_errors(mix.reference(), as_file(shifted(samples, phase)));
      std::string single;
      for (const auto& piece : mix.pieces) {
        if (!piece.reference.empty()) single += as_file(shifted(piece.samples, phase)) + " ";
      }
      const size_t a = test::word_errors(mix.reference(), single);
      phase_mix[phase] += e;
      phase_single[phase] += a;
      errors += e;
      alone += a;
      each += (phase ? ", " : "") + std::to_string(e) + "/" + std::to_string(a);
    }
    mix_words += words;
    std::printf("wer_file_mix_%s: %.4f (one recording at a time %.4f; errors by phase, mix/alone: %s of %zu words)\n",
                mix.name.c_str(), static_cast<double>(errors) / static_cast<double>(words * kPhases),
                static_cast<double>(alone) / static_cast<double>(words * kPhases), each.c_str(), words);
  }
  const double all_words = static_cast<double>(mix_words * kPhases);
  const auto sum = [](const size_t(&by)[kPhases]) { return static_cast<double>(std::accumulate(by, by + kPhases, size_t{0})); };
  const double wer_mixes = sum(phase_mix) / all_words;
  std::string by_phase;
  for (int phase = 0; phase < kPhases; ++phase) {
    char figure[32];
    std::snprintf(figure, sizeof figure, "%s%+.4f", phase ? ", " : "",
                  (static_cast<double>(phase_mix[phase]) - static_cast<double>(phase_single[phase])) /
                      static_cast<double>(mix_words));
    by_phase += figure;
  }
  std::printf("wer_file_mixes: %.4f\n", wer_mixes);
  std::printf("wer_file_mixes_vs_single: %+.4f (by phase: %s)\n",
              wer_mixes - sum(phase_single) / all_words, by_phase.c_str());

  // The 53 s recording dictated at real time, and as a file.
  const std::string wiki_ref = test::reference_transcript("en-Wikipedia-Ignore_All_Rules.wav");
  const double wer_file = test::word_error_rate(wiki_ref, as_file(wiki));
  const std::string live = rig.dictate(wiki, false).second;
  const double wer_live = test::word_error_rate(wiki_ref, live);
  std::printf("wer_live_53s: %.4f\n", wer_live);
  std::printf("wer_file_53s: %.4f\n", wer_file);
  std::printf("wer_live_minus_file_53s: %+.4f\n", wer_live - wer_file);
  std::printf("repeated_6grams_live_53s: %d\n", test::repeated_six_grams(wiki_ref, live));
  {
    BusyCores busy;
    const std::string text = rig.dictate(wiki, false).second;
    std::printf("wer_live_busy_minus_file_53s: %+.4f\n", test::word_error_rate(wiki_ref, text) - wer_file);
  }
  {
    const test::SpeechMix mix = test::long_mix();
    std::printf("wer_file_90s: %.4f\n", test::word_error_rate(mix.reference(), as_file(mix.samples())));
    BusyCores busy;
    const auto [wait, text] = rig.dictate(mix.samples(), false);
    std::printf("stop_to_text_ms_90s_busy: %.0f\n", wait);
    std::printf("wer_live_90s_busy: %.4f\n", test::word_error_rate(mix.reference(), text));
  }
  std::fflush(stdout);
  std::_Exit(0);  // the dictation threads are detached
  return 0;
}
