/*
 * Feeds whisper.cpp a Whisper model kept in CTranslate2's format, by producing the bytes of a ggml
 * model file on demand. Building the stream plans it as an ordered list of segments, either
 * finished header bytes or a description of tensor rows still to be converted. Reading walks that
 * list, copies headers and cuts tensor ranges into pieces of whole rows, which the reading thread
 * and its helpers convert together. The same stream either goes to whisper.cpp through loader
 * callbacks or is written to a file. An exception inside a callback is kept in the stream as text
 * and thrown once whisper.cpp has returned.
 */
#include "dictation/whisper_loader.h"

#include <ggml.h>
#include <sys/mman.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/threads.h"
#include "dictation/q8_0.h"

namespace vesk {

namespace fs = std::filesystem;

// Only these exact names are taken; any other is refused, with no fallback to a default type.
WeightType weight_type_for(const std::string& compute_type) {
  if (compute_type == "int8") return WeightType::Q8_0;
  if (compute_type == "float16") return WeightType::F16;
  if (compute_type == "float32") return WeightType::F32;
  throw ModelFormatError("unsupported compute type " + compute_type);
}

namespace {

// Linear below 1000 Hz and logarithmic from there on: 1000 Hz gives 15, and 6400 Hz gives 15 + 27
// = 42.
double hz_to_mel(double f) {
  const double f_sp = 200.0 / 3.0;
  const double min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp, logstep = std::log(6.4) / 27.0;
  return f >= min_log_hz ? min_log_mel + std::log(f / min_log_hz) / logstep : f / f_sp;
}

// The inverse of hz_to_mel, so both must keep the same constants: 42 gives 1000 * 6.4 = 6400 Hz.
double mel_to_hz(double m) {
  const double f_sp = 200.0 / 3.0;
  const double min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp, logstep = std::log(6.4) / 27.0;
  return m >= min_log_mel ? min_log_hz * std::exp(logstep * (m - min_log_mel)) : f_sp * m;
}

// GPT-2's printable stand-ins for the 256 byte values.
const std::vector<int>& byte_of_codepoint() {
  static const std::vector<int> table = [] {
    // Indexed by code point; -1 marks one that stands for no byte. The 68 bytes without a direct
    // character take code points 256 to 323 in byte order, so a space (32) is found at 288, while
    // index 32 itself stays -1.
    std::vector<int> t(512, -1);
    std::vector<bool> direct(256, false);
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      if (direct[b]) t[b] = b;
      else t[256 + extra++] = b;
    }
    return t;
  }();
  return table;
}

// The bytes go in as they lie in memory, that is in the host's byte order.
void put_i32(std::vector<char>& v, int32_t x) {
  const char* p = reinterpret_cast<const char*>(&x);
  v.insert(v.end(), p, p + 4);
}

}  // namespace

// Returns n_mels rows of 201 weights, one row per filter. The edges are evenly spaced in mel, and
// there are two more of them than filters because filter m rises from edge m to m + 1 and falls to
// m + 2.
std::vector<float> whisper_mel_filters(int n_mels) {
  const int sr = 16000, n_fft = 400, n_bins = 1 + n_fft / 2;
  const double mel_min = hz_to_mel(0.0), mel_max = hz_to_mel(sr / 2.0);
  std::vector<double> mel_f(n_mels + 2);
  for (int i = 0; i < n_mels + 2; ++i) {
    mel_f[i] = mel_to_hz(mel_min + (mel_max - mel_min) * i / (n_mels + 1));
  }
  std::vector<float> w(static_cast<size_t>(n_mels) * n_bins, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    const double lower_w = mel_f[m + 1] - mel_f[m], upper_w = mel_f[m + 2] - mel_f[m + 1];
    // Scales each triangle to an area of 1 over its width in Hz: a filter 100 Hz wide peaks at
    // 0.02.
    const double enorm = 2.0 / (mel_f[m + 2] - mel_f[m]);
    for (int k = 0; k < n_bins; ++k) {
      // Bins are 40 Hz apart: bin 1 is 8000 * 1 / 200.
      const double f = static_cast<double>(sr) / 2.0 * k / (n_bins - 1);
      const double lower = (f - mel_f[m]) / lower_w;
      const double upper = (mel_f[m + 2] - f) / upper_w;
      // The lower of the two slopes is the triangle; the maximum with 0 cuts off what lies outside
      // its edges.
      w[static_cast<size_t>(m) * n_bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
    }
  }
  return w;
}

// Maps each character of a token back to the byte it stands for. It is all or nothing: one
// character outside the table returns the whole token as it was. The bytes C4 A0 74 68 65 decode
// to code points 288, 't', 'h', 'e' and give " the".
std::string token_bytes(const std::string& token) {
  const auto& table = byte_of_codepoint();
  std::string out;
  out.reserve(token.size());
  size_t i = 0;
  while (i < token.size()) {
    const auto c = static_cast<unsigned char>(token[i]);
    uint32_t cp;
    size_t len;
    // One and two byte sequences are enough, as the table's highest mapped code point is 323; a
    // longer or cut-off sequence returns the token unchanged.
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0 && i + 1 < token.size()) { cp = ((c & 0x1Fu) << 6) | (token[i + 1] & 0x3F); len = 2; }
    else return token;
    if (cp >= table.size() || table[cp] < 0) return token;
    out.push_back(static_cast<char>(table[cp]));
    i += len;
  }
  return out;
}

