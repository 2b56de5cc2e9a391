#include "dictation/spoken_commands.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "core/json_text.h"
#include "dictation/your_words.h"

namespace vesk {

namespace {

enum class Kind {
  kMark,         // punctuation inside a sentence: sticks to the word before
  kSentenceEnd,  // the same, and the next word starts with a capital
  kBreak,        // a line break: what stands before it stays as it is, and the next word
                 // starts with a capital
};

struct Command {
  const char* said;    // its words, lower case, one space between them
  const char* writes;  // what it becomes
  Kind kind;
};

struct CommandLanguage {
  const char* code;
  std::vector<Command> commands;
};

// Every language's commands, in one place.
const std::vector<CommandLanguage>& command_languages() {
  static const std::vector<CommandLanguage> table{
      {"en",
       {
           {"new paragraph", "\n\n", Kind::kBreak},
           {"new line", "\n", Kind::kBreak},
           {"newline", "\n", Kind::kBreak},
           {"question mark", "?", Kind::kSentenceEnd},
           {"exclamation mark", "!", Kind::kSentenceEnd},
           {"exclamation point", "!", Kind::kSentenceEnd},
           {"full stop", ".", Kind::kSentenceEnd},
           {"semicolon", ";", Kind::kMark},
           {"semi colon", ";", Kind::kMark},
           {"comma", ",", Kind::kMark},
           {"colon", ":", Kind::kMark},
           {"period", ".", Kind::kSentenceEnd},
       }},
  };
  return table;
}

const CommandLanguage* language_table(const std::string& language) {
  // A detected language is most often English; the other tables wait for their languages.
  const std::string code = language == "auto" ? "en" : language;
  for (const auto& l : command_languages()) {
    if (code == l.code) return &l;
  }
  return nullptr;
}

// The punctuation that a command replaces where the recogniser wrote it beside one.
bool is_clause_mark(char32_t c) { return std::u32string_view(U",.;:!?\u2026").find(c) != std::u32string_view::npos; }
// The marks of a pause inside a sentence, which the recogniser writes where the speaker
// stopped before a line break: the break takes their place (a sentence's end stays).
bool is_pause_mark(char32_t c) { return std::u32string_view(U",;:").find(c) != std::u32string_view::npos; }

struct Word {
  size_t start, end;
};

// The words of a text: letters and digits, with apostrophes inside them ("don't").
std::vector<Word> words_of(const std::u32string& t) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < t.size()) {
    if (!is_word_char(t[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < t.size() && (is_word_char(t[i]) || (is_apostrophe(t[i]) && i + 1 < t.size() && is_word_char(t[i + 1]) &&
                                                   i > start))) {
      ++i;
    }
    out.push_back({start, i});
  }
  return out;
}

std::u32string lower(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) out += lower_char(c);
  return out;
}

// Whether the stretch between two words holds punctuation that the recogniser writes at a
// pause (a hyphen or a quotation mark is no pause).
bool has_pause(std::u32string_view s) { return std::any_of(s.begin(), s.end(), is_clause_mark); }

// The number of words of `command` that match the words from `i` on, or 0. The words of a
// command may stand apart by white space or a hyphen ("full-stop").
size_t match(const std::u32string& t, const std::vector<Word>& words, size_t i, const std::u32string& said) {
  size_t k = 0;
  size_t from = 0;
  while (from <= said.size()) {
    const size_t space = std::min(said.find(U' ', from), said.size());
    if (i + k >= words.size()) return 0;
    const Word& w = words[i + k];
    if (k > 0) {
      const std::u32string_view gap(t.data() + words[i + k - 1].end, w.start - words[i + k - 1].end);
      if (!std::all_of(gap.begin(), gap.end(), [](char32_t c) { return is_space_char(c) || c == U'-'; })) return 0;
    }
    if (lower(std::u32string_view(t.data() + w.start, w.end - w.start)) != said.substr(from, space - from)) return 0;
    ++k;
    from = space + 1;
  }
  return k;
}

}  // namespace

std::string apply_spoken_commands(const std::string& text, const std::string& language) {
  const CommandLanguage* table = language_table(language);
  if (!table) return text;
  std::u32string t;
  decode_utf8(text, t);
  const std::vector<Word> words = words_of(t);
  struct Said {
    std::u32string words;
    const Command* command;
  };
  std::vector<Said> commands;
  for (const auto& c : table->commands) commands.push_back({lower(std::u32string(c.said, c.said + std::char_traits<char>::length(c.said))), &c});
  // The longest first: "new paragraph" before a shorter command that could start the same way.
  std::stable_sort(commands.begin(), commands.end(), [](const Said& a, const Said& b) { return a.words.size() > b.words.size(); });

  std::u32string out;
  size_t copied = 0;          // the text before this is in `out`
  bool capital_next = false;  // the next word copied starts a sentence
  size_t commanded = 0;       // `out` up to here ends with what a command wrote: it stays
  const auto copy_to = [&](size_t until) {
    for (; copied < until; ++copied) {
      char32_t c = t[copied];
      if (capital_next && is_word_char(c)) {
        c = static_cast<char32_t>(g_unichar_toupper(static_cast<gunichar>(c)));
        capital_next = false;
      }
      out += c;
    }
  };

  for (size_t i = 0; i < words.size();) {
    const Said* found = nullptr;
    size_t count = 0;
    for (const auto& c : commands) {
      if ((count = match(t, words, i, c.words)) > 0) {
        found = &c;
        break;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    const Command& command = *found->command;
    const size_t before_start = i == 0 ? 0 : words[i - 1].end;
    const std::u32string_view before(t.data() + before_start, words[i].start - before_start);
    const size_t last_end = words[i + count - 1].end;
    const size_t after_end = i + count < words.size() ? words[i + count].start : t.size();
    const std::u32string_view after(t.data() + last_end, after_end - last_end);

    // A command is a phrase of its own: a pause before it (or the start of the text) and one
    // after it (or the end of the text). Without one of them the words run on into the
    // speech around them ("a trial period, however", "new line items").
    const bool pause_before = i == 0 || has_pause(before);
    const bool pause_after = i + count == words.size() || has_pause(after);
    if (!pause_before || !pause_after) {
      ++i;
      continue;
    }

    copy_to(words[i].start);
    // What stands before: white space goes; before a punctuation mark, so does the
    // punctuation the recogniser wrote there (the command's own replaces it).
    while (!out.empty() && out.back() != U'\n' &&
           (is_space_char(out.back()) || (command.kind != Kind::kBreak && is_clause_mark(out.back())) ||
            (command.kind == Kind::kBreak && out.size() > commanded && is_pause_mark(out.back())))) {
      out.pop_back();
    }
    std::u32string writes;
    decode_utf8(command.writes, writes);
    out += writes;
    commanded = out.size();
    // What follows: the recogniser's punctuation and spaces go.
    size_t next = last_end;
    while (next < t.size() && (is_space_char(t[next]) || is_clause_mark(t[next]))) ++next;
    copied = next;
    if (next < t.size() && command.kind != Kind::kBreak) out += U' ';
    if (command.kind != Kind::kMark) capital_next = true;
    i += count;
  }
  copy_to(t.size());
  return encode_utf8(out);
}

}  // namespace vesk
