#include "dictation/your_words.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "core/config.h"
#include "core/files.h"
#include "core/json_parse.h"
#include "core/logging.h"
#include "core/notices.h"
#include "core/paths.h"
#include "core/text.h"

namespace vesk {

namespace fs = std::filesystem;

// ---- words in a text ----------------------------------------------------------------------

bool is_word_char(char32_t c) {
  const auto u = static_cast<gunichar>(c);
  return g_unichar_isalnum(u) || g_unichar_ismark(u);
}

bool is_space_char(char32_t c) { return g_unichar_isspace(static_cast<gunichar>(c)); }
bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

char32_t lower_char(char32_t c) { return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))); }

bool same_words(const std::u32string& a, const std::u32string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

namespace {

// The words of `heard` in lower case, one space between them; empty when it has none.
std::u32string listening_form(const std::string& heard) {
  std::u32string text;
  decode_utf8(heard, text);
  std::u32string out;
  bool gap = false;
  for (char32_t c : text) {
    if (is_space_char(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += U' ';
    gap = false;
    out += lower_char(c);
  }
  return out;
}

// Whether the characters from `at` on continue the word that ends just before `at`: a letter
// or digit does, and so does an apostrophe inside a word ("don't"), except the possessive 's
// ("VS Code's" still holds "VS Code").
bool continues_word(const std::u32string& text, size_t at) {
  if (at >= text.size()) return false;
  if (is_word_char(text[at])) return true;
  if (!is_apostrophe(text[at]) || at + 1 >= text.size() || !is_word_char(text[at + 1])) return false;
  const bool possessive = lower_char(text[at + 1]) == U's' && (at + 2 >= text.size() || !is_word_char(text[at + 2]));
  return !possessive;
}

// Whether the word starting at `at` began before it ("o'clock" holds no "clock").
bool started_before(const std::u32string& text, size_t at) {
  if (at == 0) return false;
  if (is_word_char(text[at - 1])) return true;
  return is_apostrophe(text[at - 1]) && at >= 2 && is_word_char(text[at - 2]);
}

// Where a match of `pattern` (its listening form) starting at `at` ends, or nothing.
std::optional<size_t> match_at(const std::u32string& text, size_t at, const std::u32string& pattern) {
  if (is_word_char(pattern.front()) && started_before(text, at)) return std::nullopt;
  size_t i = at;
  for (char32_t p : pattern) {
    if (p == U' ') {
      if (i >= text.size() || !is_space_char(text[i])) return std::nullopt;
      while (i < text.size() && is_space_char(text[i])) ++i;
    } else {
      if (i >= text.size() || lower_char(text[i]) != p) return std::nullopt;
      ++i;
    }
  }
  if (is_word_char(pattern.back()) && continues_word(text, i)) return std::nullopt;
  return i;
}

struct Listener {
  std::u32string pattern;
  std::u32string written;
};

}  // namespace

std::string apply_replacements(const std::string& text, const std::vector<Replacement>& replacements) {
  std::vector<Listener> listeners;
  for (const auto& r : replacements) {
    Listener l{listening_form(r.heard), {}};
    if (l.pattern.empty()) continue;
    decode_utf8(r.written, l.written);
    listeners.push_back(std::move(l));
  }
  if (listeners.empty()) return text;
  // The longest first: "my email address" wins over "my email" at the same place.
  std::stable_sort(listeners.begin(), listeners.end(),
                   [](const Listener& a, const Listener& b) { return a.pattern.size() > b.pattern.size(); });
  std::u32string in;
  decode_utf8(text, in);
  std::u32string out;
  out.reserve(in.size());
  size_t at = 0;
  while (at < in.size()) {
    bool replaced = false;
    for (const auto& l : listeners) {
      if (const auto end = match_at(in, at, l.pattern)) {
        out += l.written;
        at = *end;
        // An abbreviation written at the end of a sentence ends it once: "etc." + "." is "etc.".
        if (!l.written.empty() && l.written.back() == U'.' && at < in.size() && in[at] == U'.' &&
            (at + 1 >= in.size() || in[at + 1] != U'.')) {
          ++at;
        }
        replaced = true;
        break;
      }
    }
    if (!replaced) out += in[at++];
  }
  return encode_utf8(out);
}

std::string format_replacements(const std::vector<Replacement>& replacements) {
  Json list = Json::array();
  for (const auto& r : replacements) list.push_back(Json{{"heard", r.heard}, {"written", r.written}});
  return write_json_indented(list, 2, /*ascii_only=*/false, "\n") + "\n";
}

// ---- the two files --------------------------------------------------------------------------

namespace {

// The replacements a file holds; throws JsonInputError when it is not a list of pairs.
std::vector<Replacement> parse_replacements(const std::string& text) {
  const Json list = parse_json_bounded(text);
  if (!list.is_array()) throw JsonInputError("it is not a list");
  std::vector<Replacement> out;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("heard") || !item.contains("written") || !item["heard"].is_string() ||
        !item["written"].is_string()) {
      throw JsonInputError("an entry is not a pair of texts \"heard\" and \"written\"");
    }
    out.push_back(Replacement{repair_utf8(item["heard"].get<std::string>()),
                              repair_utf8(item["written"].get<std::string>())});
  }
  return out;
}

std::vector<Replacement> load_replacements() {
  const fs::path& file = app_paths().replacements_file;
  const FileRead read = read_regular_file(file);
  if (read.outcome == FileRead::kMissing) return {};
  if (read.outcome == FileRead::kNotRegular) {
    refuse_irregular_file(file, "VESK goes on without your replacements.");
    return {};
  }
  if (read.outcome == FileRead::kFailed) {
    log_vesk().error("Your replacements could not be read from %s: %s", file.string(), read.reason);
    return {};
  }
  try {
    return parse_replacements(read.bytes);
  } catch (const JsonInputError& e) {
    keep_damaged_file(file, e.what(), "VESK goes on without your replacements.");
    return {};
  }
}

// The page's value for `what` as a list of texts; throws with a message for the user.
std::vector<std::string> texts_of(const Json& list, const char* what) {
  if (!list.is_array()) throw std::runtime_error(std::string(what) + " must be a list");
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (!v.is_string()) throw std::runtime_error(std::string(what) + " must be texts");
    out.push_back(repair_utf8(v.get<std::string>()));
  }
  return out;
}

std::vector<Replacement> checked_replacements(const Json& list) {
  if (!list.is_array()) throw std::runtime_error("the replacements must be a list");
  std::vector<Replacement> out;
  std::vector<std::u32string> seen;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("heard") || !item.contains("written") || !item["heard"].is_string() ||
        !item["written"].is_string()) {
      throw std::runtime_error("each replacement is a pair of texts, \"heard\" and \"written\"");
    }
    Replacement r{trim_space(repair_utf8(item["heard"].get<std::string>())),
                  trim_space(repair_utf8(item["written"].get<std::string>()))};
    const std::u32string form = listening_form(r.heard);
    if (std::none_of(form.begin(), form.end(), is_word_char)) {
      throw std::runtime_error(r.heard.empty() ? "A replacement has nothing to listen for"
                                               : "\"" + r.heard + "\" has no letters or digits to listen for");
    }
    if (r.written.empty()) throw std::runtime_error("Write what replaces \"" + r.heard + "\"");
    if (std::find(seen.begin(), seen.end(), form) != seen.end()) {
      throw std::runtime_error("\"" + r.heard + "\" is listed twice");
    }
    seen.push_back(form);
    out.push_back(std::move(r));
  }
  return out;
}