// The multilingual vocabulary, from 51865 entries on, has one text token more than the
// English-only one. Ids from this count on are special tokens, which the stream does not name.
int32_t whisper_text_token_count(int32_t n_vocab) { return n_vocab >= 51865 ? 50257 : 50256; }

// Returns only when the network is one whisper.cpp computes in the same way. A difference in these
// attributes need not show in the tensor shapes, so without the checks such a model could load and
// give wrong text.
void check_whisper_network(const Ct2Model& m) {
  if (m.spec_name() != "WhisperSpec") {
    throw ModelFormatError("model.bin holds a " + (m.spec_name().empty() ? std::string("unnamed") : m.spec_name()) +
                           " model, not a Whisper model");
  }
  // Revision 3 is the newest Whisper layout; a newer one comes from a converter this loader
  // does not know.
  if (m.spec_revision() < 1 || m.spec_revision() > 3) {
    throw ModelFormatError("model.bin holds a Whisper model of revision " + std::to_string(m.spec_revision()) +
                           ", which this version cannot read (revisions 1 to 3)");
  }
  // `absent` is the value that counts when the model does not carry the attribute.
  auto flag = [&](const std::string& name, bool absent) {
    const auto v = m.scalar_int(name);
    return v ? *v != 0 : absent;
  };
  // The decoder's activation: GELU (3) or its tanh form (1, also what revisions before 3
  // called GELU); whisper.cpp runs GELU. Without the attribute CTranslate2 runs ReLU.
  const auto activation = m.scalar_int("decoder/activation");
  if (!activation) {
    throw ModelFormatError("model.bin does not state the decoder's activation (decoder/activation); such a model "
                           "runs with ReLU, which this loader cannot run");
  }
  if (*activation != 1 && *activation != 3) {
    throw ModelFormatError("model.bin asks for decoder activation " + std::to_string(*activation) +
                           "; this loader runs Whisper's GELU only");
  }
  // Token embeddings are used as they are: the flag false, or a factor of 1. Without either
  // attribute the embeddings would be scaled by the square root of the width.
  bool scaled = true;
  // The first name found decides and the second is then not looked at. With neither present,
  // `scaled` stays true and the model is refused.
  for (const char* name : {"decoder/scale_embeddings", "decoder/embeddings/multiply_by_sqrt_depth"}) {
    const Ct2Variable* v = m.find(name);
    if (!v) continue;
    if (v->elements() != 1) throw ModelFormatError(std::string("model.bin: ") + name + " is not a single value");
    // An int8 value is a flag and any other type is a factor; a value that cannot be read counts
    // as scaled.
    if (v->type == Ct2Type::Int8) scaled = m.scalar_int(name).value_or(1) != 0;
    else scaled = m.scalar_float(name).value_or(0.0) != 1.0;
    break;
  }
  if (scaled) {
    throw ModelFormatError("model.bin scales the decoder's token embeddings (decoder/scale_embeddings), which "
                           "Whisper does not do and this loader cannot run");
  }
  if (!flag("decoder/pre_norm", true)) {
    throw ModelFormatError("model.bin asks for a post-norm decoder (decoder/pre_norm is false); Whisper is pre-norm");
  }
  if (flag("decoder/alibi", false)) throw ModelFormatError("model.bin asks for ALiBi attention, which Whisper does not use");
  if (flag("decoder/start_from_zero_embedding", false)) {
    throw ModelFormatError("model.bin asks for a zero first embedding (decoder/start_from_zero_embedding), which "
                           "Whisper does not use");
  }
  for (const char* name : {"decoder/projection/bias", "decoder/layernorm_embedding/gamma", "decoder/project_in/weight",
                           "decoder/project_out/weight"}) {
    if (m.find(name)) throw ModelFormatError(std::string("model.bin has ") + name + ", which Whisper does not have");
  }
  // whisper.cpp computes the logits with the token embeddings; the converter stores the
  // projection as an alias of them.
  const Ct2Variable* proj = m.find("decoder/projection/weight");
  const Ct2Variable* emb = m.find("decoder/embeddings/weight");
  // An alias gives the same pointer and needs no comparison. Two separate variables are compared
  // by content, in steps of 2^20 elements so that neither matrix is held in memory whole.
  if (proj && emb && proj != emb) {
    bool same = proj->shape == emb->shape && proj->type == emb->type && proj->bytes == emb->bytes;
    const uint64_t chunk = 1u << 20;
    std::vector<float> a, b;
    for (uint64_t at = 0; same && at < emb->elements(); at += chunk) {
      const uint64_t k = std::min(chunk, emb->elements() - at);
      a.resize(k);
      b.resize(k);
      m.read_elements(*emb, at, k, a.data());
      m.read_elements(*proj, at, k, b.data());
      // A comparison of bits, not of values: 0 and -0 count as different.
      same = std::memcmp(a.data(), b.data(), k * sizeof(float)) == 0;
    }
    if (!same) {
      throw ModelFormatError("model.bin has an output projection that differs from the token embeddings, which "
                             "whisper.cpp cannot run");
    }
  }
}

