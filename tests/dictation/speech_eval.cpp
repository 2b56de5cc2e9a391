/*
 * Measures transcripts against reference texts and prepares the model files that speech tests run
 * on. The scoring functions share one idea of a word: split at white space, lower case,
 * punctuation dropped. Word errors compare these plain forms alone, while the punctuation score
 * uses them to pair words and then looks at the words as written. The model helpers either link
 * the trained test model into the application's models directory or write a copy of a model with
 * its weights quantised to 8 bits.
 */
#include "tests/dictation/speech_eval.h"

#include <ggml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/paths.h"
#include "dictation/ct2_model.h"
#include "dictation/whisper_speech.h"
#include "tests/dictation/fake_whisper.h"
#include "tests/support/test_support.h"

namespace vesk::test {

namespace fs = std::filesystem;

// Writes out runs of equal values: {{0.9f, 3}, {0.1f, 2}} gives three times 0.9, then twice 0.1. A
// count must not be negative, since it is cast to size_t.
std::vector<float> frames(std::initializer_list<std::pair<float, int>> runs) {
  std::vector<float> v;
  for (auto [p, n] : runs) v.insert(v.end(), static_cast<size_t>(n), p);
  return v;
}

// Punctuation inside a word joins its parts: "Don't stop!" gives "dont" and "stop". A token of
// punctuation alone gives no word.
std::vector<std::string> normalised_words(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      if (!w.empty()) words.push_back(std::move(w));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      w.clear();
    } else if (std::isalnum(c) || c >= 0x80) {
      // Bytes from 0x80 up are kept, so that letters written as several UTF-8 bytes stay in the
      // word.
      w.push_back(static_cast<char>(std::tolower(c)));
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  return words;
}

// The edit distance over words, in which a missing, an added and a changed word cost 1 each. "the
// cat sat" against "a cat sat down" gives 2. An empty reference gives the number of words in the
// hypothesis.
size_t word_errors(const std::string& reference, const std::string& hypothesis) {
  const auto r = normalised_words(reference), h = normalised_words(hypothesis);
  // Two rows are enough, as each cell needs only its left, upper and upper-left neighbours.
  std::vector<size_t> row(h.size() + 1), next(h.size() + 1);
  for (size_t j = 0; j <= h.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= r.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= h.size(); ++j) {
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
    std::swap(row, next);
  }
  return row[h.size()];
}

namespace {

// The words of a text as written, and as compared (lower case, letters and digits only);
// a word without a letter or a digit is left out.
struct Written {
  // Both lists have the same length, and one index names the same word in each.
  std::vector<std::string> raw, plain;
};

Written written_words(const std::string& text) {
  Written w;
  std::string word;
  const auto end_word = [&] {
    const auto plain = normalised_words(word);
    if (!plain.empty()) {
      w.raw.push_back(word);
      // The word holds no white space, so normalising it gives at most one entry.
      w.plain.push_back(plain[0]);
    }
    word.clear();
  };
  for (unsigned char c : text) {
    if (std::isspace(c)) end_word();
    else word.push_back(static_cast<char>(c));
  }
  end_word();
  return w;
}

bool is_sentence_end(char c) { return c == '.' || c == '?' || c == '!'; }

}  // namespace

// Scores only words that both texts share, and only marks that the reference has; extra marks in
// the text cost nothing. "Hello, world." against "hello world." gives 3 marks (comma, capital,
// full stop) and 1 matched.
PunctuationMatch punctuation_match(const std::string& reference, const std::string& text) {
  const Written r = written_words(reference), t = written_words(text);
  // The longest common run of words, the pairs found by walking its table back.
  const size_t n = r.plain.size(), m = t.plain.size();
  // lcs[i][j] is the longest common run, gaps allowed, of the words from i and from j onwards. It
  // is filled from the end so that the walk below can go forwards; the extra row and column of
  // zeros stand for an exhausted text.
  std::vector<std::vector<size_t>> lcs(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = r.plain[i] == t.plain[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  PunctuationMatch out;
  const auto mark = [](const std::string& w) {
    // back() needs a word that is not empty, which holds because written_words keeps only words
    // with a letter, a digit or a non-ASCII byte.
    const char c = w.back();
    return c == '.' || c == ',' || c == '?' || c == '!' || c == ';' || c == ':' ? c : '\0';
  };
  for (size_t i = 0, j = 0; i < n && j < m;) {
    if (r.plain[i] == t.plain[j]) {
      if (const char c = mark(r.raw[i])) {
        ++out.marks;
        if (mark(t.raw[j]) == c) ++out.matched;
      }
      // Capitals count only at the start of a sentence, so a name in the middle does not enter the
      // score.
      const bool starts_sentence = i == 0 || is_sentence_end(r.raw[i - 1].back());
      if (starts_sentence && std::isupper(static_cast<unsigned char>(r.raw[i][0]))) {
        ++out.marks;
        if (std::isupper(static_cast<unsigned char>(t.raw[j][0]))) ++out.matched;
      }
      ++i;
      ++j;
    } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
      // The words differ, so the side is advanced that keeps the longer run reachable. A reference
      // word skipped here adds no marks.
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

bool ends_sentence(const std::string& text) {
  const size_t last = text.find_last_not_of(" \t\n");
  // Empty or blank text gives npos, which must be tested before the index is used.
  return last != std::string::npos && is_sentence_end(text[last]);
}

int non_speech_markers(const std::string& text) {
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only opening brackets count, so "[Music]" is one marker, but each asterisk counts, so
    // "*laughs*" is two.
    if (c == '[' || c == '(' || c == '*') ++n;
    // Music signs, U+2669 to U+266F.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x99 &&
        static_cast<unsigned char>(text[i + 2]) >= 0xA9 && static_cast<unsigned char>(text[i + 2]) <= 0xAF) {
      ++n;
    }
  }
  return n;
}

// Each line holds a file name, a tab and the text. A missing entry throws, so that no test scores
// against an empty reference.
std::string reference_transcript(const std::string& file) {
  std::ifstream in(test_data("transcripts.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line.substr(0, tab) == file) return line.substr(tab + 1);
  }
  throw std::runtime_error("no reference transcript for " + file);
}

fs::path trained_tiny_en() { return test_data("whisper-tiny.en-ct2"); }

// Creating a link throws if the name is taken, so this runs once for each models directory, after
// app_paths() has been pointed at the test's own.
void install_trained_tiny_en() {
  const fs::path tiny = app_paths().models_dir / "tiny";
  fs::create_directories(tiny);
  for (const auto& e : fs::directory_iterator(trained_tiny_en())) {
    fs::create_symlink(e.path(), tiny / e.path().filename());
  }
  std::ofstream(tiny / ".complete").close();
  fs::create_symlink(test_data("silero-v6.2.0-ggml.bin"), app_paths().models_dir / VAD_MODEL_FILE);
}

void write_quantised_copy(const fs::path& from, const fs::path& to, const std::string& quantization) {
  if (quantization != "int8" && quantization != "int8_float16") {
    throw std::invalid_argument("unsupported quantization " + quantization);
  }
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.path().filename() != "model.bin") fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  const auto model = std::make_shared<Ct2Model>(Ct2Model::open(from / "model.bin"));
  // The whole file is kept in memory so that variables which stay as they are can be cut out by
  // offset, byte for byte.
  const std::string raw = read_text(from / "model.bin");
  std::vector<Ct2Entry> entries;
  for (const auto& v : model->variables()) {
    // The length test asks for a name before the 7 characters of "/weight".
    const bool weight = v.name.size() > 7 && v.name.ends_with("/weight") && !v.shape.empty();
    const bool is_float = v.type == Ct2Type::Float32 || v.type == Ct2Type::Float16 || v.type == Ct2Type::BFloat16;
    if (weight && is_float) {
      const uint64_t rows = v.rows(), per_row = v.row_elements();
      auto scales = std::make_shared<std::vector<float>>(rows);
      auto q = std::make_shared<std::string>(v.elements(), '\0');
      std::vector<float> row(per_row);
      for (uint64_t r = 0; r < rows; ++r) {
        model->read_rows(v, r, 1, row.data());
        float amax = 0.0f;
        for (float x : row) amax = std::max(amax, std::fabs(x));
        // A row of zeros would divide by zero; this makes its scale 1 and its values stay 0.
        if (amax == 0.0f) amax = 127.0f;
        // Each row's largest magnitude lands on 127. The row {0.5, -1.0} has scale 127 and becomes
        // 64 and -127, as 63.5 goes to the even neighbour in the default rounding mode. Dividing
        // by the scale gives back the approximate value.
        const float scale = 127.0f / amax;
        (*scales)[r] = scale;
        for (uint64_t i = 0; i < per_row; ++i) {
          (*q)[r * per_row + i] = static_cast<char>(static_cast<int8_t>(std::nearbyint(row[i] * scale)));
        }
      }
      entries.push_back({v.name, v.shape, Ct2Type::Int8, q->size(), [q] { return *q; }});
      // The scales go beside their weight under its name plus "_scale", one float for each row.
      // The lambdas share ownership of the buffers, which therefore outlive this pass of the loop.
      entries.push_back({v.name + "_scale", {static_cast<uint32_t>(rows)}, Ct2Type::Float32, rows * 4, [scales] {
                           return std::string(reinterpret_cast<const char*>(scales->data()), scales->size() * 4);
                         }});
    } else if (quantization == "int8_float16" && is_float && v.type != Ct2Type::Float16 && !v.shape.empty()) {
      // Other float tensors are halved in size here. The conversion runs when the lambda is
      // called, so it holds the model to read from.
      entries.push_back({v.name, v.shape, Ct2Type::Float16, v.elements() * 2, [model, &v] {
                           const auto f = model->read_all(v);
                           std::string out(f.size() * 2, '\0');
                           ggml_fp32_to_fp16_row(f.data(), reinterpret_cast<ggml_fp16_t*>(out.data()),
                                                 static_cast<int64_t>(f.size()));
                           return out;
                         }});
    } else {
      // Scalars, integers and floats that need no change are copied unaltered.
      auto bytes = std::make_shared<std::string>(raw.substr(v.offset, v.bytes));
      entries.push_back({v.name, v.shape, v.type, bytes->size(), [bytes] { return *bytes; }});
    }
  }
  std::vector<std::pair<std::string, std::string>> aliases(model->aliases().begin(), model->aliases().end());
  write_ct2_model_bin(to / "model.bin", model->spec_name(), model->spec_revision(), std::move(entries), aliases);
}

}  // namespace vesk::test
