#pragma once

// Spoken commands: "new line", "new paragraph" and spoken punctuation ("comma", "period" or
// "full stop", "question mark", ...) that the recogniser left as words become the characters.
//
// How a command is told from the same word in speech:
// - "new line", "new paragraph" and the punctuation names of two words ("question mark",
//   "exclamation mark", "full stop") and "semicolon" are commands wherever they stand: prose
//   rarely says them, except after a determiner (next rule);
// - one-word punctuation names that are also words of ordinary speech ("comma", "colon",
//   "period") are commands only at the edge of a clause. The recogniser writes punctuation
//   itself from the way a sentence is spoken, so a word dictated on purpose stands at a clause
//   edge in its output: punctuation right before it ("Hello, comma, how") or right after it
//   ("end of sentence period."), or it ends the text, or the next word starts with a capital
//   ("I" does not count). "the period of time" and "colon cancer screening" stay words;
// - none of them is a command right after a determiner ("a", "the", "this", "my", ...):
//   "a comma", "there is a question mark over it", "came to a full stop", "a new line of
//   products" are nouns of the speech.
// The punctuation the recogniser wrote around a command is replaced by the command's own
// ("Hello, comma, how" gives "Hello, how"); a punctuation mark sticks to the word before it
// and is followed by one space; after the end of a sentence the next word gets its capital.
// A line break keeps what stands before it ("Dear Dean," stays), drops the punctuation
// written after it, and the next line starts with a capital.
//
// Each language has its table in spoken_commands.cpp; English is the only one so far, also
// used when the language is detected ("auto"). Other languages' texts are left as they are.

#include <string>

namespace vesk {

// `text` with the spoken commands of `language` (a language code, or "auto") turned into
// characters; a language without a table gives the text as it is.
std::string apply_spoken_commands(const std::string& text, const std::string& language);

}  // namespace vesk