struct WhisperByteStream::Segment {
  // A segment is one of two kinds, told apart by src: null means `bytes` is the content, otherwise
  // the fields from src on say which rows to convert. start is given at the end of build(), when
  // all sizes are known.
  uint64_t start = 0;
  uint64_t size = 0;
  std::vector<char> bytes;  // header bytes, or empty for tensor data
  const Ct2Variable* src = nullptr;
  // Counted in elements, not bytes: the second part of a fused projection of width 1280 starts at
  // 1280 * 1280 = 1638400.
  uint64_t first = 0;  // first source element
  int64_t ne0 = 0;     // elements per ggml row
  int64_t rows = 0;
  ggml_type type = GGML_TYPE_F32;
  // Size of a row in the target type: 1280 elements take 2560 bytes as F16, or 40 blocks of 34
  // bytes, 1360, as Q8_0.
  size_t row_bytes = 0;
  // int8 rows that go into Q8_0 as they are: the scale of each row of this tensor.
  std::vector<float> row_scales;
};

WhisperByteStream::WhisperByteStream(const fs::path& dir, WeightType weights) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ModelFormatError("model folder not found: " + dir.string());
  if (!fs::exists(dir / "model.bin", ec)) throw ModelFormatError("the model folder has no model.bin");
  // Needed only while building: the vocabulary is copied into the header segment.
  Ct2Folder folder = read_ct2_folder(dir);
  model_ = std::make_unique<Ct2Model>(Ct2Model::open(dir / "model.bin"));
  // A second way into the same file, for stored bytes that can be used without turning them into
  // floats first.
  raw_ = open_file_source(dir / "model.bin");
  // Checked before build(), which asks for variables by name, so that a model of another kind is
  // told what it is and not that some variable is missing.
  if (model_->spec_name() != "WhisperSpec") {
    throw ModelFormatError("model.bin holds a " + (model_->spec_name().empty() ? std::string("unnamed") : model_->spec_name()) +
                           " model, not a Whisper model");
  }
  build(folder, weights);
  check_whisper_network(*model_);
}

