// Recognition while the user speaks: where stretches end, real speech recognised stretch by
// stretch with the trained tiny.en model and the Silero voice-activity model, and recordings
// that were cancelled or whose background part failed.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "app/api.h"
#include "core/logging.h"
#include "dictation/live_recognition.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/speech_eval.h"
#include "tests/dictation/speech_mixes.h"
#include "tests/support/clock_audio.h"
#include "tests/support/fakes.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using test::frames;

// Where a cut falls in `probs`.
struct Case {
  const char* what;
  std::vector<float> probs;
  std::optional<size_t> want;
};

TEST(FindStretchEnd, CutsInTheFirstPauseAfterEnoughSpeech) {
  LivePauseRule rule;
  rule.pause_frames = 4;
  rule.cut_frames = 2;
  rule.min_speech_frames = 3;
  rule.max_stretch_frames = 40;
  rule.min_stretch_frames = 0;
  const std::vector<Case> cases = {
      {"speech then a pause", frames({{0.9f, 5}, {0.1f, 4}}), 7},
      {"leading silence is part of the stretch", frames({{0.1f, 3}, {0.9f, 5}, {0.1f, 6}}), 10},
      {"the pause is not long enough yet", frames({{0.9f, 5}, {0.1f, 3}}), std::nullopt},
      {"too little speech before the pause", frames({{0.9f, 2}, {0.1f, 8}}), std::nullopt},
      {"frames between the thresholds break a pause", frames({{0.9f, 5}, {0.1f, 2}, {0.4f, 1}, {0.1f, 3}}),
       std::nullopt},
      {"speech split by a short gap counts together", frames({{0.9f, 2}, {0.1f, 2}, {0.9f, 1}, {0.1f, 4}}), 7},
      {"the first of two pauses", frames({{0.9f, 4}, {0.1f, 5}, {0.9f, 4}, {0.1f, 5}}), 6},
      {"only silence", frames({{0.1f, 20}}), std::nullopt},
      {"no pause at all", frames({{0.9f, 39}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_stretch_end(c.probs, rule), c.want) << c.what;

  // A stretch must also last long enough: a pause before that is passed over.
  rule.min_stretch_frames = 12;
  const std::vector<Case> long_enough = {
      {"the first pause comes too early", frames({{0.9f, 4}, {0.1f, 5}, {0.9f, 4}, {0.1f, 5}}), 15},
      {"a long pause reaches the length", frames({{0.9f, 4}, {0.1f, 20}}), std::nullopt},
      {"speech that runs past the length", frames({{0.9f, 14}, {0.1f, 4}}), 16},
      {"the length counts from the first speech", frames({{0.1f, 8}, {0.9f, 6}, {0.1f, 4}}), std::nullopt},
      {"leading silence then enough speech", frames({{0.1f, 8}, {0.9f, 12}, {0.1f, 4}}), 22},
  };
  for (const auto& c : long_enough) EXPECT_EQ(find_stretch_end(c.probs, rule), c.want) << c.what;

  // A pause of long_pause_frames ends a part however short, once it has lasted that long.
  rule.long_pause_frames = 10;
  const std::vector<Case> long_pauses = {
      {"a long pause ends a short part", frames({{0.9f, 4}, {0.1f, 10}}), 6},
      {"not yet long", frames({{0.9f, 4}, {0.1f, 9}}), std::nullopt},
      {"a long pause after too little speech", frames({{0.9f, 2}, {0.1f, 12}}), std::nullopt},
      {"the first of a pause and a later long one", frames({{0.9f, 14}, {0.1f, 4}, {0.9f, 4}, {0.1f, 12}}), 16},
  };
  for (const auto& c : long_pauses) EXPECT_EQ(find_stretch_end(c.probs, rule), c.want) << c.what;
  rule.long_pause_frames = LivePauseRule{}.long_pause_frames;

  // A stretch without a pause is cut at its quietest frame once it reaches the limit.
  std::vector<float> long_speech(40, 0.9f);
  long_speech[30] = 0.4f;
  long_speech[20] = 0.3f;
  EXPECT_EQ(find_stretch_end(long_speech, rule), 21u);
  // A short silence (a breath between sentences) is where it is cut, in its middle, even
  // where a single frame elsewhere is quieter.
  long_speech[30] = long_speech[31] = long_speech[32] = 0.2f;  // shorter than a pause
  long_speech[20] = 0.01f;
  EXPECT_EQ(find_stretch_end(long_speech, rule), 31u);

  // The frames that decide are counted from the first speech.
  std::vector<float> late_speech(10, 0.1f);
  late_speech.insert(late_speech.end(), 39, 0.9f);
  late_speech[40] = 0.3f;
  EXPECT_EQ(find_stretch_end(late_speech, rule), std::nullopt);
  late_speech.push_back(0.9f);
  EXPECT_EQ(find_stretch_end(late_speech, rule), 41u);
}

// Cut for its length, a part ends in the longest short silence of its last 10 s; a silence
// that begins before those 10 s counts whole when its middle is within them (it once counted
// only from their start, and a breath inside a spoken address won over the pause before it).
TEST(FindStretchEnd, ASilenceAtTheStartOfTheSearchCountsWhole) {
  const LivePauseRule rule;  // 25 s at most, cut in the last 10 s: frames 468 to 780
  const auto part = [](size_t silence_from, size_t silence_len) {
    std::vector<float> probs(800, 0.9f);
    for (size_t i = 0; i < silence_len; ++i) probs[silence_from + i] = 0.1f;
    for (size_t i = 600; i < 612; ++i) probs[i] = 0.1f;  // a later silence of 12 frames
    return probs;
  };
  EXPECT_EQ(find_stretch_end(part(460, 16), rule), 468u);  // 16 frames, middle at the start
  EXPECT_EQ(find_stretch_end(part(450, 20), rule), 606u);  // its middle is before the start
  EXPECT_EQ(find_stretch_end(part(470, 10), rule), 606u);  // shorter than the later one
}

// The cuts of a recording whose frames come one at a time (while the user speaks) are those of
// the same frames all at once (a file): a long part with a pause only past the limit, fed
// whole, was once cut at that pause, and its words differed from the dictation's.
TEST(FindStretchEnd, TheCutsAreTheSameHoweverTheFramesArrive) {
  LivePauseRule rule;
  rule.pause_frames = 4;
  rule.cut_frames = 2;
  rule.min_speech_frames = 3;
  rule.min_stretch_frames = 12;
  rule.long_pause_frames = 9;
  rule.max_stretch_frames = 40;
  const auto cuts = [&](const std::vector<float>& probs, bool one_at_a_time) {
    std::vector<size_t> out;
    std::vector<float> held;
    size_t at = 0;
    const auto take = [&] {
      while (const auto end = find_stretch_end(held, rule)) {
        out.push_back(at + *end);
        held.erase(held.begin(), held.begin() + static_cast<long>(*end));
        at += *end;
      }
    };
    if (one_at_a_time) {
      for (float p : probs) {
        held.push_back(p);
        take();
      }
    } else {
      held = probs;
      take();
    }
    return out;
  };
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<float> probs;
    while (probs.size() < 200) {
      const float level = std::array<float, 3>{0.9f, 0.1f, 0.4f}[random() % 3];
      probs.insert(probs.end(), 1 + random() % 30, level + static_cast<float>(random() % 10) / 100.0f);
    }
    const auto streamed = cuts(probs, true);
    EXPECT_EQ(streamed, cuts(probs, false)) << round;
    for (size_t i = 0; i < streamed.size(); ++i) {
      // No part's speech runs past the limit.
      const size_t begin = i ? streamed[i - 1] : 0;
      size_t from = begin;
      while (from < streamed[i] && probs[from] < rule.speech) ++from;
      if (from == streamed[i]) from = begin;  // no speech: from the cut
      EXPECT_LE(streamed[i] - from, 40u) << round;
    }
  }
}

TEST(FindLastPause, TheLastPauseAfterEnoughSpeechHoweverShortTheStretch) {
  LivePauseRule rule;
  rule.pause_frames = 4;
  rule.cut_frames = 2;
  rule.min_speech_frames = 3;
  const std::vector<Case> cases = {
      {"one pause", frames({{0.9f, 5}, {0.1f, 4}}), 7},
      {"the later of two pauses", frames({{0.9f, 4}, {0.1f, 5}, {0.9f, 4}, {0.1f, 5}}), 15},
      {"speech after the last pause", frames({{0.9f, 4}, {0.1f, 5}, {0.9f, 4}}), 6},
      {"a pause too short", frames({{0.9f, 4}, {0.1f, 3}, {0.9f, 4}}), std::nullopt},
      {"speech counts from the first frame", frames({{0.9f, 2}, {0.1f, 4}, {0.9f, 1}, {0.1f, 4}}), 9},
      {"only silence", frames({{0.1f, 20}}), std::nullopt},
      // Silence at the end, cut_frames long, is cut where the whole pause would be.
      {"silence at the end", frames({{0.9f, 4}, {0.1f, 2}}), 6},
      {"too little silence at the end", frames({{0.9f, 4}, {0.1f, 5}, {0.9f, 4}, {0.1f, 1}}), 6},
      {"silence at the end after too little speech", frames({{0.9f, 2}, {0.1f, 3}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_last_pause(c.probs, rule), c.want) << c.what;
}

// The trained model and the voice-activity model in an application folder of the test's own
// (the voice-activity model linked to the shared test data).
class LiveSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = load_whisper_model(test::trained_tiny_en(), "cpu", "int8", test::test_data("silero-v6.2.0-ggml.bin"));
  }
  static void TearDownTestSuite() { model_.reset(); }

  void SetUp() override {
    test::use_app_dir(dir.path());
    fs::create_directories(dir / "models");
    fs::create_symlink(test::test_data("silero-v6.2.0-ggml.bin"), dir / "models" / VAD_MODEL_FILE);
    test::write_text(dir / "config.json", "{\"language\": \"en\"}");
  }

  static const std::vector<float>& wiki() {
    static const auto a = test::read_wav16(test::test_data("en-Wikipedia-Ignore_All_Rules.wav"));
    return a;
  }
  static const std::vector<float>& jfk() {
    static const auto a = test::read_wav16(test::test_data("jfk.wav"));
    return a;
  }
  static double wer(const std::string& file, const std::string& text) {
    const std::string ref = test::reference_transcript(file);
    return static_cast<double>(test::word_errors(ref, text)) / static_cast<double>(test::normalised_words(ref).size());
  }

  test::TempDir dir;
  static std::shared_ptr<WhisperSpeechModel> model_;
};
std::shared_ptr<WhisperSpeechModel> LiveSpeech::model_;

TEST_F(LiveSpeech, RecognisesStretchByStretchAsWellAsTheWholeRecording) {
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  speech._model_obj.store(model_);
  const auto whole = speech.recognise(wiki(), std::nullopt);
  ASSERT_TRUE(whole);

  LiveRecognizer live(speech, 16000, dir / "models" / VAD_MODEL_FILE);
  for (size_t i = 0; i < wiki().size(); i += 1024) {
    live.push(wiki().data() + i, static_cast<unsigned long>(std::min<size_t>(1024, wiki().size() - i)));
  }
  // Recording goes on while the stretches are recognised: wait until most are done.
  for (int i = 0; i < 600 && live.stretches() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto text = live.finish();
  ASSERT_TRUE(text);
  EXPECT_GE(live.stretches(), 2);
  // Only the end after the last pause is left for the stop.
  EXPECT_LT(live.tail_seconds(), 20.0);
  EXPECT_LE(wer("en-Wikipedia-Ignore_All_Rules.wav", *text),
            wer("en-Wikipedia-Ignore_All_Rules.wav", *whole) + 0.03)
      << *text << "\n---\n" << *whole;
}

TEST_F(LiveSpeech, EveryNewRecordingHearsItsSpeech) {
  // Each recording's voice-activity model starts from a cleared state. Left as whisper.cpp
  // allocates it, one recording in a few heard no speech at all and gave no text.
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  speech._model_obj.store(model_);
  for (int i = 0; i < 8; ++i) {
    LiveRecognizer live(speech, 16000, dir / "models" / VAD_MODEL_FILE);
    live.push(jfk().data(), static_cast<unsigned long>(jfk().size()));
    const auto text = live.finish();
    ASSERT_TRUE(text) << "recording " << i;
    // Recognised in two parts (the words before the last pause were ready at the stop), tiny.en
    // may hear "asked" for "ask" twice; a recording that heard no speech would give nothing.
    EXPECT_LE(wer("jfk.wav", *text), 0.1) << "recording " << i << ": " << *text;
  }
}

TEST_F(LiveSpeech, AtTheStopOnlyTheWordsAfterTheLastPauseAreLeft) {
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  speech._model_obj.store(model_);
  // jfk.wav's first 9 s arrive and the worker recognises the words before their last pause
  // (about 5 s); then the rest and the stop.
  const size_t split = 9 * 16000;
  LiveRecognizer live(speech, 16000, dir / "models" / VAD_MODEL_FILE);
  live.push(jfk().data(), split);
  for (int i = 0; i < 600 && live.ready_passes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(live.ready_passes(), 1);
  live.push(jfk().data() + split, static_cast<unsigned long>(jfk().size() - split));
  const auto text = live.finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(live.reused_at_stop(), 1);
  EXPECT_EQ(live.stretches(), 0);
  // The words after that pause (or after a later one, when the worker found it before the
  // stop) and a little silence either side, of 11 s.
  EXPECT_GT(live.tail_seconds(), 1.0);
  EXPECT_LT(live.tail_seconds(), 7.0);
  EXPECT_LE(wer("jfk.wav", *text), 0.1) << *text;
}

TEST_F(LiveSpeech, ADictationThatEndsInSilenceHasItsWordsReadyAtTheStop) {
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  speech._model_obj.store(model_);
  // A phrase of about 2 s, then 0.8 s of silence while the user reaches for the hotkey.
  std::vector<float> phrase = test::spoken("en-us+m3", "Please ask the team for the invoice.").samples;
  ASSERT_LT(phrase.size(), 16000u * 4);
  phrase.resize(phrase.size() + 16000 * 8 / 10, 0.0f);
  struct Case {
    std::string what;
    std::vector<float> clip;
    std::function<bool(const LiveRecognizer&)> ready;  // the words up to the silence are recognised
  };
  const Case cases[] = {
      // The Wikipedia recording's first 14.8 s: its second sentence ends at about 14.2 s, and the
      // user stops before the silence has become a whole pause.
      {"15 s", std::vector<float>(wiki().begin(), wiki().begin() + 14800 * 16),
       [](const LiveRecognizer& l) { return l.words_so_far().first.find("ignore it") != std::string::npos; }},
      {"a short phrase", phrase, [](const LiveRecognizer& l) { return l.ready_passes() > 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = std::make_shared<AudioBuffer>();
    file->blocks.push_back(c.clip);
    const auto as_file = speech.transcribe(file, 16000, false);
    ASSERT_TRUE(as_file);

    LiveRecognizer live(speech, 16000, dir / "models" / VAD_MODEL_FILE);
    live.push(c.clip.data(), static_cast<unsigned long>(c.clip.size()));
    for (int i = 0; i < 1500 && !c.ready(live); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto text = live.finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(live.reused_at_stop(), 1);
    EXPECT_EQ(live.tail_seconds(), 0.0);
    // And they are the words of the same samples as a file, punctuation and all.
    EXPECT_EQ(*text, *as_file);
  }
}

TEST_F(LiveSpeech, AtAnotherRateAndWithTheWindowTrimmingOff) {
  // jfk.wav at 48 kHz, as a microphone may deliver it, with the whole encoder window.
  test::write_text(dir / "config.json", "{\"language\": \"en\", \"trim_encoder_window\": false}");
  Settings config(load_config());
  SpeechHolder speech(config, nullptr, false);
  speech._model_obj.store(model_);
  std::vector<float> at48(jfk().size() * 3);
  for (size_t i = 0; i < at48.size(); ++i) {
    const size_t k = i / 3;
    const float a = jfk()[k], b = k + 1 < jfk().size() ? jfk()[k + 1] : a;
    at48[i] = a + (b - a) * static_cast<float>(i % 3) / 3.0f;
  }
  LiveRecognizer live(speech, 48000, dir / "models" / VAD_MODEL_FILE);
  for (size_t i = 0; i < at48.size(); i += 4800) live.push(at48.data() + i, std::min<size_t>(4800, at48.size() - i));
  const auto text = live.finish();
  ASSERT_TRUE(text);
  // jfk.wav's first stretch ("And so my fellow Americans") alone costs tiny.en a few words.
  EXPECT_LE(wer("jfk.wav", *text), 0.25) << *text;
  EXPECT_FALSE(model_->last_stats().trimmed);
}

// Through the dictation session: the fake microphone delivers a clip as the stream starts.
class LiveSession : public LiveSpeech {
 protected:
  void SetUp() override {
    LiveSpeech::SetUp();
    audio = std::make_shared<test::FakeAudio>(log);
    clipboard = std::make_shared<test::RecordingClipboard>(log);
    ApiDeps deps;
    deps.audio = audio;
    deps.clipboard = clipboard;
    deps.keyboard = std::make_shared<test::RecordingKeyboard>(log);
    api = std::make_unique<Api>(deps);
    api->_set_settings_window(std::make_shared<test::RecordingPage>(log));
    api->_set_overlay_window(std::make_shared<test::RecordingOverlay>(log));
  }
  void TearDown() override {
    for (int i = 0; i < 3000 && (api->_dictation._is_recording || api->_dictation._is_closing); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    api.reset();
  }
  std::string last_history_text() {
    const Json h = api->get_history();
    return h.empty() ? "" : h[0]["raw"].get<std::string>();
  }
  void stop_and_wait(int hides) {
    ASSERT_TRUE(api->_dictation.stop());
    for (int i = 0; i < 600; ++i) {
      const auto ev = log.events();
      if (std::count(ev.begin(), ev.end(), std::string("overlay.hide")) >= hides) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the dictation did not end";
  }

  test::EventLog log;
  std::shared_ptr<test::FakeAudio> audio;
  std::shared_ptr<test::RecordingClipboard> clipboard;
  std::unique_ptr<Api> api;
};

TEST_F(LiveSession, ACancelledRecordingsBackgroundPartNeverReachesTheNextDictation) {
  api->_speech._model_obj.store(model_);
  audio->recording = wiki();
  ASSERT_TRUE(api->_dictation.start());
  std::shared_ptr<LiveRecognizer> first = api->_dictation._live;
  ASSERT_TRUE(first);
  // Cancelled while its first stretch is being recognised.
  for (int i = 0; i < 600 && first->stretches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(api->_dictation.cancel());

  audio->recording = jfk();
  ASSERT_TRUE(api->_dictation.start());
  EXPECT_NE(api->_dictation._live, first);
  stop_and_wait(2);
  // The second recording's words (tiny.en recognises jfk.wav's first stretch alone less well),
  // and none of the cancelled one's.
  const std::string text = last_history_text();
  EXPECT_LE(wer("jfk.wav", text), 0.25) << text;
  for (const auto& w : test::normalised_words(text)) {
    EXPECT_TRUE(w != "wikipedia" && w != "rule" && w != "rules" && w != "ignore") << text;
  }
  EXPECT_EQ(api->get_history().size(), 1u);
  first.reset();
}

// The trained model, failing once when asked.
class FailingOnce : public SpeechModel {
 public:
  explicit FailingOnce(std::shared_ptr<SpeechModel> inner) : inner_(std::move(inner)) {}
  std::vector<Segment> transcribe(const std::vector<float>& samples, const RecognizeOptions& o) override {
    if (!failed_.exchange(true)) throw std::runtime_error("out of memory");
    return inner_->transcribe(samples, o);
  }

 private:
  std::shared_ptr<SpeechModel> inner_;
  std::atomic<bool> failed_{false};
};

TEST_F(LiveSession, AFailedBackgroundPartFallsBackToTheWholeRecordingAndNothingIsLost) {
  test::LogCapture records(dir / "vesk.log");
  api->_speech._model_obj.store(std::make_shared<FailingOnce>(model_));
  audio->recording = jfk();
  ASSERT_TRUE(api->_dictation.start());
  stop_and_wait(1);
  EXPECT_EQ(test::normalised_words(last_history_text()),
            test::normalised_words(test::reference_transcript("jfk.wav")));
  EXPECT_NE(records.text().find("Recognition while speaking failed (out of memory)"), std::string::npos);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Dictation of real speech played at real time through the session: a microphone that delivers
// the samples on the clock, the stop when they have been played, the text as it reaches the
// clipboard.
class RealTime : public LiveSpeech {
 protected:
  void SetUp() override {
    LiveSpeech::SetUp();
    ApiDeps deps;
    deps.audio = audio;
    deps.clipboard = clipboard;
    deps.keyboard = std::make_shared<test::NoKeys>();
    api = std::make_unique<Api>(deps);
    api->_speech._model_obj.store(model_);
  }
  void TearDown() override {
    // Every dictation ends (its text delivered, the history written) before the host goes.
    const auto under_way = [this] {
      std::lock_guard lock(api->_dictation._flights_mu);
      return !api->_dictation._flights.empty();
    };
    for (int i = 0; i < 3000 && (api->_dictation._is_recording || api->_dictation._is_closing || under_way()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    api.reset();
  }
  std::string dictate(const std::vector<float>& samples) {
    audio->samples = samples;
    EXPECT_TRUE(api->_dictation.start());
    std::this_thread::sleep_for(std::chrono::microseconds(samples.size() * 1000000 / 16000 + 100000));
    EXPECT_TRUE(api->_dictation.stop());
    return clipboard->wait().first;
  }
  std::string as_file(const std::vector<float>& samples) {
    auto buf = std::make_shared<AudioBuffer>();
    buf->blocks.push_back(samples);
    return api->_speech.transcribe(buf, 16000, true).value_or("");
  }
  static void expect_sentences(const std::string& text, const std::vector<std::string>& sentences) {
    const auto got = test::normalised_words(text);
    for (const auto& s : sentences) {
      const auto want = test::normalised_words(s);
      EXPECT_NE(std::search(got.begin(), got.end(), want.begin(), want.end()), got.end())
          << "lacks \"" << s << "\": " << text;
    }
  }

  std::shared_ptr<test::ClockAudio> audio = std::make_shared<test::ClockAudio>();
  std::shared_ptr<test::TimedClipboard> clipboard = std::make_shared<test::TimedClipboard>();
  std::unique_ptr<Api> api;
};

const std::vector<std::string> kWikiSentences = {
    "ignore all rules", "If a rule prevents you from improving or maintaining", "ignore it",
    "This page documents an English Wikipedia policy", "should reflect consensus",
    "This sound file and all text in the article are licensed under the Creative Commons"};

TEST_F(RealTime, AShortDictationHasTheWordsAndPunctuationOfTheFile) {
  const std::string file = as_file(jfk());
  const std::string live = dictate(jfk());
  EXPECT_LE(wer("jfk.wav", live), 0.1) << live;
  const auto marks = [](const std::string& t) { return std::count_if(t.begin(), t.end(), [](char c) { return c == ',' || c == '.' || c == ';' || c == '?'; }); };
  EXPECT_GE(marks(file), 1) << file;
  EXPECT_GE(marks(live), marks(file)) << live << "\n---\n" << file;
}

TEST_F(RealTime, EverySentenceOfALongDictationOnBusyCores) {
  // The 53 s recording while two threads keep both cores busy: the worker falls behind and
  // catches up or leaves more for the stop, and never skips a word of it.
  std::string text;
  {
    test::BusyCores busy;
    text = dictate(wiki());
  }
  expect_sentences(text, kWikiSentences);
  EXPECT_EQ(test::repeated_six_grams(test::reference_transcript("en-Wikipedia-Ignore_All_Rules.wav"), text), 0)
      << text;
}

TEST_F(RealTime, EverySentenceOfNinetySecondsWithPausesAndVoices) {
  const test::SpeechMix mix = test::long_mix();
  const std::string text = dictate(mix.samples());
  expect_sentences(text, kWikiSentences);
  expect_sentences(text, {"ask not what your country can do for you", "Please send the quarterly report",
                          "The meeting has been moved to Tuesday"});
  EXPECT_EQ(test::repeated_six_grams(mix.reference(), text), 0) << text;
}


// Auto-stop and the words while speaking, through the session with real speech on the clock:
// the pill as a recording overlay, the log for how long the recording ran.
class FollowingSpeech : public RealTime {
 protected:
  void SetUp() override {
    RealTime::SetUp();
    api->_set_overlay_window(std::make_shared<test::RecordingOverlay>(log));
  }
  // Silence of `seconds` at the clock's rate.
  static std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }
  static std::vector<float> joined(std::initializer_list<std::vector<float>> pieces) {
    std::vector<float> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  // Seconds into `samples` where the last loud tenth of a second (speech, not the room's noise
  // or a click) ends.
  static double sound_end(const std::vector<float>& samples) {
    constexpr size_t kTenth = 1600;
    double end = 0;
    for (size_t i = 0; i + kTenth <= samples.size(); i += kTenth) {
      double sum = 0;
      for (size_t k = i; k < i + kTenth; ++k) sum += static_cast<double>(samples[k]) * samples[k];
      if (std::sqrt(sum / kTenth) > 0.1) end = static_cast<double>(i + kTenth) / 16000;
    }
    return end;
  }
  // The seconds of audio of the last dictation, from its log line after the first `from`
  // characters of the log.
  static double recorded_seconds(const test::LogCapture& records, size_t from) {
    const std::string text = records.text();
    const size_t at = text.rfind("Dictation: ");
    return at == std::string::npos || at < from ? -1 : std::stod(text.substr(at + 11));
  }
  // The pill's events that start with `prefix` (without it), from the `from`th on.
  std::vector<std::string> events_starting(const std::string& prefix, size_t from = 0) const {
    std::vector<std::string> out;
    const auto events = log.events();
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].rfind(prefix, 0) == 0) out.push_back(events[i].substr(prefix.size()));
    }
    return out;
  }
  static bool eventually(const std::function<bool()>& fn, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!fn()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Every dictation has ended.
  void wait_idle() {
    ASSERT_TRUE(eventually([this] {
      std::lock_guard lock(api->_dictation._flights_mu);
      return api->_dictation._flights.empty() && !api->_dictation._is_recording;
    }, std::chrono::seconds(60)));
  }
  static bool has_any(const std::string& text, std::initializer_list<const char*> words) {
    for (const auto& w : test::normalised_words(text)) {
      for (const char* x : words) {
        if (w == x) return true;
      }
    }
    return false;
  }

  test::EventLog log;
};

TEST_F(FollowingSpeech, AutoStopEndsARecordingOnlyAfterSilenceThatFollowsSpeech) {
  const std::vector<float> wiki_start(wiki().begin(), wiki().begin() + 10 * 16000);
  const struct {
    const char* what;
    double wait;
    std::vector<float> samples;
    double speech_end;  // where jfk.wav's speech ends in them
    double next_speech;  // where speech after the silence begins (the recording ends before)
  } cases[] = {
      // A wait of 3 s: its countdown begins after 2 s of silence, never in jfk.wav's own pause of
      // 0.99 s after "Americans" (where a wait of 2 s may begin one and speech end it).
      {"speech, a silence longer than the wait, more speech", 3, joined({jfk(), silence(5), wiki_start}),
       sound_end(jfk()), jfk().size() / 16000.0 + 5},
      {"a silence longer than the wait before any speech", 3, joined({silence(4), jfk(), silence(5)}),
       4 + sound_end(jfk()), 1e9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture records(dir / "vesk.log");
    api->set_dictation_option("auto_stop", true);
    api->set_dictation_option("auto_stop_seconds", c.wait);
    const size_t before = log.events().size();
    const size_t log_from = records.text().size();
    audio->samples = c.samples;
    ASSERT_TRUE(api->_dictation.start());
    // Nobody stops it.
    const std::string text = clipboard->wait().first;
    wait_idle();
    EXPECT_LE(wer("jfk.wav", text), 0.1) << text;
    EXPECT_FALSE(has_any(text, {"wikipedia", "rule", "rules", "ignore"})) << text;
    const double recorded = recorded_seconds(records, log_from);
    EXPECT_GE(recorded, c.speech_end + c.wait - 0.3) << "stopped before the silence had lasted";
    EXPECT_LT(recorded, c.next_speech);
    EXPECT_NE(records.text().find(format_log("Recording stopped after %s s without speech", c.wait)),
              std::string::npos);
    // The pill counted down the last second, downwards, in the recording's colour.
    std::vector<double> left;
    const auto events = log.events();
    for (size_t i = before; i < events.size(); ++i) {
      double s = 0;
      char colour[8] = {};
      if (std::sscanf(events[i].c_str(), "overlay.update Stopping in %lf s %7s", &s, colour) == 2) {
        EXPECT_STREQ(colour, "red");
        left.push_back(s);
      }
    }
    ASSERT_FALSE(left.empty());
    EXPECT_LE(left.front(), 1.0);
    EXPECT_GT(left.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(left.rbegin(), left.rend())) << "the countdown went up";
  }
}

// "And so my fellow Americans" (jfk.wav's first 2.2 s), a silence of 1 s, then the whole of
// jfk.wav: the countdown begins in the silence (the words before it are too few to be
// recognised there, so the voice-activity model keeps up), the speech after it ends the
// countdown, and the recording stops by itself only after the whole.
TEST_F(FollowingSpeech, SpeechInTheLastSecondLetsTheRecordingGoOn) {
  api->set_dictation_option("auto_stop", true);
  api->set_dictation_option("auto_stop_seconds", 2);
  const std::vector<float> opening(jfk().begin(), jfk().begin() + 2.2 * 16000);
  audio->samples = joined({opening, silence(1.0), jfk(), silence(4)});
  ASSERT_TRUE(api->_dictation.start());
  const std::string text = clipboard->wait().first;
  const auto words = test::normalised_words(text);
  EXPECT_EQ(std::count(words.begin(), words.end(), "fellow"), 2) << text;
  EXPECT_EQ(std::count(words.begin(), words.end(), "country"), 2) << text;
  bool counted = false;
  bool went_on = false;
  for (const auto& e : log.events()) {
    counted = counted || e.rfind("overlay.update Stopping in ", 0) == 0;
    went_on = went_on || (counted && e == "overlay.update Recording... red");
  }
  EXPECT_TRUE(went_on) << "no countdown that speech ended";
}

TEST_F(FollowingSpeech, AHotkeyStopDuringTheCountdownStopsTheRecordingOnce) {
  api->set_dictation_option("auto_stop", true);
  api->set_dictation_option("auto_stop_seconds", 2);
  audio->samples = joined({jfk(), silence(6)});
  ASSERT_TRUE(api->_dictation.start());
  // jfk.wav's pause after "Americans" lasts about a second, which may begin a countdown of its
  // own; the one after the speech is awaited.
  std::this_thread::sleep_for(std::chrono::microseconds(jfk().size() * 1000000 / 16000));
  const size_t spoken = log.events().size();
  ASSERT_TRUE(eventually([&] { return !events_starting("overlay.update Stopping in", spoken).empty(); },
                         std::chrono::seconds(60)));
  // The hotkey and the auto-stop both want to stop it; one does.
  api->_dictation.stop();
  const std::string text = clipboard->wait().first;
  EXPECT_LE(wer("jfk.wav", text), 0.1) << text;
  // Past the moment the auto-stop would have come: nothing more happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(api->_dictation._is_recording);
  EXPECT_EQ(api->get_history().size(), 1u);
  const auto transcribing = events_starting("overlay.update Transcribing...");
  EXPECT_EQ(transcribing.size(), 1u);
}

// The user presses the hotkey to stop just as the silence has stopped the recording: that
// press is the stop, not a new recording left running in the silence. (The clock of that
// moment stands still here, so the press always comes within it.)
TEST_F(FollowingSpeech, APressJustAfterTheAutoStopStartsNoNewRecording) {
  const auto stopped_at = std::chrono::steady_clock::now();
  api->_dictation.now = [stopped_at] { return stopped_at; };
  api->set_dictation_option("auto_stop", true);
  api->set_dictation_option("auto_stop_seconds", 2);
  test::LogCapture records(dir / "vesk.log");
  audio->samples = joined({jfk(), silence(6)});
  ASSERT_TRUE(api->_dictation.start());
  ASSERT_TRUE(eventually([&] { return records.text().find("Recording stopped after 2 s without speech") != std::string::npos; },
                         std::chrono::seconds(60)));
  const size_t stopped = log.events().size();
  api->toggle_recording();
  const auto told = events_starting("overlay.update Already stopped", stopped);
  EXPECT_EQ(told.size(), 1u) << "the pill did not say what became of the press";
  const std::string text = clipboard->wait().first;
  EXPECT_LE(wer("jfk.wav", text), 0.1) << text;
  ASSERT_TRUE(eventually([&] { return !api->_dictation._is_closing; }, std::chrono::seconds(60)));
  EXPECT_FALSE(api->_dictation._is_recording) << "the press started a new recording";
  wait_idle();
  EXPECT_EQ(api->get_history().size(), 1u);
}

TEST_F(FollowingSpeech, ThePillShowsTheWordsWhileSpeakingAndThenThePastedText) {
  const auto said = test::normalised_words(test::reference_transcript("jfk.wav"));
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "live text on" : "live text off (the default)");
    api->set_dictation_option("live_text", on);
    const size_t before = log.events().size();
    audio->samples = jfk();
    ASSERT_TRUE(api->_dictation.start());
    std::this_thread::sleep_for(std::chrono::microseconds(jfk().size() * 1000000 / 16000 + 100000));
    const auto stopped_at = test::Clock::now();
    // The words shown before the stop.
    const auto words = events_starting("overlay.words ", before);
    ASSERT_TRUE(api->_dictation.stop());
    const auto [text, pasted_at] = clipboard->wait();
    EXPECT_GT(pasted_at, stopped_at) << "something reached the clipboard before the stop";
    EXPECT_LE(wer("jfk.wav", text), 0.1) << text;
    const std::string final_pill = "overlay.update " + text + " green";
    if (!on) {
      wait_idle();
      EXPECT_TRUE(words.empty());
      EXPECT_TRUE(events_starting(final_pill, before).empty());
      continue;
    }
    // Each time the words shown were the start of what was said.
    ASSERT_FALSE(words.empty());
    size_t most = 0;
    for (const auto& w : words) {
      const auto shown = test::normalised_words(w);
      most = std::max(most, shown.size());
      std::string start;
      for (size_t i = 0; i < std::min(shown.size(), said.size()); ++i) start += said[i] + " ";
      EXPECT_LE(test::word_errors(start, w), 2u) << w;
    }
    // Speech that goes on without a pause is shown as it goes: the last words shown before
    // the stop reach past "can do for you", not back to the words before a pause ("... ask not").
    EXPECT_GE(test::normalised_words(words.back()).size(), 14u) << words.back();
    std::cout << "most words shown before the stop: " << most << " of " << said.size() << ": " << words.back() << "\n";
    // Then the final text, as pasted.
    EXPECT_TRUE(eventually([&] { return !events_starting(final_pill, before).empty(); }, std::chrono::seconds(10)));
    wait_idle();
  }
}

}  // namespace
}  // namespace vesk
