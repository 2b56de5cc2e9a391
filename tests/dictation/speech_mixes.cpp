/*
 * Builds test recordings in memory by laying pieces of speech and silence end to end, each piece
 * carrying the words spoken in it. Pieces come from two recordings read once per process or from
 * espeak-ng, whose output is cached, and the mix builders combine them at different gains. A mix
 * then yields its joined samples and its joined reference text in the same piece order, so a
 * recogniser's output can be scored against it. The last two functions do that scoring, by word
 * errors and by repeated phrases.
 */
#include "tests/dictation/speech_mixes.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "dictation/wav_file.h"
#include "dictation/resampler.h"
#include "tests/dictation/speech_eval.h"
#include "tests/support/test_support.h"

namespace vesk::test {

namespace {

// Pause lengths, cuts and durations are all computed from this rate, so every piece's samples must
// be at 16 kHz.
constexpr int kRate = 16000;

// The words of jfk.wav's first 7 s.
constexpr const char* kJfkFirst7 = "And so my fellow Americans, ask not what your country can do";

}  // namespace

std::vector<float> SpeechMix::samples() const {
  std::vector<float> out;
  for (const auto& p : pieces) out.insert(out.end(), p.samples.begin(), p.samples.end());
  return out;
}

// Pauses have no words and are skipped, so exactly one space separates the texts of neighbouring
// spoken pieces.
std::string SpeechMix::reference() const {
  std::string out;
  for (const auto& p : pieces) {
    if (p.reference.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p.reference;
  }
  return out;
}

double SpeechMix::seconds() const {
  size_t n = 0;
  for (const auto& p : pieces) n += p.samples.size();
  return static_cast<double>(n) / kRate;
}

// The file is read on the first call only; callers share the one vector and must copy it to change
// it.
const std::vector<float>& jfk_recording() {
  static const auto a = read_wav16(test_data("jfk.wav"));
  return a;
}

const std::vector<float>& wiki_recording() {
  static const auto a = read_wav16(test_data("en-Wikipedia-Ignore_All_Rules.wav"));
  return a;
}

// The samples are copied before scaling, so the shared recordings and the espeak-ng cache keep
// their level. Nothing is clamped: at gain 1.6 a sample of 0.5 becomes 0.8.
SpeechPiece speech(const std::vector<float>& samples, double gain, std::string reference) {
  SpeechPiece p{samples, std::move(reference)};
  for (float& x : p.samples) x = static_cast<float>(x * gain);
  return p;
}

SpeechPiece pause(double seconds) { return SpeechPiece{std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f), ""}; }

SpeechPiece spoken(const std::string& voice, const std::string& sentence, double gain) {
  static std::mutex mu;
  // Holds samples before gain, so one synthesis serves every level asked for.
  static std::map<std::pair<std::string, std::string>, std::vector<float>> made;
  static TempDir dir;
  // Held until the scaled copy is made, so two threads asking for the same sentence synthesise it
  // once.
  std::lock_guard lock(mu);
  // The lookup inserts an empty entry, so the size used in the file name already counts it: the
  // first file is s1.wav. If a later step throws, the entry stays empty and the next call tries
  // again.
  auto& samples = made[{voice, sentence}];
  if (samples.empty()) {
    // The voice and sentence are this file's own constants, never outside input.
    const fs::path wav = dir / ("s" + std::to_string(made.size()) + ".wav");
    // Quoted for the shell, an apostrophe included ("Let's").
    std::string quoted;
    // Each apostrophe closes the quoted string, adds an escaped one and reopens it: Let's becomes
    // Let'\''s.
    for (char c : sentence) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string cmd = "espeak-ng -v '" + voice + "' -s 160 -w '" + wav.string() + "' '" + quoted + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng failed: " + cmd);
    AudioBuffer b = read_wav_file(wav);
    samples = resample_recording(b.blocks, b.rate, kRate, true);
  }
  return speech(samples, gain, sentence);
}

std::vector<SpeechMix> speech_mixes() {
  const auto& jfk = jfk_recording();
  const auto& wiki = wiki_recording();
  const std::string jfk_ref = reference_transcript("jfk.wav");
  const std::string wiki_ref = reference_transcript("en-Wikipedia-Ignore_All_Rules.wav");
  // 7 * 16000 = 112000 samples; the recording must be at least that long.
  const std::vector<float> jfk7(jfk.begin(), jfk.begin() + 7 * kRate);
  // Lambdas, so that espeak-ng runs only when a mix asks for the sentence; asking again is
  // answered from the cache.
  const auto s1 = [] { return spoken("en-us+m3", "Please send the quarterly report to the finance team before Friday."); };
  // Voices whose sentence tiny.en hears right on its own: a mix tests what is lost between
  // sentences, not the model (en-gb+f3's "at three thirty" and en-us+m1's bare "Hello there."
  // come back wrong even alone). And voices that sound the same in every run: espeak-ng
  // breathes into some variants (en-us+f2, +f3, +f5) with noise seeded by the clock, so their
  // samples, and at times the words, changed from one run to the next.
  const auto s2 = [] { return spoken("en-us+f4", "The meeting has been moved to Tuesday afternoon at three thirty."); };
  const auto s3 = [] { return spoken("en-gb-x-rp+f4", "Remember to water the plants and feed the cat while I am away."); };
  return {
      {"jfk7_wiki", {speech(jfk7, 1.0, kJfkFirst7), pause(1.2), speech(wiki, 1.0, wiki_ref)}},
      {"jfkqq_wiki", {speech(jfk, 0.2, jfk_ref), pause(1.2), speech(wiki, 1.0, wiki_ref)}},
      {"short_then_long", {spoken("en-us+m1", "Hello there, good morning."), pause(2.0), speech(wiki, 0.8, wiki_ref)}},
      {"voices_and_levels",
       {s1(), pause(0.5), speech(jfk, 0.5, jfk_ref), pause(3.0), s2(), pause(1.5), speech(s3().samples, 0.4, s3().reference)}},
      {"wiki_jfk_loud", {speech(wiki, 0.6, wiki_ref), pause(0.8), speech(jfk, 1.6, jfk_ref)}},
  };
}

// The jfk.wav speech occurs twice, and so do its words in the reference, which lets
// repeated_six_grams accept both.
SpeechMix long_mix() {
  const auto& jfk = jfk_recording();
  const auto& wiki = wiki_recording();
  return {"mix90",
          {speech(jfk, 1.0, reference_transcript("jfk.wav")), pause(1.0),
           speech(wiki, 1.0, reference_transcript("en-Wikipedia-Ignore_All_Rules.wav")), pause(2.0),
           spoken("en-us+m3", "Please send the quarterly report to the finance team before Friday."), pause(0.7),
           speech(jfk, 0.5, reference_transcript("jfk.wav")), pause(1.5),
           spoken("en-gb+f3", "The meeting has been moved to Tuesday afternoon at three thirty.")}};
}

// Three errors against twelve reference words give 0.25; extra words can push the rate above 1.
// The reference must hold at least one word, as its count is the divisor.
double word_error_rate(const std::string& reference, const std::string& text) {
  return static_cast<double>(word_errors(reference, text)) / static_cast<double>(normalised_words(reference).size());
}

int repeated_six_grams(const std::string& reference, const std::string& text) {
  const auto count = [](const std::vector<std::string>& w) {
    std::map<std::vector<std::string>, int> n;
    // Windows overlap, so a repeated run of eight words counts as three six-grams. Comparing i + 6
    // avoids unsigned wrap-around when the text has fewer than six words.
    for (size_t i = 0; i + 6 <= w.size(); ++i) ++n[std::vector<std::string>(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(i + 6))];
    return n;
  };
  const auto ref = count(normalised_words(reference));
  int extra = 0;
  for (const auto& [gram, n] : count(normalised_words(text))) {
    const auto it = ref.find(gram);
    // A run the reference lacks may occur once, since a misheard phrase is not a repetition; three
    // occurrences add 2.
    const int allowed = it == ref.end() ? 1 : it->second;
    if (n > allowed) extra += n - allowed;
  }
  return extra;
}

}  // namespace vesk::test