// Takes the dimensions from the shapes of the variables, checks them, then lays out the header and
// the tensors, and last gives the segments their positions. Nothing may be read from the stream
// before that last step. Tensor data is not converted here; only the scales of int8 rows are
// loaded.
void WhisperByteStream::build(const Ct2Folder& folder, WeightType weights) {
  const Ct2Model& m = *model_;
  auto shape_is = [&](const Ct2Variable& v, std::vector<uint32_t> want) {
    if (v.shape != want) {
      std::string got, exp;
      for (auto d : v.shape) got += (got.empty() ? "" : "x") + std::to_string(d);
      for (auto d : want) exp += (exp.empty() ? "" : "x") + std::to_string(d);
      throw ModelFormatError("variable " + v.name + " has shape [" + got + "], expected [" + exp + "]");
    }
  };
  // Counts up from layer 0 and stops at the first number missing, so layers after a gap are not
  // seen.
  auto count_layers = [&](const std::string& scope) {
    int n = 0;
    while (m.find(scope + "/layer_" + std::to_string(n) + "/self_attention/linear_0/weight")) ++n;
    return n;
  };

  const Ct2Variable& enc_pos = m.require("encoder/position_encodings/encodings");
  const Ct2Variable& dec_pos = m.require("decoder/position_encodings/encodings");
  const Ct2Variable& emb = m.require("decoder/embeddings/weight");
  const Ct2Variable& conv1 = m.require("encoder/conv1/weight");
  if (enc_pos.shape.size() != 2 || dec_pos.shape.size() != 2 || emb.shape.size() != 2 || conv1.shape.size() != 3) {
    throw ModelFormatError("model.bin: unexpected rank of the embedding or convolution variables");
  }
  // The encoder's width is the reference that the other shapes are checked against.
  const uint32_t d = enc_pos.shape[1];
  hp_.n_audio_ctx = static_cast<int32_t>(enc_pos.shape[0]);
  hp_.n_audio_state = static_cast<int32_t>(d);
  hp_.n_text_ctx = static_cast<int32_t>(dec_pos.shape[0]);
  hp_.n_text_state = static_cast<int32_t>(dec_pos.shape[1]);
  hp_.n_vocab = static_cast<int32_t>(emb.shape[0]);
  hp_.n_mels = static_cast<int32_t>(conv1.shape[1]);
  hp_.n_audio_layer = count_layers("encoder");
  hp_.n_text_layer = count_layers("decoder");
  if (d == 0 || d > 16384 || hp_.n_text_state != hp_.n_audio_state) {
    throw ModelFormatError("model.bin: encoder and decoder widths differ or are implausible");
  }
  // These limits come before the mel filters, the vocabulary and the tensor plan, which take their
  // sizes from the numbers.
  if (hp_.n_audio_ctx < 1 || hp_.n_audio_ctx > 100000 || hp_.n_text_ctx < 1 || hp_.n_text_ctx > 100000 ||
      hp_.n_vocab < 51864 || hp_.n_vocab > 1000000 || hp_.n_mels < 1 || hp_.n_mels > 1024) {
    throw ModelFormatError("model.bin: implausible Whisper dimensions");
  }
  if (hp_.n_audio_layer == 0 || hp_.n_text_layer == 0) throw ModelFormatError("model.bin has no encoder or decoder layers");
  // Without the attribute a head is taken to be 64 wide: a width of 1280 gives 20 heads, 384 gives
  // 6.
  const int32_t default_heads = static_cast<int32_t>(std::max<uint32_t>(1, d / 64));
  hp_.n_audio_head = static_cast<int32_t>(m.scalar_int("encoder/num_heads").value_or(default_heads));
  hp_.n_text_head = static_cast<int32_t>(m.scalar_int("decoder/num_heads").value_or(default_heads));
  if (hp_.n_audio_head <= 0 || d % hp_.n_audio_head || hp_.n_text_head <= 0 || d % hp_.n_text_head) {
    throw ModelFormatError("model.bin: the number of attention heads does not divide the width");
  }
  ggml_type wtype = GGML_TYPE_F32;
  // ftype in the header and the type in each tensor's record must agree, since whisper.cpp
  // allocates its weights by the header's value.
  switch (weights) {
    case WeightType::F32: hp_.ftype = 0; wtype = GGML_TYPE_F32; break;
    case WeightType::F16: hp_.ftype = 1; wtype = GGML_TYPE_F16; break;
    case WeightType::Q8_0: hp_.ftype = 7; wtype = GGML_TYPE_Q8_0; break;
  }
  // A Q8_0 row is made of whole blocks of 32 values: a width of 1280 gives 40 blocks.
  if (wtype == GGML_TYPE_Q8_0 && d % ggml_blck_size(GGML_TYPE_Q8_0) != 0) {
    throw ModelFormatError("model width is not a multiple of the 8-bit block size");
  }
  // Convolution kernels stay F16 in an 8-bit model: their rows are 3 elements long and cannot fill
  // a block.
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  shape_is(conv1, {d, static_cast<uint32_t>(hp_.n_mels), 3});
  shape_is(emb, {static_cast<uint32_t>(hp_.n_vocab), d});

  const int32_t n_text_tokens = whisper_text_token_count(hp_.n_vocab);
  // More tokens than needed are fine, since the loop below takes only the first n_text_tokens;
  // fewer would make it index past the end.
  if (folder.vocabulary.size() < static_cast<size_t>(n_text_tokens)) {
    throw ModelFormatError("the vocabulary has " + std::to_string(folder.vocabulary.size()) +
                           " tokens, fewer than the model's " + std::to_string(n_text_tokens) + " text tokens");
  }
  {
    const Ct2Variable& conv2 = m.require("encoder/conv2/weight");
    shape_is(conv2, {d, d, 3});
  }

  // Header: magic, hyper-parameters, mel filters, vocabulary.
  Segment head;
  put_i32(head.bytes, static_cast<int32_t>(0x67676d6c));
  // The fields have no names in the stream, so this order is the format and must not change.
  for (int32_t x : {hp_.n_vocab, hp_.n_audio_ctx, hp_.n_audio_state, hp_.n_audio_head, hp_.n_audio_layer,
                    hp_.n_text_ctx, hp_.n_text_state, hp_.n_text_head, hp_.n_text_layer, hp_.n_mels, hp_.ftype}) {
    put_i32(head.bytes, x);
  }
  const auto filters = whisper_mel_filters(hp_.n_mels);
  put_i32(head.bytes, hp_.n_mels);
  // The number of bins per filter, the same as n_bins in whisper_mel_filters().
  put_i32(head.bytes, 201);
  const char* fp = reinterpret_cast<const char*>(filters.data());
  head.bytes.insert(head.bytes.end(), fp, fp + filters.size() * sizeof(float));
  put_i32(head.bytes, n_text_tokens);
  for (int32_t i = 0; i < n_text_tokens; ++i) {
    const std::string b = token_bytes(folder.vocabulary[i]);
    // The length goes first, so a token may hold zero bytes or line breaks.
    put_i32(head.bytes, static_cast<int32_t>(b.size()));
    head.bytes.insert(head.bytes.end(), b.begin(), b.end());
  }
  segments_.push_back(std::move(head));

  // One tensor: its record header, then its data taken from a run of source elements.
  auto tensor = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type, const std::string& src,
                    uint64_t part = 0, uint64_t parts = 1) {
    const Ct2Variable& v = m.require(src);
    int64_t n = 1;
    for (auto x : ne) n *= x;
    // Only the element count is compared, because ggml lists the fastest-moving dimension first: a
    // kernel stored as [D, n_mels, 3] is {3, n_mels, D} here. The elements lie in the same order
    // in both, so nothing is transposed. `parts` says how many equal tensors the source holds one
    // after another.
    if (v.elements() != static_cast<uint64_t>(n) * parts) {
      throw ModelFormatError("variable " + src + " has " + std::to_string(v.elements()) + " elements, expected " +
                             std::to_string(static_cast<uint64_t>(n) * parts));
    }
    // Stored integers mean nothing without the scale that turns them back into weights.
    const bool scaled = (v.type == Ct2Type::Int8 || v.type == Ct2Type::Int16) && m.scale_of(v) != nullptr;
    if (v.type != Ct2Type::Float32 && v.type != Ct2Type::Float16 && v.type != Ct2Type::BFloat16 && !scaled) {
      throw ModelFormatError("variable " + src + " has type " + ct2_type_name(v.type) +
                             (v.type == Ct2Type::Int8 || v.type == Ct2Type::Int16 ? " without a scale" : "") +
                             "; the weights must be float32, float16, bfloat16, or int8 or int16 with a scale");
    }
    Segment h;
    // The record's order is fixed too: number of dimensions, name length, type, dimensions, name.
    put_i32(h.bytes, static_cast<int32_t>(ne.size()));
    put_i32(h.bytes, static_cast<int32_t>(name.size()));
    put_i32(h.bytes, static_cast<int32_t>(type));
    for (auto x : ne) put_i32(h.bytes, static_cast<int32_t>(x));
    h.bytes.insert(h.bytes.end(), name.begin(), name.end());
    segments_.push_back(std::move(h));
    Segment s;
    // Points into model_, which the stream must therefore keep for as long as it is read.
    s.src = &v;
    s.first = part * static_cast<uint64_t>(n);
    s.ne0 = ne[0];
    s.rows = n / ne[0];
    s.type = type;
    s.row_bytes = ggml_row_size(type, ne[0]);
    s.size = s.row_bytes * static_cast<uint64_t>(s.rows);
    // Rows can be taken over as they are only if a ggml row is exactly a source row, so that one
    // scale holds for the whole of it. Otherwise row_scales stays empty and convert_rows() goes
    // through floats.
    if (v.type == Ct2Type::Int8 && type == GGML_TYPE_Q8_0 && static_cast<uint64_t>(ne[0]) == v.row_elements()) {
      const Ct2Variable& scale = *m.scale_of(v);
      s.row_scales.resize(static_cast<size_t>(s.rows));
      if (scale.elements() == 1) {
        float one;
        m.read_elements(scale, 0, 1, &one);
        std::fill(s.row_scales.begin(), s.row_scales.end(), one);
      } else {
        // Starts at the scale of this part's first row: for the third part of a fused projection
        // of width 1280 that is 2 * 1280 = 2560.
        m.read_elements(scale, s.first / static_cast<uint64_t>(ne[0]), static_cast<uint64_t>(s.rows), s.row_scales.data());
      }
    }
    segments_.push_back(std::move(s));
  };
  const int64_t D = d;
  // Taken from the first encoder layer and used for all layers of both halves; a layer of another
  // width then fails the element count in tensor().
  const int64_t F = [&] {
    const Ct2Variable& f = m.require("encoder/layer_0/ffn/linear_0/weight");
    if (f.shape.size() != 2 || f.shape[1] != d || f.shape[0] == 0) {
      throw ModelFormatError("model.bin: unexpected feed-forward shape");
    }
    return static_cast<int64_t>(f.shape[0]);
  }();
  // The rows of mlp.2 are F long, so F has to fill whole blocks as well.
  if (wtype == GGML_TYPE_Q8_0 && F % 32 != 0) throw ModelFormatError("feed-forward width is not a multiple of 32");
  const auto f32 = GGML_TYPE_F32;
  auto ln = [&](const std::string& name, const std::string& src) {
    tensor(name + ".weight", {D}, f32, src + "/gamma");
    tensor(name + ".bias", {D}, f32, src + "/beta");
  };
  auto linear = [&](const std::string& name, std::vector<int64_t> ne, const std::string& src, bool bias,
                    uint64_t part = 0, uint64_t parts = 1) {
    tensor(name + ".weight", ne, wtype, src + "/weight", part, parts);
    // One bias per output, hence ne[1]. A fused bias is split into the same parts as its weight.
    if (bias) tensor(name + ".bias", {ne[1]}, f32, src + "/bias", part, parts);
  };

  // The parts every encoder and decoder block has: self-attention (one fused projection for
  // query, key and value) and the feed-forward network.
  auto self_attention = [&](const std::string& w, const std::string& c) {
    ln(w + "attn_ln", c + "self_attention/layer_norm");
    // The fused matrix holds query, key and value as three blocks of D rows in that order.
    // Whisper's key has no bias, so the middle third of the fused bias is left out.
    linear(w + "attn.query", {D, D}, c + "self_attention/linear_0", true, 0, 3);
    linear(w + "attn.key", {D, D}, c + "self_attention/linear_0", false, 1, 3);
    linear(w + "attn.value", {D, D}, c + "self_attention/linear_0", true, 2, 3);
    linear(w + "attn.out", {D, D}, c + "self_attention/linear_1", true);
  };
  auto feed_forward = [&](const std::string& w, const std::string& c) {
    ln(w + "mlp_ln", c + "ffn/layer_norm");
    linear(w + "mlp.0", {D, F}, c + "ffn/linear_0", true);
    linear(w + "mlp.2", {F, D}, c + "ffn/linear_1", true);
  };

  tensor("encoder.positional_embedding", {D, hp_.n_audio_ctx}, f32, "encoder/position_encodings/encodings");
  tensor("encoder.conv1.weight", {3, hp_.n_mels, D}, vtype, "encoder/conv1/weight");
  // The leading 1 lets ggml repeat the bias over the time steps of each channel.
  tensor("encoder.conv1.bias", {1, D}, f32, "encoder/conv1/bias");
  tensor("encoder.conv2.weight", {3, D, D}, vtype, "encoder/conv2/weight");
  tensor("encoder.conv2.bias", {1, D}, f32, "encoder/conv2/bias");
  ln("encoder.ln_post", "encoder/layer_norm");
  for (int i = 0; i < hp_.n_audio_layer; ++i) {
    const std::string w = "encoder.blocks." + std::to_string(i) + ".";
    const std::string c = "encoder/layer_" + std::to_string(i) + "/";
    self_attention(w, c);
    feed_forward(w, c);
  }
  tensor("decoder.positional_embedding", {D, hp_.n_text_ctx}, f32, "decoder/position_encodings/encodings");
  tensor("decoder.token_embedding.weight", {D, hp_.n_vocab}, wtype, "decoder/embeddings/weight");
  ln("decoder.ln", "decoder/layer_norm");
  for (int i = 0; i < hp_.n_text_layer; ++i) {
    const std::string w = "decoder.blocks." + std::to_string(i) + ".";
    const std::string c = "decoder/layer_" + std::to_string(i) + "/";
    self_attention(w, c);
    ln(w + "cross_attn_ln", c + "attention/layer_norm");
    linear(w + "cross_attn.query", {D, D}, c + "attention/linear_0", true);
    // In cross attention the query has its own projection, and only key and value are fused.
    linear(w + "cross_attn.key", {D, D}, c + "attention/linear_1", false, 0, 2);
    linear(w + "cross_attn.value", {D, D}, c + "attention/linear_1", true, 1, 2);
    linear(w + "cross_attn.out", {D, D}, c + "attention/linear_2", true);
    feed_forward(w, c);
  }

  uint64_t at = 0;
  for (auto& s : segments_) {
    // Segments follow each other without gaps: sizes 100 and 40 start at 0 and 100 and give a
    // total of 140. read() relies on this to find a segment by position.
    if (s.src == nullptr) s.size = s.bytes.size();
    s.start = at;
    at += s.size;
  }
  total_ = at;
}

