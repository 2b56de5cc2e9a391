// The words as a writer would want them: short recordings (2 to 5 s, cut from the shared
// recordings at their pauses, and sentences espeak-ng speaks in several voices) recognised as
// `vesk --transcribe` recognises a file and dictated at real time, against whisper's
// recognition of the same samples in one whole window: the words, the punctuation marks and
// sentence capitals at the same words, and the sentence ends. Then the recogniser's markers
// for sounds that are not speech, over every text here, the speech mixes and a dictation with
// a long pause, and the texts that noise alone gives (silence, a fan's brown noise, keyboard
// clicks: sox makes them). Last, the words of the real-speech set with four busy threads on
// the cores against those of a quiet machine.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dictation/whisper_speech.h"
#include "tests/dictation/speech_eval.h"
#include "tests/dictation/speech_mixes.h"
#include "tests/support/clock_audio.h"
#include "tests/support/dictation_rig.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

constexpr int kRate = 16000;

struct Recording {
  std::string name;
  std::vector<float> samples;
  std::string reference;
};

// Seconds [from, to) of a shared recording, cut in its pauses.
Recording cut(const std::string& name, const std::vector<float>& all, double from, double to, std::string reference) {
  const auto a = all.begin() + static_cast<long>(from * kRate);
  const auto b = all.begin() + static_cast<long>(std::min(to * kRate, static_cast<double>(all.size())));
  return {name, std::vector<float>(a, b), std::move(reference)};
}

std::vector<Recording> short_recordings() {
  const auto& jfk = test::jfk_recording();
  const auto& wiki = test::wiki_recording();
  // The cuts fall in the middle of the pauses that the voice-activity model finds (0.3 s to
  // 1.7 s long); the words are those of transcripts.txt.
  std::vector<Recording> out = {
      cut("jfk_1", jfk, 0.0, 2.75, "And so, my fellow Americans,"),
      cut("jfk_2", jfk, 2.75, 7.92, "ask not what your country can do for you;"),
      cut("jfk_3", jfk, 7.92, 11.0, "ask what you can do for your country."),
      cut("wiki_1", wiki, 0.0, 4.0, "Wikipedia: Ignore all rules,"),
      cut("wiki_2", wiki, 8.3, 13.3, "If a rule prevents you from improving or maintaining Wikipedia,"),
      cut("wiki_3", wiki, 14.85, 18.86, "This page documents an English Wikipedia policy,"),
      cut("wiki_4", wiki, 18.86, 23.28, "a widely accepted standard that all editors should normally follow."),
      cut("wiki_5", wiki, 23.28, 27.09, "Changes made to it should reflect consensus."),
  };
  for (const char* voice : {"en-us+m3", "en-us+f4", "en-gb-x-rp+f4"}) {
    for (const char* sentence :
         {"Let's meet at three tomorrow afternoon.", "Remember to buy milk, bread and coffee on the way home.",
          "Please ask the team for the invoice.", "Can you send me the slides before lunch?",
          "Thanks for your help with the report."}) {
      const test::SpeechPiece p = test::spoken(voice, sentence);
      out.push_back({std::string(voice) + ": " + sentence, p.samples, sentence});
    }
  }
  return out;
}

std::vector<float> with_silence(std::vector<float> samples, double seconds) {
  samples.resize(samples.size() + static_cast<size_t>(seconds * kRate), 0.0f);
  return samples;
}

// Noise made by sox, at 16 kHz.
std::vector<float> sox_noise(const fs::path& dir, const std::string& name, const std::string& effects) {
  const fs::path wav = dir / (name + ".wav");
  const std::string cmd = "sox -n -r 16000 -c 1 -b 16 '" + wav.string() + "' " + effects;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox failed: " + cmd);
  return test::read_wav16(wav);
}

