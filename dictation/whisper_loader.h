#pragma once

// Builds a whisper.cpp context from a CTranslate2-format Whisper model folder. whisper.cpp
// reads its own model byte stream through a `whisper_model_loader`; this file synthesises
// that stream on the fly from model.bin: the hyper-parameters from the variables' shapes and
// attributes, mel filters computed, the vocabulary turned into raw bytes, the fused attention
// projections split, and the weights converted tensor by tensor (Q8_0 or F16). The rows of a
// tensor are converted in pieces of bounded size by the reading thread and helper threads that
// live as long as the stream, straight into whisper.cpp's buffer where a piece covers whole
// rows of the request; only those pieces are ever held beside whisper.cpp's own copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/ct2_model.h"

struct whisper_context;
struct whisper_context_params;

namespace vesk {

enum class WeightType { F32, F16, Q8_0 };

// "int8" -> Q8_0, "float16" -> F16, "float32" -> F32; anything else throws.
WeightType weight_type_for(const std::string& compute_type);

struct WhisperHparams {
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;
};

// Mel filter bank as Whisper computes it (Slaney mel scale and area normalisation), for
// 16000 Hz and a 400-point FFT: n_mels rows of 201 weights.
std::vector<float> whisper_mel_filters(int n_mels);

// The raw bytes of a byte-level BPE token as GPT-2 style tokenizers print them ("Ġthe" ->
// " the"). A token with characters outside that alphabet is returned as it is.
std::string token_bytes(const std::string& token);

// Number of ordinary (non-special) tokens for a vocabulary of n_vocab entries.
int32_t whisper_text_token_count(int32_t n_vocab);

// Checks that model.bin describes the network whisper.cpp runs: a `WhisperSpec` model of a
// revision this loader knows, a pre-norm decoder with GELU, unscaled token embeddings without
// ALiBi, and an output projection tied to the token embeddings. Throws ModelFormatError naming
// the first difference.
void check_whisper_network(const Ct2Model& model);

class WhisperByteStream {
 public:
  // Opens and checks the folder; throws ModelFormatError on any defect.
  WhisperByteStream(const std::filesystem::path& dir, WeightType weights);
  ~WhisperByteStream();

  const WhisperHparams& hparams() const { return hp_; }
  uint64_t size() const { return total_; }
  // Fills `n` bytes from the current position; past the end it fills zeros and sets eof.
  size_t read(void* dst, size_t n);
  bool eof() const { return eof_; }
  // A conversion failure while whisper.cpp was reading (it cannot take exceptions).
  const std::string& error() const { return error_; }
  void set_error(std::string e) { error_ = std::move(e); }

 private:
  struct Segment;
  struct Scratch;
  struct Workers;
  void build(const Ct2Folder& folder, WeightType weights);
  void fill_tensor(const Segment& s, uint64_t off, char* dst, size_t n);
  void convert_rows(const Segment& s, int64_t r0, int64_t nr, char* out, Scratch& sc) const;
  void start_workers();
  void run_on_all(const std::function<void(Scratch&)>& job);

  std::unique_ptr<Ct2Model> model_;
  std::unique_ptr<ByteSource> raw_;  // model.bin itself, for float16 data read without conversion
  WhisperHparams hp_;
  std::vector<Segment> segments_;
  std::unique_ptr<Scratch> scratch_;   // of the reading thread
  std::shared_ptr<Workers> workers_;   // started with the first tensor of several pieces
  size_t current_ = 0;
  uint64_t pos_ = 0;
  uint64_t total_ = 0;
  bool eof_ = false;
  std::string error_;
};

// whisper_init_with_params over a WhisperByteStream; throws with a clear message on failure.
whisper_context* init_whisper_from_ct2(const std::filesystem::path& dir, WeightType weights,
                                       const whisper_context_params& params);

// Writes the synthesised stream to a file (the equivalent whisper.cpp model file).
void write_whisper_stream(const std::filesystem::path& dir, WeightType weights,
                          const std::filesystem::path& out);

}  // namespace vesk
