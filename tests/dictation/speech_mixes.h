#pragma once

// Recordings made of real speech with pauses between the pieces: the shared recordings (cut,
// quieter or louder) and sentences that espeak-ng speaks in several voices. Each mix knows its
// pieces, so that the same sentences can also be recognised one recording at a time.

#include <string>
#include <vector>

namespace vesk::test {

struct SpeechPiece {
  std::vector<float> samples;  // 16 kHz; empty for a pause
  std::string reference;       // its words (empty for a pause)
};

struct SpeechMix {
  std::string name;
  std::vector<SpeechPiece> pieces;
  std::vector<float> samples() const;  // the pieces back to back
  std::string reference() const;       // their words in order
  double seconds() const;
};

// The shared recordings at 16 kHz.
const std::vector<float>& jfk_recording();
const std::vector<float>& wiki_recording();

// A piece of speech: `samples` scaled by `gain`, with its words.
SpeechPiece speech(const std::vector<float>& samples, double gain, std::string reference);
// A pause of `seconds` of silence.
SpeechPiece pause(double seconds);
// A sentence spoken by espeak-ng in `voice` (made once per process, resampled to 16 kHz).
SpeechPiece spoken(const std::string& voice, const std::string& sentence, double gain = 0.7);

// The mixes of the file tests and benchmarks: different speakers and levels, pauses of 0.5 to
// 3 s, a long stretch after a short one.
std::vector<SpeechMix> speech_mixes();
// About 90 s of dictation: both recordings and spoken sentences with pauses.
SpeechMix long_mix();

// Word error rate of `text` against `reference`.
double word_error_rate(const std::string& reference, const std::string& text);
// Six-word runs that occur more often in `text` than in `reference`.
int repeated_six_grams(const std::string& reference, const std::string& text);

}  // namespace vesk::test