namespace {

// Conversion work is cut into pieces of whole rows of about this many elements, small enough
// that a piece's source values stay in the core's cache between reading and converting.
constexpr uint64_t kPieceElements = 1u << 16;

unsigned conversion_threads() {
  // hardware_concurrency() may return 0, which becomes 1 here. The reading thread is part of the
  // count.
  static const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return n;
}

}  // namespace

// Buffers of one converting thread, kept for the life of the stream.
struct WhisperByteStream::Scratch {
  // Resizing keeps the capacity, so once the buffers have reached the size of a piece, later
  // pieces allocate nothing.
  std::vector<int8_t> q;
  std::vector<uint16_t> half;
  std::vector<float> f;
  std::vector<char> out;
};

// Helper threads that convert pieces beside the thread that reads the stream. They wait for
// one job at a time and hold only this shared state, so they never outlive what they touch.
struct WhisperByteStream::Workers {
  // Guards the fields below.
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable done;
  const std::function<void(Scratch&)>* job = nullptr;
  // Goes up by one with each job. A helper compares it with the last number it saw, so it runs a
  // job once and an early wake-up does no harm.
  uint64_t generation = 0;
  unsigned helpers = 0;
  // Helpers still working on the current job; run_on_all() returns only when it is back at 0.
  unsigned busy = 0;
  bool stop = false;
};

