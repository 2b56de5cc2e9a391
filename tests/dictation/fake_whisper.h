#pragma once

// Random-weight Whisper models at the real dimensions of the catalogue's entries, written
// both in CTranslate2's format (a model folder with float16 weights) and, from the very same
// weights, in whisper.cpp's own file format. They exercise loading and conversion; their
// output text is meaningless, so recognition accuracy is never measured with them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dictation/ct2_model.h"

namespace vesk::test {

struct WhisperDims {
  std::string name;
  int width;
  int encoder_layers;
  int decoder_layers;
  int heads;
  int mels;
  int vocab;
  int audio_ctx = 1500;
  int text_ctx = 448;
};

// One variable of a model.bin: its bytes are produced when the file is written.
struct Ct2Entry {
  std::string name;
  std::vector<uint32_t> shape;
  Ct2Type type;
  size_t size;  // bytes
  std::function<std::string()> bytes;
};

// A scalar attribute of an integer type.
Ct2Entry ct2_scalar(const std::string& name, Ct2Type type, int64_t value);

// The attributes CTranslate2's converter writes for a Whisper model with `heads` heads.
std::vector<Ct2Entry> whisper_attributes(int heads);

// model.bin in the converter's layout (binary version 6): the variables sorted by name, then
// the aliases.
void write_ct2_model_bin(const std::filesystem::path& file, const std::string& spec, uint32_t revision,
                         std::vector<Ct2Entry> entries,
                         const std::vector<std::pair<std::string, std::string>>& aliases);

// "tiny", "base", "small", "medium", "large" (distil-large-v3 dimensions).
const WhisperDims& whisper_dims(const std::string& name);

// A CTranslate2 model folder: model.bin, config.json, vocabulary.json, tokenizer.json,
// preprocessor_config.json.
void write_ct2_whisper(const std::filesystem::path& dir, const WhisperDims& dims, uint32_t seed = 1);

// whisper.cpp's model file with the same weights; `ftype` 7 = Q8_0, 1 = F16.
void write_ggml_whisper(const std::filesystem::path& file, const WhisperDims& dims, int ftype = 7,
                        uint32_t seed = 1);

// The same models, written once per (format, dimensions, seed, generator build) into a cache
// folder under the build tree and shared by every test process afterwards. Each entry appears
// by an atomic rename, so processes that start together never see a half-written model.
// Callers must treat the returned paths as read-only.
std::filesystem::path cached_ct2_whisper(const WhisperDims& dims, uint32_t seed = 1);
std::filesystem::path cached_ggml_whisper(const WhisperDims& dims, int ftype = 7, uint32_t seed = 1);

// Installs a CT2 model as the speech model `name` under `models_dir` (with its marker).
void install_ct2_whisper(const std::filesystem::path& models_dir, const std::string& name, uint32_t seed = 1);

}  // namespace vesk::test
