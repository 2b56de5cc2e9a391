#pragma once

// Spoken commands: "new line", "new paragraph" and spoken punctuation ("comma", "period" or
// "full stop", "question mark", ...) that the recogniser left as words become the characters.
//
// How a command is told from the same words in speech: the recogniser writes punctuation
// where the speaker paused, so a command said on purpose stands as a phrase of its own, with
// punctuation (or the start of the text) before it and punctuation (or the end of the text)
// after it: "Hello, comma, how", "See you tomorrow, period.", "Dear Dean. New paragraph.
// Thanks". Words that run on into the speech on either side stay words: "the period of time",
// "a trial period, however", "new line items", "Add a comma, then". A hyphen or a quotation
// mark is no pause.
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