namespace {

// whisper.cpp's weight buffer is fresh memory, and faulting it in page by page on first write
// costs more than converting into it. Ranges that cover whole 2 MiB blocks are offered huge
// pages, and each piece asks the kernel to map its pages in one call before writing them.
// Both are hints: memory that refuses them is simply written as before.
constexpr uintptr_t kSmallPage = 4096, kHugePage = uintptr_t{2} << 20;

void advise_huge_pages(char* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Rounded inwards, so that no page outside the buffer is touched: a buffer from 3 to 9 MiB is
  // advised from 4 to 8 MiB, and a buffer without a whole block is left alone.
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void map_in(char* p, size_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Rounded inwards as well; the partial pages at both ends are mapped when they are first
  // written.
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kSmallPage - 1) & ~(kSmallPage - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~(kSmallPage - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

void widen_halves(const uint16_t* h, float* out, uint64_t n) {
  ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(h), out, static_cast<int64_t>(n));
}

}  // namespace

// Converts rows [r0, r0 + nr) of a tensor into `out` (nr * row_bytes bytes).
void WhisperByteStream::convert_rows(const Segment& s, int64_t r0, int64_t nr, char* out, Scratch& sc) const {
  const uint64_t elems = static_cast<uint64_t>(nr) * static_cast<uint64_t>(s.ne0);
  const uint64_t first = s.first + static_cast<uint64_t>(r0) * static_cast<uint64_t>(s.ne0);
  const Ct2Variable& v = *s.src;
  if (!s.row_scales.empty()) {
    // int8 rows with one scale each are Q8_0 blocks already: the values stay, and each block
    // takes the row's step 1 / scale as its float16 factor. That is exact up to the factor's
    // rounding (2^-11 relative) while the step is a normal float16; other rows are dequantised
    // and quantised again.
    sc.q.resize(elems);
    // An int8 element is one byte, so the element index serves as the byte offset.
    raw_->read_at(v.offset + first, sc.q.data(), elems);
    const int64_t blocks = s.ne0 / kQ8BlockValues;
    for (int64_t r = 0; r < nr; ++r) {
      const float step = 1.0f / s.row_scales[static_cast<size_t>(r0 + r)];
      const ggml_fp16_t h = ggml_fp32_to_fp16(step);
      uint16_t bits;
      std::memcpy(&bits, &h, 2);
      // 0 means zero or a subnormal and 0x1f an infinity or NaN. A scale of 254 gives a step near
      // 0.0039, which is normal; a scale of 20000 gives 0.00005, below the smallest normal half of
      // about 0.00006, and takes the slower route.
      const uint16_t exponent = (bits >> 10) & 0x1f;
      const int8_t* q = sc.q.data() + r * s.ne0;
      char* row = out + static_cast<size_t>(r) * s.row_bytes;
      if (exponent != 0 && exponent != 0x1f) {
        // A block is its two-byte factor followed by its values. All blocks of a row repeat the
        // same factor, because the source has one scale per row.
        for (int64_t b = 0; b < blocks; ++b) {
          std::memcpy(row + b * kQ8BlockBytes, &h, 2);
          std::memcpy(row + b * kQ8BlockBytes + 2, q + b * kQ8BlockValues, kQ8BlockValues);
        }
      } else {
        sc.f.resize(static_cast<size_t>(s.ne0));
        model_->read_elements(v, first + static_cast<uint64_t>(r) * static_cast<uint64_t>(s.ne0),
                              static_cast<uint64_t>(s.ne0), sc.f.data());
        quantize_q8_0(sc.f.data(), s.ne0, row);
      }
    }
    return;
  }
  if (v.type == Ct2Type::Float16) {
    const uint64_t pos = v.offset + first * 2;
    if (s.type == GGML_TYPE_F16) {  // the stored halves are the wanted bytes
      raw_->read_at(pos, out, elems * 2);
      return;
    }
    // For the other targets the halves are read into the scratch buffer and converted from there.
    sc.half.resize(elems);
    raw_->read_at(pos, sc.half.data(), elems * 2);
    if (s.type == GGML_TYPE_F32) widen_halves(sc.half.data(), reinterpret_cast<float*>(out), elems);
    else quantize_q8_0(sc.half.data(), static_cast<int64_t>(elems), out);
    return;
  }
  if (v.type == Ct2Type::Float32 && s.type == GGML_TYPE_F32) {
    raw_->read_at(v.offset + first * 4, out, elems * 4);
    return;
  }
  // What is left, such as bfloat16, int16, or int8 for a target other than Q8_0, goes through
  // float32.
  sc.f.resize(elems);
  model_->read_elements(v, first, elems, sc.f.data());
  switch (s.type) {
    case GGML_TYPE_F32: std::memcpy(out, sc.f.data(), elems * sizeof(float)); break;
    case GGML_TYPE_F16:
      ggml_fp32_to_fp16_row(sc.f.data(), reinterpret_cast<ggml_fp16_t*>(out), static_cast<int64_t>(elems));
      break;
    // build() uses three target types, so this is Q8_0.
    default: quantize_q8_0(sc.f.data(), static_cast<int64_t>(elems), out); break;
  }
}

void WhisperByteStream::start_workers() {
  // Shared ownership: each helper's closure holds a copy, so the state lasts until the last helper
  // has returned, even when the stream goes first.
  workers_ = std::make_shared<Workers>();
  // One fewer than the thread count, as the reading thread converts too.
  const unsigned wanted = conversion_threads() - 1;
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      start_thread("model-convert", [w = workers_] {
        Scratch sc;
        // Generations start at 0 as well, so a helper that gets going only after the first job was
        // posted still sees a new number and takes it. That matters because `busy` already counts
        // it.
        uint64_t seen = 0;
        for (;;) {
          const std::function<void(Scratch&)>* job;
          {
            std::unique_lock lock(w->mu);
            w->wake.wait(lock, [&] { return w->stop || w->generation != seen; });
            if (w->stop) return;
            seen = w->generation;
            job = w->job;
          }
          (*job)(sc);
          std::lock_guard lock(w->mu);
          // Reached only if the job returns normally, so a job must not throw: an exception here
          // would end the process.
          if (--w->busy == 0) w->done.notify_all();
        }
      });
    } catch (...) {
      break;  // fewer helpers; the reading thread does their share
    }
    std::lock_guard lock(workers_->mu);
    // Counted only once the thread exists; run_on_all() waits for exactly this many.
    ++workers_->helpers;
  }
}

