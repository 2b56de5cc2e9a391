/*
 * Generates synthetic Whisper models, with made-up weights and vocabulary, as a CTranslate2
 * directory or as a whisper.cpp ggml file. Both writers draw each tensor from weights_of by its
 * ggml name and the seed, and their text tokens from raw_tokens, so equal seeds and dimensions
 * give the same model in both layouts. Tensor data is computed only when its record is written,
 * which keeps large models from filling memory. The cached functions run a writer on a temporary
 * path and rename the result into a cache shared between runs, while install_ct2_whisper writes
 * straight into the given models directory.
 */
#include "tests/dictation/fake_whisper.h"

#include <ggml.h>
#include <whisper.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <algorithm>
#include <atomic>
#include <system_error>
#include <unistd.h>
#include <stdexcept>
#include <vector>

#include "dictation/whisper_loader.h"

namespace vesk::test {

namespace fs = std::filesystem;

// Returns a reference into a static table, so it stays valid for the rest of the program; an
// unknown name throws. The rows leave out audio_ctx and text_ctx, which keep the defaults of
// WhisperDims. The large row differs in more than size: 2 decoder layers, 128 mel bands and one
// more vocabulary entry, which becomes one more language token.
const WhisperDims& whisper_dims(const std::string& name) {
  static const std::vector<WhisperDims> all = {
      {"tiny", 384, 4, 4, 6, 80, 51865},
      {"base", 512, 6, 6, 8, 80, 51865},
      {"small", 768, 12, 12, 12, 80, 51865},
      {"medium", 1024, 24, 24, 16, 80, 51865},
      {"large", 1280, 32, 2, 20, 128, 51866},
  };
  for (const auto& d : all) {
    if (d.name == name) return d;
  }
  throw std::invalid_argument("no dimensions for " + name);
}

namespace {

// The weights of one whisper.cpp tensor, rounded through float16 so that both formats hold
// exactly the same values. Deterministic per (seed, name).
std::vector<float> weights_of(const std::string& name, size_t n, uint32_t seed) {
  // The generator is seeded from the name alone, not from the order of calls, so either writer can
  // ask for tensors in its own order and still get equal values. std::hash differs between
  // standard libraries, so the values repeat only within one of them.
  std::vector<float> v(n);
  std::mt19937 rng(seed ^ static_cast<uint32_t>(std::hash<std::string>{}(name)));
  const bool gamma = name.find("ln") != std::string::npos && name.ends_with(".weight");
  const bool bias = name.ends_with(".bias");
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Layer norm weights lie around 1 (0.9 to 1.1), biases within 0.02 of zero and everything else
  // within 0.05, before the rounding below.
  const float scale = gamma ? 0.1f : bias ? 0.02f : 0.05f;
  for (auto& x : v) x = (gamma ? 1.0f : 0.0f) + scale * u(rng);
  std::vector<ggml_fp16_t> h(n);
  ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(n));
  ggml_fp16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(n));
  return v;
}

// One tensor record of the ggml file. The first entry of ne is the dimension that varies fastest,
// so the shapes run in reverse of the CTranslate2 ones: conv1 is {3, mels, D} here and {W, mels,
// 3} there, over the same flat run of values.
struct Tensor {
  std::string name;
  std::vector<int64_t> ne;  // ggml order
  bool matrix;              // a weight matrix (quantised), else float32 (or conv: float16)
  bool conv = false;
};

