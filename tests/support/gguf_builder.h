#pragma once

// Builds small llama-architecture GGUF models at test time, with a byte-level vocabulary of
// the sentencepiece kind and a chat template in the metadata.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::test {

// ChatML, as instruction-tuned models carry it in their metadata.
inline constexpr const char* kChatmlTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
    "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}"
    "{{ '<|im_start|>assistant\\n' }}{% endif %}";

enum class WeightType { F32, F16, Q4_K };

struct GgufModelSpec {
  int n_embd = 64;
  int n_layer = 2;
  int n_head = 4;
  int n_head_kv = 2;
  int n_ff = 128;
  int n_ctx_train = 4096;
  int n_vocab = 0;  // 0: only the special and byte tokens; more adds filler pieces
  // When set, every layer is zero and each step's most probable token is this one, so the
  // answer is that token repeated until the generation stops.
  std::optional<int> favoured_token;
  // When set instead, every layer is zero and the answer is this text, then the end of the
  // answer: each byte token leads to the next. Its bytes must differ from each other and from
  // a line feed (the last token of the request), and number fewer than n_embd.
  std::optional<std::string> answer_text;
  std::uint32_t seed = 1;
  std::string chat_template = kChatmlTemplate;  // empty: no template in the metadata
  WeightType weights = WeightType::F32;         // of the matrices (norms stay F32)
};

// Token ids of the vocabulary.
inline constexpr int kUnkToken = 0, kBosToken = 1, kEosToken = 2, kImStartToken = 3,
                     kImEndToken = 4, kFirstByteToken = 5;
inline int byte_token(unsigned char b) { return kFirstByteToken + b; }

// Writes the model; throws std::runtime_error on failure.
void write_gguf_model(const std::filesystem::path& path, const GgufModelSpec& spec);

}  // namespace vesk::test