struct Tally {
  size_t errors = 0, words = 0, endings = 0, sentences = 0;
  test::PunctuationMatch marks;
  void add(const Recording& r, const std::string& text, const std::string& whole) {
    errors += test::word_errors(r.reference, text);
    words += test::normalised_words(r.reference).size();
    const test::PunctuationMatch m = test::punctuation_match(whole, text);
    marks.marks += m.marks;
    marks.matched += m.matched;
    if (test::ends_sentence(r.reference)) {
      ++sentences;
      if (test::ends_sentence(text)) ++endings;
    }
  }
  double wer() const { return static_cast<double>(errors) / static_cast<double>(words); }
  double punctuation() const { return marks.marks ? static_cast<double>(marks.matched) / static_cast<double>(marks.marks) : 1.0; }
  double final_rate() const { return static_cast<double>(endings) / static_cast<double>(sentences); }
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The figures are for a machine of two cores; on a larger one the benchmark runs on two
  // of its processors, which its busy threads then keep busy.
  std::printf("bench_processors: %d\n", test::run_on_processors(2));
  try {
    route_whisper_logs();
    std::shared_ptr<WhisperSpeechModel> model =
        load_whisper_model(test::trained_tiny_en(), "cpu", "int8", test::test_data("silero-v6.2.0-ggml.bin"));
    test::Rig rig("{\"language\": \"en\"}", model);
    const auto as_file = [&](const std::vector<float>& samples) {
      auto buf = std::make_shared<AudioBuffer>();
      buf->blocks.push_back(samples);
      return rig.api->_speech.transcribe(buf, kRate, true).value_or("");
    };
    const auto whole_window = [&](const std::vector<float>& samples) {
      RecognizeOptions o;
      o.language = "en";
      o.trim_window = false;
      o.vad = false;
      return joined_segments(model->transcribe(samples, o));
    };
    int markers = 0;
    Tally whole, file, live;
    const auto recordings = short_recordings();
    std::vector<std::string> quiet_texts;
    for (const auto& r : recordings) {
      const std::string w = whole_window(r.samples);
      const std::string f = as_file(r.samples);
      // A user stops a moment after the last word.
      const std::string l = rig.dictate(with_silence(r.samples, 0.5), false).second;
      whole.add(r, w, w);
      file.add(r, f, w);
      live.add(r, l, w);
      markers += test::non_speech_markers(f) + test::non_speech_markers(l);
      quiet_texts.push_back(f);
      std::printf("# %s (%.1f s)\n#   whole window: %s\n#   file:         %s\n#   dictated:     %s\n", r.name.c_str(),
                  static_cast<double>(r.samples.size()) / kRate, w.c_str(), f.c_str(), l.c_str());
    }
    std::printf("wer_short_recordings_full_window: %.4f (%zu words)\n", whole.wer(), whole.words);
    std::printf("wer_short_recordings: %.4f\n", file.wer());
    std::printf("wer_short_recordings_vs_full_window: %+.4f\n", file.wer() - whole.wer());
    std::printf("wer_short_recordings_live_vs_full_window: %+.4f\n", live.wer() - whole.wer());
    std::printf("punctuation_match_vs_full_window: %.3f (%zu of %zu marks)\n", file.punctuation(), file.marks.matched,
                file.marks.marks);
    std::printf("punctuation_match_vs_full_window_live: %.3f (%zu of %zu marks)\n", live.punctuation(),
                live.marks.matched, live.marks.marks);
    std::printf("final_punctuation_rate: %.3f (whole window %.3f, dictated %.3f; %zu recordings end a sentence)\n",
                file.final_rate(), whole.final_rate(), live.final_rate(), whole.sentences);

    // Markers: the speech mixes as files, and a dictation with a pause of 3.5 s at real time.
    for (const auto& mix : test::speech_mixes()) markers += test::non_speech_markers(as_file(mix.samples()));
    const test::SpeechMix paused{"paused",
                                 {test::speech(test::jfk_recording(), 1.0, ""), test::pause(3.5),
                                  test::speech(test::wiki_recording(), 1.0, "")}};
    const std::string paused_text = rig.dictate(paused.samples(), false).second;
    markers += test::non_speech_markers(paused_text);
    std::printf("# dictated with a pause of 3.5 s: %s\n", paused_text.c_str());

    // Noise alone: no text at all.
    test::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> noises = {
        {"silence", "trim 0 5"},
        {"fan", "synth 8 brownnoise vol 0.5"},
        {"fan_quiet", "synth 8 brownnoise vol 0.1"},
        {"fan_loud", "synth 8 brownnoise"},
        {"hiss", "synth 8 whitenoise vol 0.2"},
        {"hum", "synth 6 sine 50 vol 0.3"},
        {"keyboard", "synth 0.15 whitenoise vol 0.8 fade q 0.001 0.15 0.145 repeat 40"},
    };
    int noise_texts = 0;
    for (const auto& [name, effects] : noises) {
      const std::string text = as_file(sox_noise(dir.path(), name, effects));
      markers += test::non_speech_markers(text);
      if (!text.empty()) ++noise_texts;
      std::printf("# noise %s: \"%s\"\n", name.c_str(), text.c_str());
    }
    std::printf("markers_in_text: %d\n", markers);
    std::printf("noise_texts: %d (of %zu noise files)\n", noise_texts, noises.size());

    // The same samples on a busy machine: four threads on the two cores.
    std::vector<const std::vector<float>*> set;
    for (const auto& r : recordings) set.push_back(&r.samples);
    set.push_back(&test::jfk_recording());
    set.push_back(&test::wiki_recording());
    quiet_texts.push_back(as_file(test::jfk_recording()));
    quiet_texts.push_back(as_file(test::wiki_recording()));
    int equal = 1;
    {
      test::BusyCores busy(4);
      for (size_t i = 0; i < set.size(); ++i) {
        const std::string text = as_file(*set[i]);
        if (text != quiet_texts[i]) {
          equal = 0;
          std::printf("# busy: \"%s\" where quiet gave \"%s\"\n", text.c_str(), quiet_texts[i].c_str());
        }
      }
    }
    std::printf("words_equal_under_load: %d\n", equal);
  } catch (const std::exception& e) {
    std::printf("bench_words_failed: %s\n", e.what());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the dictation threads are detached
}