// Lists the tensors in the order they are written. The names double as keys for weights_of, so
// renaming one here without the matching name in write_ct2_whisper would make the two formats hold
// different weights.
std::vector<Tensor> ggml_tensors(const WhisperDims& d) {
  const int64_t D = d.width, F = 4 * D;
  std::vector<Tensor> t;
  t.push_back({"encoder.positional_embedding", {D, d.audio_ctx}, false});
  t.push_back({"encoder.conv1.weight", {3, d.mels, D}, false, true});
  t.push_back({"encoder.conv1.bias", {1, D}, false});
  t.push_back({"encoder.conv2.weight", {3, D, D}, false, true});
  t.push_back({"encoder.conv2.bias", {1, D}, false});
  t.push_back({"encoder.ln_post.weight", {D}, false});
  t.push_back({"encoder.ln_post.bias", {D}, false});
  // Adds one transformer block; decoder blocks get a second attention, cross_attn, with the same
  // set of tensors. The key projection has no bias, which is why the CTranslate2 writer fills
  // zeros in its place.
  auto block = [&](const std::string& p, bool cross) {
    std::vector<std::string> attns = {"attn"};
    if (cross) attns.push_back("cross_attn");
    for (const auto& a : attns) {
      t.push_back({p + a + "_ln.weight", {D}, false});
      t.push_back({p + a + "_ln.bias", {D}, false});
      t.push_back({p + a + ".query.weight", {D, D}, true});
      t.push_back({p + a + ".query.bias", {D}, false});
      t.push_back({p + a + ".key.weight", {D, D}, true});
      t.push_back({p + a + ".value.weight", {D, D}, true});
      t.push_back({p + a + ".value.bias", {D}, false});
      t.push_back({p + a + ".out.weight", {D, D}, true});
      t.push_back({p + a + ".out.bias", {D}, false});
    }
    t.push_back({p + "mlp_ln.weight", {D}, false});
    t.push_back({p + "mlp_ln.bias", {D}, false});
    t.push_back({p + "mlp.0.weight", {D, F}, true});
    t.push_back({p + "mlp.0.bias", {F}, false});
    t.push_back({p + "mlp.2.weight", {F, D}, true});
    t.push_back({p + "mlp.2.bias", {D}, false});
  };
  for (int i = 0; i < d.encoder_layers; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
  t.push_back({"decoder.positional_embedding", {D, d.text_ctx}, false});
  t.push_back({"decoder.token_embedding.weight", {D, d.vocab}, true});
  t.push_back({"decoder.ln.weight", {D}, false});
  t.push_back({"decoder.ln.bias", {D}, false});
  for (int i = 0; i < d.decoder_layers; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  return t;
}

// Number of elements of a shape; an empty shape counts as 1.
size_t count(const std::vector<int64_t>& ne) {
  size_t n = 1;
  for (auto x : ne) n *= static_cast<size_t>(x);
  return n;
}

// Raw bytes of the ordinary tokens: the 256 single bytes, then made-up words.
std::vector<std::string> raw_tokens(int n, uint32_t seed) {
  std::vector<std::string> out;
  // A token's position is its id, so the single bytes take ids 0 to 255. If n is below 256, the
  // list stops early.
  for (int b = 0; b < 256 && static_cast<int>(out.size()) < n; ++b) out.push_back(std::string(1, static_cast<char>(b)));
  // Every token text is different, as in a real vocabulary.
  std::mt19937 rng(seed * 7919u + 13u);
  std::uniform_int_distribution<int> len(2, 7), letter(0, 25), coin(0, 1);
  // A repeated word is dropped and drawn again, so exactly n tokens come out. Words have at least
  // two letters, so they cannot equal a single byte. A duplicate would also collapse two ids into
  // one key in tokenizer.json.
  std::set<std::string> seen(out.begin(), out.end());
  while (static_cast<int>(out.size()) < n) {
    std::string w = coin(rng) ? " " : "";
    const int l = len(rng);
    for (int i = 0; i < l; ++i) w.push_back(static_cast<char>('a' + letter(rng)));
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

// GPT-2's byte-level alphabet: printable bytes stand for themselves, the others map to
// code points from 256 on, in byte order.
std::string byte_level(const std::string& raw) {
  // A byte that does not stand for itself becomes 256 plus the number of such bytes below it. The
  // space, 0x20, has 32 of them below it, so it maps to 288 (U+0120), written as the UTF-8 bytes
  // C4 A0.
  std::string out;
  for (unsigned char b : raw) {
    const bool direct = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    uint32_t cp = b;
    if (!direct) {
      int rank = 0;
      for (int x = 0; x < b; ++x) {
        const bool dx = (x >= '!' && x <= '~') || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE);
        if (!dx) ++rank;
      }
      cp = 256 + static_cast<uint32_t>(rank);
    }
    // Two bytes are enough for the rest: 68 bytes are remapped, so the highest code point is 323,
    // well below the 0x800 where UTF-8 needs three.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Builds the tokens that follow the text tokens; element i has id first + i, so the order here
// fixes the ids. The number of languages is whatever the vocabulary leaves over: with first 50257
// and a vocabulary of 51865 it is 51865 - 50257 - 1509 = 99.
std::vector<std::string> special_tokens(const WhisperDims& d, int first) {
  std::vector<std::string> s = {"<|endoftext|>", "<|startoftranscript|>"};
  // Text tokens, end of text, start of transcript, the languages, six task tokens and 1501
  // timestamps.
  const int n_langs = d.vocab - first - 2 - 6 - 1501;
  for (int i = 0; i < n_langs; ++i) s.push_back(std::string("<|") + whisper_lang_str(i) + "|>");
  for (const char* x : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                        "<|notimestamps|>"}) {
    s.push_back(x);
  }
  // Fills up to the end of the vocabulary in steps of 0.02 s. The 1501 tokens reserved above run
  // from <|0.00|> to <|30.00|>.
  int ts = 0;
  while (first + static_cast<int>(s.size()) < d.vocab) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", ts++ * 0.02);
    s.push_back(buf);
  }
  return s;
}

// Binary output shared by both formats. A failed write only sets the stream's error state, which
// close() turns into an exception, so a writer must end with close(); the destructor would drop
// the error.
class BinWriter {
 public:
  explicit BinWriter(const fs::path& p) : f_(p, std::ios::binary | std::ios::trunc) {
    if (!f_) throw std::runtime_error("cannot write " + p.string());
  }
  // Writes the value in the machine's byte order and at the exact size of T, so callers name T to
  // fix the width of a field.
  template <typename T>
  void put(T v) { f_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void bytes(const void* p, size_t n) { f_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }
  // The stored length counts the closing zero byte: "WhisperSpec" has 11 characters, so it is
  // written as length 12 and takes 14 bytes in all. The length field limits a string to 65534
  // characters.
  void ct2_string(const std::string& s) {
    put<uint16_t>(static_cast<uint16_t>(s.size() + 1));
    bytes(s.data(), s.size());
    put<uint8_t>(0);
  }
  void close() {
    // Closing flushes the buffer, so the state is tested afterwards; a full disk may show up only
    // here.
    f_.close();
    if (!f_) throw std::runtime_error("write failed");
  }

 private:
  std::ofstream f_;
};

void write_text(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

// Makes an entry with an empty shape, which the file stores as rank 0. The value is narrowed to
// the type, so it must fit; types other than the three integer ones throw.
Ct2Entry ct2_scalar(const std::string& name, Ct2Type type, int64_t value) {
  std::string bytes(ct2_type_size(type), '\0');
  switch (type) {
    case Ct2Type::Int8: { const auto x = static_cast<int8_t>(value); std::memcpy(bytes.data(), &x, 1); break; }
    case Ct2Type::Int16: { const auto x = static_cast<int16_t>(value); std::memcpy(bytes.data(), &x, 2); break; }
    case Ct2Type::Int32: { const auto x = static_cast<int32_t>(value); std::memcpy(bytes.data(), &x, 4); break; }
    default: throw std::invalid_argument("ct2_scalar: not an integer type");
  }
  // The lambda owns a copy of the bytes, so the entry may outlive this call.
  return {name, {}, type, bytes.size(), [bytes] { return bytes; }};
}

// One head count serves both encoder and decoder. The order does not matter, as
// write_ct2_model_bin sorts the entries by name.
std::vector<Ct2Entry> whisper_attributes(int heads) {
  std::vector<Ct2Entry> a;
  a.push_back(ct2_scalar("decoder/activation", Ct2Type::Int8, 3));  // GELU
  a.push_back(ct2_scalar("decoder/alibi", Ct2Type::Int8, 0));
  a.push_back(ct2_scalar("decoder/alibi_use_positive_positions", Ct2Type::Int8, 0));
  a.push_back(ct2_scalar("decoder/alignment_heads", Ct2Type::Int16, 1));
  a.push_back(ct2_scalar("decoder/alignment_layer", Ct2Type::Int16, -1));
  a.push_back(ct2_scalar("decoder/num_heads", Ct2Type::Int16, heads));
  a.push_back(ct2_scalar("decoder/pre_norm", Ct2Type::Int8, 1));
  a.push_back(ct2_scalar("decoder/scale_alibi", Ct2Type::Int8, 0));
  a.push_back(ct2_scalar("decoder/scale_embeddings", Ct2Type::Int8, 0));
  a.push_back(ct2_scalar("decoder/start_from_zero_embedding", Ct2Type::Int8, 0));
  a.push_back(ct2_scalar("encoder/num_heads", Ct2Type::Int16, heads));
  return a;
}

// Writes the header, the variables sorted by name, then the sorted aliases. Entries and aliases
// are taken as given, with no check for duplicate names or for an alias whose target is absent.
void write_ct2_model_bin(const fs::path& file, const std::string& spec, uint32_t revision,
                         std::vector<Ct2Entry> entries, const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::sort(entries.begin(), entries.end(), [](const Ct2Entry& a, const Ct2Entry& b) { return a.name < b.name; });
  BinWriter w(file);
  w.put<uint32_t>(6);
  w.ct2_string(spec);
  w.put<uint32_t>(revision);
  w.put<uint32_t>(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    // Data is produced here, one variable at a time, and released before the next. The check
    // catches an entry whose announced size disagrees with its data; the throw leaves a partial
    // file behind, which cached() deletes when it runs the writer.
    const std::string bytes = e.bytes();
    if (bytes.size() != e.size) throw std::logic_error("variable " + e.name + " has the wrong number of bytes");
    // A record is name, rank, dimensions, type, byte count and data. The int16 scalar
    // decoder/num_heads takes 20 bytes of name, 1 of rank, no dimensions, 1 of type, 4 of count
    // and 2 of data, 28 in all.
    w.ct2_string(e.name);
    w.put<uint8_t>(static_cast<uint8_t>(e.shape.size()));
    for (auto x : e.shape) w.put<uint32_t>(x);
    w.put<uint8_t>(static_cast<uint8_t>(e.type));
    w.put<uint32_t>(static_cast<uint32_t>(bytes.size()));
    w.bytes(bytes.data(), bytes.size());
  }
  auto sorted = aliases;
  std::sort(sorted.begin(), sorted.end());
  w.put<uint32_t>(static_cast<uint32_t>(sorted.size()));
  for (const auto& [alias, target] : sorted) {
    w.ct2_string(alias);
    w.ct2_string(target);
  }
  w.close();
}

// Writes model.bin and the JSON files beside it into dir, creating the directory if needed. Files
// already there under these names are overwritten and others are left alone.
void write_ct2_whisper(const fs::path& dir, const WhisperDims& d, uint32_t seed) {
  fs::create_directories(dir);
  const size_t D = static_cast<size_t>(d.width);

  // A variable with its values still to be computed: the function holds copies of the name, count
  // and seed, and runs only when write_ct2_model_bin asks for the bytes.
  struct Var {
    std::string name;
    std::vector<uint32_t> shape;
    std::function<std::vector<float>()> values;
  };
  std::vector<Var> vars;
  // Maps one CTranslate2 variable to one ggml tensor. The shapes must agree in element count, not
  // in order of dimensions.
  auto one = [&](const std::string& ct2, std::vector<uint32_t> shape, const std::string& ggml) {
    size_t n = 1;
    for (auto s : shape) n *= s;
    vars.push_back({ct2, shape, [=] { return weights_of(ggml, n, seed); }});
  };
  // Fused: the parts' values one after the other; an empty name stands for zeros.
  auto fused = [&](const std::string& ct2, std::vector<uint32_t> shape, std::vector<std::string> parts) {
    // The parts share n equally, so n must divide by their number. Shapes are row-major, so
    // joining the flat values stacks the parts along the first dimension. For width 384 the
    // self-attention bias has 1152 values: query in 0 to 383, zeros for key in 384 to 767, value
    // from 768 on.
    size_t n = 1;
    for (auto s : shape) n *= s;
    vars.push_back({ct2, shape, [=] {
                      std::vector<float> all;
                      const size_t each = n / parts.size();
                      for (const auto& p : parts) {
                        auto v = p.empty() ? std::vector<float>(each, 0.0f) : weights_of(p, each, seed);
                        all.insert(all.end(), v.begin(), v.end());
                      }
                      return all;
                    }});
  };
  const uint32_t W = static_cast<uint32_t>(D), F4 = 4 * W;
  one("encoder/conv1/weight", {W, static_cast<uint32_t>(d.mels), 3}, "encoder.conv1.weight");
  one("encoder/conv1/bias", {W}, "encoder.conv1.bias");
  one("encoder/conv2/weight", {W, W, 3}, "encoder.conv2.weight");
  one("encoder/conv2/bias", {W}, "encoder.conv2.bias");
  one("encoder/position_encodings/encodings", {static_cast<uint32_t>(d.audio_ctx), W}, "encoder.positional_embedding");
  one("encoder/layer_norm/gamma", {W}, "encoder.ln_post.weight");
  one("encoder/layer_norm/beta", {W}, "encoder.ln_post.bias");
  // Writes one layer, c being its CTranslate2 prefix and g its ggml prefix. Self-attention fuses
  // query, key and value, while cross-attention keeps the query apart and fuses only key and
  // value, so its output projection is linear_2 and not linear_1.
  auto layer = [&](const std::string& c, const std::string& g, bool cross) {
    one(c + "self_attention/layer_norm/gamma", {W}, g + "attn_ln.weight");
    one(c + "self_attention/layer_norm/beta", {W}, g + "attn_ln.bias");
    fused(c + "self_attention/linear_0/weight", {3 * W, W},
          {g + "attn.query.weight", g + "attn.key.weight", g + "attn.value.weight"});
    fused(c + "self_attention/linear_0/bias", {3 * W}, {g + "attn.query.bias", "", g + "attn.value.bias"});
    one(c + "self_attention/linear_1/weight", {W, W}, g + "attn.out.weight");
    one(c + "self_attention/linear_1/bias", {W}, g + "attn.out.bias");
    if (cross) {
      one(c + "attention/layer_norm/gamma", {W}, g + "cross_attn_ln.weight");
      one(c + "attention/layer_norm/beta", {W}, g + "cross_attn_ln.bias");
      one(c + "attention/linear_0/weight", {W, W}, g + "cross_attn.query.weight");
      one(c + "attention/linear_0/bias", {W}, g + "cross_attn.query.bias");
      fused(c + "attention/linear_1/weight", {2 * W, W}, {g + "cross_attn.key.weight", g + "cross_attn.value.weight"});
      fused(c + "attention/linear_1/bias", {2 * W}, {"", g + "cross_attn.value.bias"});
      one(c + "attention/linear_2/weight", {W, W}, g + "cross_attn.out.weight");
      one(c + "attention/linear_2/bias", {W}, g + "cross_attn.out.bias");
    }
    one(c + "ffn/layer_norm/gamma", {W}, g + "mlp_ln.weight");
    one(c + "ffn/layer_norm/beta", {W}, g + "mlp_ln.bias");
    one(c + "ffn/linear_0/weight", {F4, W}, g + "mlp.0.weight");
    one(c + "ffn/linear_0/bias", {F4}, g + "mlp.0.bias");
    one(c + "ffn/linear_1/weight", {W, F4}, g + "mlp.2.weight");
    one(c + "ffn/linear_1/bias", {W}, g + "mlp.2.bias");
  };
  for (int i = 0; i < d.encoder_layers; ++i) {
    layer("encoder/layer_" + std::to_string(i) + "/", "encoder.blocks." + std::to_string(i) + ".", false);
  }
  one("decoder/embeddings/weight", {static_cast<uint32_t>(d.vocab), W}, "decoder.token_embedding.weight");
  one("decoder/position_encodings/encodings", {static_cast<uint32_t>(d.text_ctx), W}, "decoder.positional_embedding");
  one("decoder/layer_norm/gamma", {W}, "decoder.ln.weight");
  one("decoder/layer_norm/beta", {W}, "decoder.ln.bias");
  for (int i = 0; i < d.decoder_layers; ++i) {
    layer("decoder/layer_" + std::to_string(i) + "/", "decoder.blocks." + std::to_string(i) + ".", true);
  }

  // Every weight in float16, as the converter stores a float16 model.
  std::vector<Ct2Entry> entries;
  for (const auto& v : vars) {
    size_t n = 1;
    for (auto x : v.shape) n *= x;
    // Float16 takes two bytes per element, so the size is known before any value exists.
    entries.push_back({v.name, v.shape, Ct2Type::Float16, n * 2, [values = v.values] {
                         const auto f = values();
                         std::string out(f.size() * 2, '\0');
                         ggml_fp32_to_fp16_row(f.data(), reinterpret_cast<ggml_fp16_t*>(out.data()),
                                               static_cast<int64_t>(f.size()));
                         return out;
                       }});
  }
  // The attributes the converter writes for a Whisper model.
  for (auto& a : whisper_attributes(d.heads)) entries.push_back(std::move(a));
  // The output projection is an alias of the token embeddings, so the shared matrix is stored
  // once.
  write_ct2_model_bin(dir / "model.bin", "WhisperSpec", 3, std::move(entries),
                      {{"decoder/projection/weight", "decoder/embeddings/weight"}});

  const int n_text = whisper_text_token_count(d.vocab);
  const auto raw = raw_tokens(n_text, seed);
  // A token's index in this array is its id. The text goes through byte_level because a lone byte
  // from 0x80 up is not valid UTF-8, and dump() throws on that.
  nlohmann::json vocab = nlohmann::json::array();
  for (const auto& t : raw) vocab.push_back(byte_level(t));
  for (const auto& s : special_tokens(d, n_text)) vocab.push_back(s);
  write_text(dir / "vocabulary.json", vocab.dump());

  nlohmann::json lang_ids = nlohmann::json::array();
  // Language ids start after end of text and start of transcript, hence n_text + 2. The count
  // repeats the formula of special_tokens, and the two must change together.
  for (int i = 0; i < d.vocab - n_text - 2 - 6 - 1501; ++i) lang_ids.push_back(n_text + 2 + i);
  // n_text is the id of <|endoftext|>, the first token after the text tokens.
  write_text(dir / "config.json", nlohmann::json{{"alignment_heads", nlohmann::json::array()},
                                                 {"lang_ids", lang_ids},
                                                 {"suppress_ids", nlohmann::json::array()},
                                                 {"suppress_ids_begin", {220, n_text}}}
                                      .dump(2));
  // Only feature_size depends on the model. The other figures agree with each other: 30 s at 16000
  // Hz is 480000 samples, and a hop of 160 makes that 3000 frames.
  write_text(dir / "preprocessor_config.json",
             nlohmann::json{{"chunk_length", 30}, {"feature_extractor_type", "WhisperFeatureExtractor"},
                            {"feature_size", d.mels}, {"hop_length", 160}, {"n_fft", 400},
                            {"n_samples", 480000}, {"nb_max_frames", 3000}, {"padding_side", "right"},
                            {"padding_value", 0.0}, {"processor_class", "WhisperProcessor"},
                            {"return_attention_mask", false}, {"sampling_rate", 16000}}
                 .dump(2));
  // The same vocabulary turned round, from text to id.
  nlohmann::json tok_vocab = nlohmann::json::object();
  for (size_t i = 0; i < vocab.size(); ++i) tok_vocab[vocab[i].get<std::string>()] = i;
  write_text(dir / "tokenizer.json", nlohmann::json{{"version", "1.0"},
                                                    {"model", {{"type", "BPE"}, {"vocab", tok_vocab},
                                                               {"merges", nlohmann::json::array()}}}}
                                         .dump());
}

// Writes the header, mel filters, text tokens and tensors in one pass. ftype 7 stores the weight
// matrices as Q8_0, 1 as float16 and any other value as float32.
void write_ggml_whisper(const fs::path& file, const WhisperDims& d, int ftype, uint32_t seed) {
  const ggml_type wtype = ftype == 7 ? GGML_TYPE_Q8_0 : ftype == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  BinWriter w(file);
  w.put<uint32_t>(0x67676d6c);
  // Width and head count appear twice, once for the audio side and once for the text side; the
  // reader takes these fields by position.
  for (int x : {d.vocab, d.audio_ctx, d.width, d.heads, d.encoder_layers, d.text_ctx, d.width, d.heads,
                d.decoder_layers, d.mels, ftype}) {
    w.put<int32_t>(x);
  }
  const auto filters = whisper_mel_filters(d.mels);
  w.put<int32_t>(d.mels);
  // A 400-point transform gives 400 / 2 + 1 = 201 frequency bins, so the filter table is mels
  // times 201.
  w.put<int32_t>(201);
  w.bytes(filters.data(), filters.size() * 4);
  const int n_text = whisper_text_token_count(d.vocab);
  const auto raw = raw_tokens(n_text, seed);
  // Only the text tokens are written, as raw bytes and not in the byte-level alphabet. The count
  // is below the vocabulary size in the header, and whisper.cpp names the remaining ids itself.
  w.put<int32_t>(n_text);
  for (const auto& t : raw) {
    w.put<uint32_t>(static_cast<uint32_t>(t.size()));
    w.bytes(t.data(), t.size());
  }
  for (const auto& t : ggml_tensors(d)) {
    // Convolution weights stay in float16 even when the matrices are quantised; biases, norms and
    // positional embeddings are float32 in every ftype.
    const ggml_type type = t.matrix ? wtype : t.conv ? (wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16)
                                                     : GGML_TYPE_F32;
    w.put<int32_t>(static_cast<int32_t>(t.ne.size()));
    w.put<int32_t>(static_cast<int32_t>(t.name.size()));
    w.put<int32_t>(static_cast<int32_t>(type));
    // No byte count is stored, so a reader must derive it from type and dimensions.
    for (auto x : t.ne) w.put<int32_t>(static_cast<int32_t>(x));
    w.bytes(t.name.data(), t.name.size());
    const auto values = weights_of(t.name, count(t.ne), seed);
    // Quantisation works row by row in blocks of 32 values, so a row length must be a multiple of
    // 32, as all widths in whisper_dims are. A Q8_0 block takes 34 bytes, so a row of 384 values
    // becomes 12 * 34 = 408 bytes.
    const int64_t rows = static_cast<int64_t>(values.size()) / t.ne[0];
    std::vector<char> out(ggml_row_size(type, t.ne[0]) * static_cast<size_t>(rows));
    if (type == GGML_TYPE_F32) std::memcpy(out.data(), values.data(), out.size());
    else if (type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), static_cast<int64_t>(values.size()));
    else ggml_quantize_chunk(type, values.data(), out.data(), 0, rows, t.ne[0], nullptr);
    w.bytes(out.data(), out.size());
  }
  w.close();
}

namespace {

// The build can set the place with VESK_TEST_MODEL_CACHE; otherwise models go under the system's
// temporary directory. Either way they outlast the test process.
fs::path model_cache_dir() {
#ifdef VESK_TEST_MODEL_CACHE
  return fs::path(VESK_TEST_MODEL_CACHE);
#else
  return fs::temp_directory_path() / "vesk-test-models";
#endif
}

// A name for one cached model: its parameters, plus this file's build time so that a changed
// generator never reuses models written by an older one.
std::string cache_key(const std::string& kind, const WhisperDims& d, int ftype, uint32_t seed) {
  const std::string params = kind + "-" + d.name + "-" + std::to_string(d.width) + "x" +
                             std::to_string(d.encoder_layers) + "x" + std::to_string(d.decoder_layers) + "x" +
                             std::to_string(d.heads) + "x" + std::to_string(d.mels) + "x" +
                             std::to_string(d.vocab) + "x" + std::to_string(d.audio_ctx) + "x" +
                             std::to_string(d.text_ctx) + "-f" + std::to_string(ftype) + "-s" + std::to_string(seed);
  char stamp[32];
  // The stamp is plain hex digits without a dash, which key_family relies on when it cuts at the
  // last dash.
  std::snprintf(stamp, sizeof stamp, "%016zx", std::hash<std::string>{}(__DATE__ " " __TIME__ + params));
  return params + "-" + stamp;
}

// The key without its generator stamp: entries sharing it and differing in the stamp were
// written by an older build of the generator.
std::string key_family(const std::string& key) { return key.substr(0, key.rfind('-') + 1); }

// Returns the cache entry `key`, producing it with `write(tmp)` when it is missing. The entry
// is written under a private temporary name and renamed into place; when another process won
// the race, its entry is kept and ours removed.
fs::path cached(const std::string& key, const std::function<void(const fs::path&)>& write) {
  const fs::path dir = model_cache_dir();
  const fs::path final_path = dir / key;
  std::error_code ec;
  // Presence alone counts as complete, which holds because entries reach this name only by a
  // rename after the writer has finished. An error while checking is treated as a missing entry.
  if (fs::exists(final_path, ec)) return final_path;
  fs::create_directories(dir);
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one. The .tmp-
  // prefix also keeps unfinished entries out of the clean-up below, which matches names from their
  // start.
  const fs::path tmp = dir / (".tmp-" + key + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(tmp, ec);
  // A failed writer leaves nothing behind, and the caller gets its exception.
  try {
    write(tmp);
  } catch (...) {
    fs::remove_all(tmp, ec);
    throw;
  }
  fs::rename(tmp, final_path, ec);
  // A model directory cannot be renamed onto a filled one, so losing the race ends here and the
  // entry already in place is used. A ggml file instead replaces its twin, which has the same key.
  // It is an error only if no entry exists afterwards.
  if (ec) {
    fs::remove_all(tmp, ec);
    if (!fs::exists(final_path)) throw std::runtime_error("cannot place the cached model " + final_path.string());
  }
  // Drop what older generators left for the same parameters, so the cache does not grow.
  const std::string family = key_family(key);
  // The family ends in a dash, so seed 1 ("-s1-") does not match the entries of seed 12 ("-s12-").
  // Deletion errors are ignored, as the new entry is already usable.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name != key && name.rfind(family, 0) == 0) fs::remove_all(e.path(), ec);
  }
  return final_path;
}

}  // namespace

// The layout has no ftype, so 0 fills that part of the key. Callers share the returned directory
// and must not change it.
fs::path cached_ct2_whisper(const WhisperDims& d, uint32_t seed) {
  return cached(cache_key("ct2", d, 0, seed), [&](const fs::path& tmp) { write_ct2_whisper(tmp, d, seed); });
}

// ftype is part of the key, so the same model in different weight types has separate entries.
fs::path cached_ggml_whisper(const WhisperDims& d, int ftype, uint32_t seed) {
  return cached(cache_key("ggml", d, ftype, seed), [&](const fs::path& tmp) { write_ggml_whisper(tmp, d, ftype, seed); });
}

// Bypasses the cache, so a test may alter the files. The empty .complete marker comes last: if
// writing the model throws, no marker is created.
void install_ct2_whisper(const fs::path& models_dir, const std::string& name, uint32_t seed) {
  write_ct2_whisper(models_dir / name, whisper_dims(name), seed);
  std::ofstream(models_dir / name / ".complete").close();
}

}  // namespace vesk::test