// Writes `bytes` to the user's file `file` unless it holds them already, or unless it is
// missing and holds `empty` words; a file that is a symbolic link has its target rewritten.
// Something that is no regular file in its place is left as it is. Throws with the reason.
void write_words_file(const fs::path& file, const std::string& bytes, bool empty) {
  const fs::path target = link_target(file);
  const FileRead now = read_regular_file(target);
  if (now.outcome == FileRead::kMissing && empty) return;
  if (now.outcome == FileRead::kRead && now.bytes == bytes) return;
  if (now.outcome == FileRead::kNotRegular) {
    throw std::runtime_error("Your words could not be saved (" + path_to_utf8(target) + " is not a regular file)");
  }
  std::string error;
  if (!write_file_atomic(target, bytes, &error, kPrivateFileMode)) {
    throw std::runtime_error("Your words could not be saved (" + error + ")");
  }
}

}  // namespace

YourWords::YourWords() { reload(); }

void YourWords::reload() {
  std::lock_guard lock(save_mu_);
  read_files();
}

void YourWords::read_files() {
  auto s = std::make_shared<State>();
  s->terms = load_dictionary_terms();
  s->prompt = join_dictionary(s->terms);
  s->replacements = load_replacements();
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}

std::shared_ptr<const YourWords::State> YourWords::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string YourWords::prompt() const { return state()->prompt; }
std::vector<std::string> YourWords::terms() const { return state()->terms; }
std::vector<Replacement> YourWords::replacements() const { return state()->replacements; }
std::string YourWords::apply(const std::string& text) const { return apply_replacements(text, state()->replacements); }

Json YourWords::to_page() const {
  const auto s = state();
  Json replacements = Json::array();
  for (const auto& r : s->replacements) replacements.push_back(Json{{"heard", r.heard}, {"written", r.written}});
  return Json{{"terms", s->terms}, {"replacements", replacements}};
}

void YourWords::save(const Json& terms, const Json& replacements) {
  const std::vector<std::string> given = texts_of(terms, "the dictionary terms");
  const std::vector<Replacement> checked = checked_replacements(replacements);
  // The terms as the file gives them back: trimmed, blank ones dropped, and a term holding a
  // line break becomes two.
  std::string dictionary;
  for (const auto& t : given) dictionary += t + "\n";
  auto s = std::make_shared<State>();
  s->terms = dictionary_terms(dictionary);
  std::string bytes;
  for (const auto& t : s->terms) bytes += t + "\n";
  s->prompt = join_dictionary(s->terms);
  s->replacements = checked;
  const int term_count = static_cast<int>(s->terms.size());
  std::lock_guard lock(save_mu_);
  try {
    write_words_file(app_paths().replacements_file, format_replacements(checked), checked.empty());
    write_words_file(app_paths().dictionary_file, bytes, s->terms.empty());
    std::lock_guard state_lock(mu_);
    state_ = std::move(s);
  } catch (const std::exception& e) {
    log_vesk().error("%s", e.what());
    // Whatever reached the disk is what is in use.
    read_files();
    throw;
  }
  log_vesk().info("Your words saved (%d terms, %d replacements)", term_count, static_cast<int>(checked.size()));
}

}  // namespace vesk
