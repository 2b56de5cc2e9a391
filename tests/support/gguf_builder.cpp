/*
 * Turns a model spec into a GGUF file: the vocabulary and metadata go into a gguf context first,
 * then the weights, and the file is written in one step at the end. Weights are seeded random
 * numbers, or zeros apart from a few ones in the embedding and output matrices, which fix the
 * token that follows each token. Writer converts each matrix to its stored type and keeps the
 * bytes, since the gguf context holds only pointers to them until the file is written.
 */
#include "tests/support/gguf_builder.h"

#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vesk::test {

namespace {

struct Rng {
  std::uint64_t s;
  // Seed 0 gives state 1; a state of zero would stay zero under the shifts and xors in next().
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  float next() {  // uniform in [-1, 1)
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The top 24 bits divided by 2^23 lie in [0, 2) and fit a float exactly, so rounding never
    // reaches 1 after the subtraction; top bits of 2^23 give 0.
    return static_cast<float>((s >> 40) * (1.0 / 8388608.0)) - 1.0f;
  }
};

ggml_type to_ggml(WeightType t) {
  switch (t) {
    case WeightType::F16: return GGML_TYPE_F16;
    case WeightType::Q4_K: return GGML_TYPE_Q4_K;
    default: return GGML_TYPE_F32;
  }
}

class Writer {
 public:
  Writer(int n_tensors) {
    // The last field is no_alloc: the context needs room for tensor headers only, because the data
    // lives in buffers_. Eight headers are spare.
    ggml_init_params p{static_cast<size_t>(n_tensors + 8) * ggml_tensor_overhead(), nullptr, true};
    ctx_ = ggml_init(p);
    gguf_ = gguf_init_empty();
  }
  ~Writer() {
    gguf_free(gguf_);
    ggml_free(ctx_);
  }
  gguf_context* gguf() { return gguf_; }

  // Adds a tensor of ne0 x ne1 floats, stored as `type`.
  void add(const std::string& name, ggml_type type, int64_t ne0, int64_t ne1,
           const std::vector<float>& values) {
    // A single row, as in the norm weights, becomes a one-dimensional tensor. ne0 is the row
    // length, which for a matrix is its input width.
    ggml_tensor* t = ne1 == 1 ? ggml_new_tensor_1d(ctx_, type, ne0)
                              : ggml_new_tensor_2d(ctx_, type, ne0, ne1);
    ggml_set_name(t, name.c_str());
    // ggml_nbytes gives the size in the stored type, not in floats. The values passed in must
    // number at least ne0 * ne1.
    auto data = std::make_unique<std::vector<char>>(ggml_nbytes(t));
    if (type == GGML_TYPE_F32) {
      std::memcpy(data->data(), values.data(), data->size());
    } else if (type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(data->data()), ne0 * ne1);
    } else {
      ggml_quantize_chunk(type, values.data(), data->data(), 0, ne1, ne0, nullptr);
    }
    gguf_add_tensor(gguf_, t);
    // gguf keeps this pointer and reads through it when the file is written, so the buffer must
    // last as long as the Writer.
    gguf_set_tensor_data(gguf_, name.c_str(), data->data());
    buffers_.push_back(std::move(data));
  }

 private:
  ggml_context* ctx_;
  gguf_context* gguf_;
  std::vector<std::unique_ptr<std::vector<char>>> buffers_;
};

}  // namespace

