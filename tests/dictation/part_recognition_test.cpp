// A recording recognised part by part: where the recogniser's words leave speech uncovered,
// how texts join, that the parts tile the recording, that a stretch the recogniser skipped is
// recognised again, and every sentence of recordings with pauses between speakers and levels.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/config.h"
#include "dictation/part_recognition.h"
#include "dictation/speech.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/speech_eval.h"
#include "tests/dictation/speech_mixes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using test::frames;

Segment timed(const std::string& text, double t0, double t1) {
  Segment s{text};
  s.t0 = t0;
  s.t1 = t1;
  return s;
}

TEST(UncoveredSpeech, StretchesOfSpeechThatNoSegmentReaches) {
  LivePauseRule rule;
  rule.min_speech_frames = 10;  // 0.32 s
  // 100 frames of 32 ms: speech in 0-30, 50-80.
  const auto probs = frames({{0.9f, 30}, {0.1f, 20}, {0.9f, 30}, {0.1f, 20}});
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    std::vector<FrameSpan> want;
  };
  const std::vector<Case> cases = {
      {"both stretches have words", {timed("a", 0.0, 0.9), timed("b", 1.6, 2.5)}, {}},
      {"the recogniser stopped after the first", {timed("a", 0.0, 0.9)}, {{50, 80}}},
      {"it skipped the first", {timed("b", 1.6, 2.5)}, {{0, 30}}},
      {"no words at all: one stretch, from the first speech to the last", {}, {{0, 80}}},
      {"the slack reaches a little past a segment's end", {timed("a", 0.0, 0.9), timed("b", 1.6, 2.2)}, {}},
      {"a segment that ends early leaves the rest of the speech", {timed("a", 0.0, 0.9), timed("b", 1.6, 1.8)},
       {{69, 80}}},
      {"a segment of a few letters over much speech vouches for the start only", {timed("a", 0.0, 2.5)},
       {{52, 80}}},
      {"an empty segment covers nothing", {timed("a", 0.0, 0.9), timed(" ", 1.6, 2.5)}, {{50, 80}}},
      {"segments without times cover everything", {Segment{"a"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uncovered_speech(probs, c.segments, rule, 0.4), c.want) << c.what;
  // Less speech than the rule asks for is no gap.
  rule.min_speech_frames = 31;
  EXPECT_EQ(uncovered_speech(probs, {timed("a", 0.0, 0.9)}, rule, 0.4), std::vector<FrameSpan>{});
}

TEST(JoinWithoutRepeat, WordsRepeatedAtTheJointAreDroppedAndASentenceBeginsWithACapital) {
  struct Case {
    std::string before, next, want;
  };
  const std::vector<Case> cases = {
      {"", "Hello there.", "Hello there."},
      {"Hello there.", "", "Hello there."},
      {"And so my fellow Americans,", "ask not what", "And so my fellow Americans, ask not what"},
      {"ask not what your country", "your country can do for you.", "ask not what your country can do for you."},
      {"Ignore it.", "It is a policy.", "Ignore it. Is a policy."},
      // A part that begins a sentence begins with a capital, whatever the recogniser heard.
      {"should normally follow.", "changes made to it", "should normally follow. Changes made to it"},
      {"Is it?", "yes, it is", "Is it? Yes, it is"},
      {"Stop!", "\xC3\xA9t\xC3\xA9", "Stop! \xC3\xA9t\xC3\xA9"},  // only ASCII letters change case
      {"from en.wikipedia.org", "if a rule", "from en.wikipedia.org if a rule"},
      {"one two three four five six seven eight nine", "two three four five six seven eight nine ten",
       "one two three four five six seven eight nine ten"},
      {"the end", "The End, again", "the end again"},
      {"no overlap here", "at all", "no overlap here at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_without_repeat(c.before, c.next), c.want) << c.before << " | " << c.next;
}

// Gives one segment, "part N", per call, and counts the calls.
class CountingModel : public SpeechModel {
 public:
  std::vector<Segment> transcribe(const std::vector<float>& samples, const RecognizeOptions&) override {
    std::lock_guard lock(mu);
    const double s = static_cast<double>(samples.size()) / 16000.0;
    seconds += s;
    // As many words as a speaker says in that time.
    std::string text = "part" + std::to_string(++calls);
    for (int i = 0; i < static_cast<int>(s * 3); ++i) text += " word";
    return {timed(text, 0.0, s)};
  }
  std::mutex mu;
  int calls = 0;
  double seconds = 0;
};

class Parts : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_app_dir(dir.path());
    test::write_text(dir / "config.json", "{\"language\": \"en\"}");
  }
  static fs::path vad() { return test::test_data("silero-v6.2.0-ggml.bin"); }
  test::TempDir dir;
};

// A voice-activity model file that is no regular file is not opened (a FIFO would hold the
// recording's start until a writer came): the parts are cut by loudness instead.
TEST_F(Parts, AVoiceActivityModelThatIsNoRegularFileIsNotOpened) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    const fs::path model = dir / (fifo ? "vad-fifo.bin" : "vad-folder.bin");
    if (fifo) {
      ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
    } else {
      fs::create_directories(model);
    }
    Settings config(load_config());
    SpeechHolder speech(config, nullptr, false);
    speech._model_obj.store(std::make_shared<CountingModel>());
    auto made = std::async(std::launch::async, [&] {
      PartRecognizer parts(speech, 16000, model);
      return parts.has_vad();
    });
    if (made.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the recording waits on the model file";
      // A writer lets the reader go, so that the test ends.
      const int fd = ::open(model.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(made.get());
  }
}

TEST_F(Parts, ThePartsTileTheRecordingAndEachIsRecognisedOnce) {
  // About 90 s of speech with pauses, fed in blocks of uneven sizes at two rates.
  const std::vector<float> mix = test::long_mix().samples();
  for (int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    std::vector<float> audio;
    for (size_t i = 0; i < mix.size(); ++i) audio.insert(audio.end(), static_cast<size_t>(rate / 16000), mix[i]);
    Settings config(load_config());
    SpeechHolder speech(config, nullptr, false);
    auto model = std::make_shared<CountingModel>();
    speech._model_obj.store(model);
    PartRecognizer parts(speech, rate, vad());
    size_t at = 0;
    for (size_t step = 700; at < audio.size(); step = step * 7 % 5003 + 100) {
      const size_t n = std::min(step, audio.size() - at);
      parts.add(audio.data() + at, n);
      at += n;
      while (parts.next_part()) {
      }
    }
    const auto text = parts.finish();
    ASSERT_TRUE(text);
    const auto& p = parts.parts();
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p.front().begin, 0u);
    EXPECT_EQ(p.back().end, audio.size());
    for (size_t i = 1; i < p.size(); ++i) EXPECT_EQ(p[i].begin, p[i - 1].end) << i;
    // One call per part with speech, none for the others, and no part longer than a window.
    const long with_speech = std::count_if(p.begin(), p.end(), [](const RecordingPart& x) { return x.speech; });
    EXPECT_EQ(model->calls, with_speech);
    EXPECT_EQ(parts.second_passes(), 0);
    for (const auto& x : p) EXPECT_LE(static_cast<double>(x.end - x.begin) / rate, 30.0);
    // The recogniser heard the speech, not the whole recording: the silent edges are left out.
    EXPECT_LT(model->seconds, static_cast<double>(audio.size()) / rate);
  }
}

// The trained model, with its words cut short on some calls as whisper cuts them when it ends
// a window after its first sentence.
class CutShort : public SpeechModel {
 public:
  CutShort(std::shared_ptr<SpeechModel> inner, int cut_calls) : inner_(std::move(inner)), cut_calls_(cut_calls) {}
  std::vector<Segment> transcribe(const std::vector<float>& samples, const RecognizeOptions& o) override {
    auto segments = inner_->transcribe(samples, o);
    const int call = calls_++;
    if ((call < cut_calls_ || cut_calls_ < 0) && segments.size() > 1) segments.resize(1);
    if (cut_calls_ < 0 && call > 0) segments.clear();  // nothing after the first call
    return segments;
  }

 private:
  std::shared_ptr<SpeechModel> inner_;
  int cut_calls_;
  std::atomic<int> calls_{0};
};

// The Wikipedia recording is cut at the same places in every mix as alone: its parts' lengths
// count from their first words, and a long pause before it ends the part before, so what came
// earlier (other speakers, pauses of other lengths) moves no cut. Its cuts once fell wherever
// 15 s after the mix's last cut happened to be: inside the web address it ends with, whose
// words then came back mangled.
TEST_F(Parts, ARecordingIsCutAtTheSamePlacesInAMixAsAlone) {
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  const double frame = PartRecognizer::frame_seconds();
  // The cuts, in seconds, that the voice-activity model's frames of `samples` give.
  const auto cuts = [&](const std::vector<float>& samples) {
    PartRecognizer parts(speech, 16000, vad());
    parts.add(samples.data(), samples.size());
    parts.flush();
    std::vector<float> rest = parts.open_probs();
    std::vector<double> out;
    size_t at = 0;
    while (const auto end = find_stretch_end(rest)) {
      at += *end;
      out.push_back(static_cast<double>(at) * frame);
      rest.erase(rest.begin(), rest.begin() + static_cast<long>(*end));
    }
    return out;
  };
  const std::vector<double> alone = cuts(test::wiki_recording());
  ASSERT_FALSE(alone.empty());
  int mixes = 0;
  for (const auto& mix : test::speech_mixes()) {
    double offset = 0;
    for (const auto& piece : mix.pieces) {
      if (piece.samples.size() == test::wiki_recording().size() && !piece.reference.empty()) break;
      offset += static_cast<double>(piece.samples.size()) / 16000.0;
    }
    if (offset >= mix.seconds()) continue;
    ++mixes;
    const std::vector<double> in_mix = cuts(mix.samples());
    for (double cut : alone) {
      EXPECT_TRUE(std::any_of(in_mix.begin(), in_mix.end(), [&](double c) { return std::abs(c - offset - cut) <= frame; }))
          << mix.name << ": no cut at " << cut << " s of the recording (" << offset + cut << " s of the mix)";
    }
  }
  EXPECT_EQ(mixes, 4);
}

class RealParts : public Parts {
 protected:
  static void SetUpTestSuite() { model_ = load_whisper_model(test::trained_tiny_en(), "cpu", "int8", vad()); }
  static void TearDownTestSuite() { model_.reset(); }

  // Each piece's words, in order, in `text`: the share of them found.
  static double found(const std::string& piece, const std::string& text) {
    const auto a = test::normalised_words(piece), b = test::normalised_words(text);
    std::vector<size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
      for (size_t j = 1; j <= b.size(); ++j) {
        next[j] = a[i - 1] == b[j - 1] ? row[j - 1] + 1 : std::max(row[j], next[j - 1]);
      }
      std::swap(row, next);
    }
    return static_cast<double>(row[b.size()]) / static_cast<double>(a.size());
  }
  static std::shared_ptr<WhisperSpeechModel> model_;
};
std::shared_ptr<WhisperSpeechModel> RealParts::model_;

