#pragma once

// Helpers for tests and benchmarks on real speech: reference transcripts, word error rate,
// and model folders quantised the way CTranslate2's converter quantises them.

#include <filesystem>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

namespace vesk::test {

// Voice-activity frames from runs of (probability, count).
std::vector<float> frames(std::initializer_list<std::pair<float, int>> runs);

// Lower case, punctuation dropped, split at white space.
std::vector<std::string> normalised_words(const std::string& text);

// Word-level edit distance between two texts after normalisation.
size_t word_errors(const std::string& reference, const std::string& hypothesis);

// The punctuation of `text` against that of `reference`, word by word: each mark that ends a
// word of `reference` (. , ? ! ; :) and each capital that begins one of its sentences counts
// where the two texts have the same word (aligned by their words, compared without case and
// punctuation); `matched` counts those that `text` has at the same word too.
struct PunctuationMatch {
  size_t marks = 0;
  size_t matched = 0;
};
PunctuationMatch punctuation_match(const std::string& reference, const std::string& text);

// The text ends with a sentence mark (. ? !).
bool ends_sentence(const std::string& text);

// The recogniser's markers for sounds that are not speech in `text`: brackets, parentheses,
// asterisks and music signs.
int non_speech_markers(const std::string& text);

// The reference text of a file of the shared test data (transcripts.txt); throws when absent.
std::string reference_transcript(const std::string& file);

// The trained tiny.en model folder of the shared test data (read only).
std::filesystem::path trained_tiny_en();

// Installs the trained tiny.en in the application's models folder as "tiny" (links to its
// files), with the voice-activity model beside it.
void install_trained_tiny_en();

// Writes a copy of the model folder `from` to `to` with model.bin quantised as the converter
// does for `quantization` "int8" or "int8_float16": every weight of a linear layer, a
// convolution or the embeddings becomes int8 with a float32 `<name>_scale` per output row
// (scale = 127 / max |row|, values rounded half to even); the other variables keep their type
// ("int8") or become float16 ("int8_float16").
void write_quantised_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::string& quantization);

}  // namespace vesk::test