// Runs `job` on the helpers and on the calling thread at the same time. The workers must have been
// started. The job has to divide the work itself, since each thread calls the same function once.
void WhisperByteStream::run_on_all(const std::function<void(Scratch&)>& job) {
  {
    // Pointer, count and generation change under one lock, so a helper never sees a new generation
    // with an old job.
    std::lock_guard lock(workers_->mu);
    workers_->job = &job;
    workers_->busy = workers_->helpers;
    ++workers_->generation;
  }
  workers_->wake.notify_all();
  job(*scratch_);
  std::unique_lock lock(workers_->mu);
  // The job and all it refers to live on the caller's stack, so this may not return while a helper
  // still uses them.
  workers_->done.wait(lock, [&] { return workers_->busy == 0; });
}

// Tells the helpers to stop but does not wait for them. Between jobs they touch only the state
// they share ownership of, so the stream's members can go at once.
WhisperByteStream::~WhisperByteStream() {
  if (workers_) {
    {
      std::lock_guard lock(workers_->mu);
      workers_->stop = true;
    }
    workers_->wake.notify_all();
  }
}

// Writes bytes [off, off + n) of a tensor's converted data to dst. The range may begin and end in
// the middle of a row.
void WhisperByteStream::fill_tensor(const Segment& s, uint64_t off, char* dst, size_t n) {
  const uint64_t end = off + n;
  const int64_t r_begin = static_cast<int64_t>(off / s.row_bytes);
  // Rows are rounded outwards: with rows of 1360 bytes, a request for bytes 2000 to 5000 needs
  // rows 1 to 3, since r_end is 4.
  const int64_t r_end = static_cast<int64_t>((end + s.row_bytes - 1) / s.row_bytes);
  // At a width of 1280 a piece has 51 rows, so 1280 rows make 26 pieces, the last one shorter. A
  // row longer than a piece is still converted whole.
  const int64_t piece_rows = std::max<int64_t>(1, static_cast<int64_t>(kPieceElements) / s.ne0);
  const int64_t pieces = (r_end - r_begin + piece_rows - 1) / piece_rows;

  // One piece: converted in place when its rows lie inside the request, else through a buffer.
  auto piece = [&](int64_t i, Scratch& sc) {
    const int64_t a = r_begin + i * piece_rows;
    const int64_t b = std::min(r_end, a + piece_rows);
    const uint64_t byte_a = static_cast<uint64_t>(a) * s.row_bytes, byte_b = static_cast<uint64_t>(b) * s.row_bytes;
    if (byte_a >= off && byte_b <= end) {
      map_in(dst + (byte_a - off), byte_b - byte_a);
      convert_rows(s, a, b - a, dst + (byte_a - off), sc);
      return;
    }
    sc.out.resize(byte_b - byte_a);
    convert_rows(s, a, b - a, sc.out.data(), sc);
    // Only the part that was asked for is copied: in the example above rows 1 to 3 start at byte
    // 1360, so 3000 bytes are taken from 640 on.
    const uint64_t lo = std::max(byte_a, off), hi = std::min(byte_b, end);
    std::memcpy(dst + (lo - off), sc.out.data() + (lo - byte_a), hi - lo);
  };

  // Done before any piece writes, as the advice is of use to pages that are not mapped yet.
  advise_huge_pages(dst, n);
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  // Threads start with the first request that has more than one piece; small tensors alone never
  // start them.
  if (pieces > 1 && !workers_) start_workers();
  if (pieces <= 1 || workers_->helpers == 0) {
    for (int64_t i = 0; i < pieces; ++i) piece(i, *scratch_);
    return;
  }
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_mu;
  const std::function<void(Scratch&)> work = [&](Scratch& sc) {
    try {
      // The shared counter hands each piece to exactly one thread, and a quicker thread simply
      // takes more. After a failure no new pieces are begun.
      for (int64_t i = next++; i < pieces && !failed; i = next++) piece(i, sc);
    } catch (...) {
      // Several pieces may fail together; the first exception is kept and carried over to the
      // reading thread.
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::current_exception();
      failed = true;
    }
  };
  run_on_all(work);
  // Needs no lock: run_on_all() has returned, so no helper is still in `work`.
  if (failure) std::rethrow_exception(failure);
}

