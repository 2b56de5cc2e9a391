#pragma once

// The user's own words: the dictionary that primes the recogniser (dictionary.txt, one term a
// line) and the replacements applied to every recognised text ("VS code" -> "VS Code", "my
// email" -> an address), kept in replacements.json beside it. Both files are the user's alone
// (0600) and are rewritten atomically; the settings page edits them, and a hand edit is picked
// up the next time the page reads them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace vesk {

// ---- words in a text ----------------------------------------------------------------------

// A letter or digit of any script: the characters a word is made of.
bool is_word_char(char32_t c);
bool is_space_char(char32_t c);
// ' and ’, which join the parts of a word ("don't").
bool is_apostrophe(char32_t c);
// The lower-case form of one character (simple case mapping, any script).
char32_t lower_char(char32_t c);
// Case-insensitive equality of two texts, character by character.
bool same_words(const std::u32string& a, const std::u32string& b);

// ---- replacements -------------------------------------------------------------------------

struct Replacement {
  std::string heard;    // what the recogniser writes, e.g. "VS code"
  std::string written;  // what goes into the text instead, exactly as given
  bool operator==(const Replacement&) const = default;
};

// The text with every replacement applied: `heard` matches whole words only (never a part of
// a longer word), in any letter case, and a space in it matches any run of white space. Where
// several match at the same place the longest wins; the text is scanned once from the start,
// so what a replacement wrote is never replaced again.
std::string apply_replacements(const std::string& text, const std::vector<Replacement>& replacements);

// ---- the two files --------------------------------------------------------------------------

class YourWords {
 public:
  // Reads both files of the data folder (app_paths()).
  YourWords();

  // Reads both files again. A replacements file that is not a list of {"heard", "written"}
  // pairs is moved aside (as damaged settings are) and the user is told; none are used then.
  void reload();

  // The recogniser's prompt: the terms joined by ", " (empty without terms).
  std::string prompt() const;
  std::vector<std::string> terms() const;
  std::vector<Replacement> replacements() const;
  std::string apply(const std::string& text) const;

  // {"terms": [...], "replacements": [{"heard": ..., "written": ...}, ...]}
  Json to_page() const;
  // Checks and stores what the page sends: `terms` a list of texts (blank ones dropped, the
  // rest trimmed), `replacements` a list of {"heard", "written"}. Throws with a message for
  // the user when a value is not usable (nothing is written then); a file that cannot be
  // written throws too, and what was in use before stays in use.
  void save(const Json& terms, const Json& replacements);

 private:
  struct State {
    std::vector<std::string> terms;
    std::string prompt;
    std::vector<Replacement> replacements;
  };
  std::shared_ptr<const State> state() const;
  // Reads both files into the state; save_mu_ is held.
  void read_files();

  mutable std::mutex mu_;  // guards state_
  std::shared_ptr<const State> state_;
  // One save or read of the files at a time: the state always comes from one of them whole.
  std::mutex save_mu_;
};

// The replacements file's bytes for a list (two-space indent, UTF-8 as it is).
std::string format_replacements(const std::vector<Replacement>& replacements);

}  // namespace vesk