TEST_F(RealParts, EverySentenceOfEveryMixIsRecognised) {
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  speech._model_obj.store(model_);
  for (const auto& mix : test::speech_mixes()) {
    SCOPED_TRACE(mix.name);
    PartRecognizer parts(speech, 16000, vad());
    const auto samples = mix.samples();
    for (size_t i = 0; i < samples.size(); i += 4096) {
      parts.add(samples.data() + i, std::min<size_t>(4096, samples.size() - i));
      while (parts.next_part()) {
      }
    }
    const std::string text = parts.finish().value_or("");
    for (const auto& piece : mix.pieces) {
      // Most of each piece's words in order (tiny.en spells the address at the end of the
      // Wikipedia recording its own way), and each of its sentences.
      if (!piece.reference.empty()) {
        EXPECT_GE(found(piece.reference, text), 0.75) << piece.reference << "\n" << text;
      }
    }
    const auto got = test::normalised_words(text);
    for (const char* sentence : {"all rules", "If a rule prevents you from improving or maintaining",
                                 "This page documents an English Wikipedia policy", "should reflect consensus",
                                 "This sound file and all text in the article are licensed under"}) {
      if (mix.reference().find("Wikipedia policy") == std::string::npos) break;
      const auto want = test::normalised_words(sentence);
      EXPECT_NE(std::search(got.begin(), got.end(), want.begin(), want.end()), got.end())
          << "lacks \"" << sentence << "\": " << text;
    }
    EXPECT_EQ(test::repeated_six_grams(mix.reference(), text), 0) << text;
    EXPECT_EQ(parts.empty_stretches(), 0);
  }
}