// Fills all n bytes and returns n, even past the end, where the rest becomes zeros. eof_ is set
// only by a read that goes beyond the last byte, not by one that ends exactly there.
size_t WhisperByteStream::read(void* dst, size_t n) {
  char* p = static_cast<char*>(dst);
  size_t done = 0;
  while (done < n) {
    if (pos_ >= total_) {
      std::memset(p + done, 0, n - done);
      eof_ = true;
      return n;
    }
    while (current_ < segments_.size() && pos_ >= segments_[current_].start + segments_[current_].size) ++current_;
    while (current_ > 0 && pos_ < segments_[current_].start) --current_;
    const Segment& s = segments_[current_];
    const uint64_t off = pos_ - s.start;
    // At most the rest of this segment; a request that crosses into the next one takes another
    // round.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, s.size - off));
    if (s.src == nullptr) {
      std::memcpy(p + done, s.bytes.data() + off, take);
    } else {
      fill_tensor(s, off, p + done, take);
    }
    done += take;
    pos_ += take;
  }
  return n;
}

namespace {

size_t stream_read(void* ctx, void* out, size_t n) {
  auto* s = static_cast<WhisperByteStream*>(ctx);
  try {
    return s->read(out, n);
  } catch (const std::exception& e) {
    // whisper.cpp cannot take an exception: report end of data and keep the reason.
    if (s->error().empty()) s->set_error(e.what());
    std::memset(out, 0, n);
    return n;
  }
}

// An error counts as the end too, so that whisper.cpp stops asking for tensors after a failed
// read.
bool stream_eof(void* ctx) {
  auto* s = static_cast<WhisperByteStream*>(ctx);
  return s->eof() || !s->error().empty();
}

// Nothing to release: the stream belongs to init_whisper_from_ct2().
void stream_close(void*) {}

}  // namespace

whisper_context* init_whisper_from_ct2(const fs::path& dir, WeightType weights, const whisper_context_params& params) {
  // Local is enough, since whisper.cpp reads the whole model before the init call below returns.
  WhisperByteStream stream(dir, weights);
  whisper_model_loader loader{};
  loader.context = &stream;
  loader.read = stream_read;
  loader.eof = stream_eof;
  loader.close = stream_close;
  whisper_context* ctx = whisper_init_with_params(&loader, params);
  // Asked before ctx is looked at: after a failed read whisper.cpp may still return a context, one
  // filled with zeros, and that has to be freed. Otherwise the caller owns the context and
  // releases it with whisper_free().
  if (!stream.error().empty()) {
    if (ctx) whisper_free(ctx);
    throw ModelFormatError("cannot load " + dir.filename().string() + ": " + stream.error());
  }
  if (!ctx) throw ModelFormatError("whisper.cpp refused the model in " + dir.string());
  return ctx;
}

void write_whisper_stream(const fs::path& dir, WeightType weights, const fs::path& out) {
  WhisperByteStream stream(dir, weights);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + out.string());
  std::vector<char> buf(1 << 20);
  // Asks for exactly the stream's size, so no padding zeros reach the file. No callback lies
  // between here, so a conversion error goes straight to the caller.
  uint64_t left = stream.size();
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    stream.read(buf.data(), n);
    f.write(buf.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!f) throw std::runtime_error("cannot write " + out.string());
}

}  // namespace vesk