void write_gguf_model(const std::filesystem::path& path, const GgufModelSpec& spec) {
  // Vocabulary: specials, the 256 byte tokens, then filler pieces.
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>"};
  // One type per token, in step with the tokens: 2 is the unknown token, 3 control, 6 a byte, 1 a
  // normal piece. The order of the specials must match the ids in the header.
  std::vector<int32_t> types = {2, 3, 3, 3, 3};
  for (int b = 0; b < 256; ++b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    // Byte b lands at index 5 + b, which byte_token() relies on: "<0x41>" is token 70.
    tokens.push_back(buf);
    types.push_back(6);
  }
  // A size below 261 (5 specials and 256 bytes) adds nothing; 300 adds 39 pieces. The index in
  // each piece keeps it distinct.
  while (static_cast<int>(tokens.size()) < spec.n_vocab) {
    tokens.push_back("\xE2\x96\x81w" + std::to_string(tokens.size()));
    types.push_back(1);
  }
  const int n_vocab = static_cast<int>(tokens.size());
  std::vector<float> scores(tokens.size(), 0.0f);
  std::vector<const char*> token_ptrs;
  for (auto& t : tokens) token_ptrs.push_back(t.c_str());

  // Three tensors outside the layers and nine in each; a tensor added below must be counted here
  // too.
  Writer w(3 + 9 * spec.n_layer);
  gguf_context* g = w.gguf();
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_str(g, "general.name", "vesk test model");
  gguf_set_val_u32(g, "llama.context_length", spec.n_ctx_train);
  gguf_set_val_u32(g, "llama.embedding_length", spec.n_embd);
  gguf_set_val_u32(g, "llama.block_count", spec.n_layer);
  gguf_set_val_u32(g, "llama.feed_forward_length", spec.n_ff);
  gguf_set_val_u32(g, "llama.attention.head_count", spec.n_head);
  gguf_set_val_u32(g, "llama.attention.head_count_kv", spec.n_head_kv);
  gguf_set_val_u32(g, "llama.rope.dimension_count", spec.n_embd / spec.n_head);
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(g, "llama.vocab_size", n_vocab);
  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", kUnkToken);
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", kBosToken);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEosToken);
  if (!spec.chat_template.empty()) gguf_set_val_str(g, "tokenizer.chat_template", spec.chat_template.c_str());

  const bool fixed = spec.favoured_token.has_value() || spec.answer_text.has_value();
  Rng rng(spec.seed);
  const ggml_type mat = to_ggml(spec.weights);
  const int64_t E = spec.n_embd, F = spec.n_ff, head = E / spec.n_head;
  // The key and value matrices cover only the key-value heads: with the defaults a head is 64 / 4
  // = 16 wide and KV is 16 * 2 = 32.
  const int64_t KV = head * spec.n_head_kv;
  auto random = [&](int64_t n, float scale) {
    std::vector<float> v(static_cast<size_t>(n));
    // With a fixed answer the values stay zero, so the layers add nothing and the embedding
    // reaches the output unchanged in direction. Otherwise each call draws on from the same
    // generator, so changing the order of calls changes the model a seed gives.
    if (!fixed) for (auto& x : v) x = rng.next() * scale;
    return v;
  };
  auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };

  // With a favoured token every embedding is the first unit vector and only the favoured
  // token's output row matches it.
  std::vector<float> embd = random(E * n_vocab, 0.5f);
  std::vector<float> out = random(E * n_vocab, 0.5f / std::sqrt(static_cast<float>(E)));
  if (spec.favoured_token) {
    for (int t = 0; t < n_vocab; ++t) embd[static_cast<size_t>(t * E)] = 1.0f;
    out[static_cast<size_t>(*spec.favoured_token * E)] = 1.0f;
  } else if (spec.answer_text) {
    // A chain: every token outside the answer embeds as unit vector 0, whose best next token
    // is the answer's first; the answer's i-th token embeds as unit vector i + 1, whose best
    // next token is the answer's next one, or the end after the last.
    const std::string& text = *spec.answer_text;
    // A text of n bytes uses unit vectors 0 to n, so n must stay below E.
    if (text.empty() || static_cast<int64_t>(text.size()) >= E) throw std::runtime_error("answer text length");
    std::vector<int> chain;
    // For "Hi" the chain is 77, 110, 2: "H" embeds as unit 1 and "i" as unit 2, while output rows
    // 77, 110 and 2 match units 0, 1 and 2.
    for (unsigned char c : text) chain.push_back(byte_token(c));
    chain.push_back(kEosToken);
    std::vector<int64_t> unit(static_cast<size_t>(n_vocab), 0);
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      // A token has one embedding and so one successor, which rules out a repeated byte. A line
      // feed must keep unit 0, because it ends the request and has to lead to the first byte.
      if (text[i] == '\n' || unit[static_cast<size_t>(chain[i])] != 0) throw std::runtime_error("answer text bytes");
      unit[static_cast<size_t>(chain[i])] = static_cast<int64_t>(i) + 1;
    }
    for (int t = 0; t < n_vocab; ++t) embd[static_cast<size_t>(t * E + unit[static_cast<size_t>(t)])] = 1.0f;
    for (size_t i = 0; i < chain.size(); ++i) out[static_cast<size_t>(chain[i] * E) + i] = 1.0f;
  }
  // Row lengths of quantised types must be multiples of their block; small test models
  // stay in F32.
  w.add("token_embd.weight", mat, E, n_vocab, embd);
  w.add("output_norm.weight", GGML_TYPE_F32, E, 1, ones(E));
  w.add("output.weight", mat == GGML_TYPE_Q4_K ? GGML_TYPE_Q6_K : mat, E, n_vocab, out);
  // Scaling by one over the root of the input width keeps the sums from growing with the width:
  // 0.125 for E = 64.
  const float s_in = 1.0f / std::sqrt(static_cast<float>(E));
  const float s_ff = 1.0f / std::sqrt(static_cast<float>(F));
  for (int l = 0; l < spec.n_layer; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    w.add(p + "attn_norm.weight", GGML_TYPE_F32, E, 1, ones(E));
    w.add(p + "attn_q.weight", mat, E, E, random(E * E, s_in));
    w.add(p + "attn_k.weight", mat, E, KV, random(E * KV, s_in));
    w.add(p + "attn_v.weight", mat, E, KV, random(E * KV, s_in));
    w.add(p + "attn_output.weight", mat, E, E, random(E * E, s_in));
    w.add(p + "ffn_norm.weight", GGML_TYPE_F32, E, 1, ones(E));
    w.add(p + "ffn_gate.weight", mat, E, F, random(E * F, s_in));
    w.add(p + "ffn_up.weight", mat, E, F, random(E * F, s_in));
    w.add(p + "ffn_down.weight", mat, F, E, random(F * E, s_ff));
  }
  // The false asks for tensor data as well as metadata. Writer's buffers are read here, so w must
  // still be alive.
  if (!gguf_write_to_file(g, path.string().c_str(), false)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace vesk::test