TEST_F(RealParts, WithoutTheVoiceActivityModelNoiseGivesNoTextAndSpeechItsWords) {
  // Every sample counts as speech then: what whisper itself judges to be no speech is dropped.
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  speech._model_obj.store(model_);
  const auto recognise = [&](const std::vector<float>& samples) {
    PartRecognizer parts(speech, 16000, dir / "no-such-vad.bin");
    EXPECT_FALSE(parts.has_vad());
    parts.add(samples.data(), samples.size());
    return parts.finish();
  };
  for (const auto& [name, effects] : std::vector<std::pair<std::string, std::string>>{
           {"hum", "synth 6 sine 50 vol 0.3"}, {"fan", "synth 8 brownnoise vol 0.1"}, {"silence", "trim 0 5"}}) {
    const fs::path wav = dir / (name + ".wav");
    const std::string cmd = "sox -n -r 16000 -c 1 -b 16 '" + wav.string() + "' " + effects;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto text = recognise(test::read_wav16(wav));
    EXPECT_FALSE(text) << name << ": " << text.value_or("");
  }
  const auto words = recognise(test::jfk_recording());
  ASSERT_TRUE(words);
  EXPECT_GE(found(test::reference_transcript("jfk.wav"), *words), 0.9) << *words;
}

TEST_F(RealParts, SpeechTheRecogniserSkippedIsRecognisedAgainAndStillEmptySpeechIsLogged) {
  test::LogCapture records(dir / "vesk.log");
  const auto mix = test::speech_mixes()[0];  // jfk.wav's first 7 s, a pause, the Wikipedia recording
  const auto samples = mix.samples();
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  {
    // Every call keeps only its first segment.
    speech._model_obj.store(std::make_shared<CutShort>(model_, 1000));
    PartRecognizer parts(speech, 16000, vad());
    parts.add(samples.data(), samples.size());
    const std::string text = parts.finish().value_or("");
    EXPECT_GE(parts.second_passes(), 1);
    for (const auto& piece : mix.pieces) {
      if (!piece.reference.empty()) {
        EXPECT_GE(found(piece.reference, text), 0.8) << text;
      }
    }
  }
  {
    // Nothing after the first call: the rest of the speech is logged as speech without words.
    speech._model_obj.store(std::make_shared<CutShort>(model_, -1));
    PartRecognizer parts(speech, 16000, vad());
    parts.add(samples.data(), samples.size());
    parts.finish();
    EXPECT_GE(parts.empty_stretches(), 1);
    EXPECT_NE(records.text().find("gave no words, even on its own"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk
