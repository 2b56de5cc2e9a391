#pragma once

// Random-weight Whisper models at the real dimensions of the catalogue's entries, written
// both in CTranslate2's format (a model folder with float16 weights) and, from the very same
// weights, in whisper.cpp's own file format. They exercise loading and conversion; their
// output text is meaningless, so recognition accuracy is never measured with them.

#include <cstdint>
#include <filesystem>
#include <string>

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
