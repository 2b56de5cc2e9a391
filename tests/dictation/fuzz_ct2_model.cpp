// libFuzzer target for the readers of files that may be damaged or hostile. The first byte
// of an input picks the reader:
//   0: model.bin alone, in memory: refused with ModelFormatError, never read out of bounds;
//   1: a whole model folder through the conversion into whisper.cpp: a small valid folder,
//      patched and cut by the rest of the input, must load or fail with ModelFormatError;
//   2: the settings file: read (a damaged file is moved aside), and a map read from it is
//      written back to the same map;
//   3: the history file: read, then one entry appended, which must then be the first.
// Anything else that escapes (another exception, a crash, a sanitizer report) is a finding.
#include <ggml-backend.h>
#include <unistd.h>
#include <whisper.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/notices.h"
#include "core/paths.h"
#include "dictation/ct2_model.h"
#include "dictation/history.h"
#include "dictation/whisper_loader.h"
#include "tests/dictation/fake_whisper.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A private folder for this process, removed at exit.
struct Work {
  fs::path dir;
  // The seed model folder's files: model.bin, config.json, vocabulary.json,
  // preprocessor_config.json.
  std::vector<std::string> names{"model.bin", "config.json", "vocabulary.json", "preprocessor_config.json"};
  std::vector<std::string> seed;

  Work() {
    char tmpl[] = "/tmp/vesk-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) finding("no temporary folder");
    dir = tmpl;
    // Real Whisper structure at the smallest sizes whisper.cpp accepts: the vocabulary and
    // the token embedding must have a Whisper's token count.
    const vesk::test::WhisperDims dims{"fuzz", 32, 1, 1, 1, 8, 51865, 4, 4};
    vesk::test::write_ct2_whisper(dir / "seed", dims, 7);
    for (const auto& n : names) seed.push_back(slurp(dir / "seed" / n));
    fs::create_directories(dir / "model");
    fs::create_directories(dir / "app");
    vesk::set_app_paths(vesk::AppPaths::in(dir / "app", dir / "app" / "ui"));
  }
  ~Work() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Copies of damaged files pile up as .bad, .bad.1, ...: cleared after every input.
  void clear_app_dir() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "app", ec)) fs::remove_all(e.path(), ec);
    (void)vesk::take_damaged_file_notice();
  }
};

Work& work() {
  static Work w;
  return w;
}

void fuzz_model_bin(const uint8_t* data, size_t size) {
  try {
    vesk::Ct2Model m(vesk::memory_source(data, size));
    for (const auto& v : m.variables()) {
      if (v.elements() > (1u << 16)) continue;
      try {
        (void)m.read_all(v);
      } catch (const vesk::ModelFormatError&) {
      }
      (void)m.scalar_int(v.name);
    }
    for (const auto& [alias, target] : m.aliases()) (void)m.find(alias);
  } catch (const vesk::ModelFormatError&) {
  }
}

// data[0]: weight type and whether whisper.cpp builds a context; then records of six bytes:
// file (its top bit: cut the file there instead of patching), offset (32 bits), byte.
void fuzz_folder(const uint8_t* data, size_t size) {
  Work& w = work();
  if (size < 1) return;
  const vesk::WeightType weights =
      data[0] % 3 == 0 ? vesk::WeightType::Q8_0 : data[0] % 3 == 1 ? vesk::WeightType::F16 : vesk::WeightType::F32;
  const bool init = (data[0] & 0x80) != 0;
  std::vector<std::string> files = w.seed;
  for (size_t at = 1; at + 6 <= size && at < 1 + 6 * 64; at += 6) {
    std::string& f = files[data[at] & 3];
    uint32_t offset;
    std::memcpy(&offset, data + at + 1, 4);
    if (data[at] & 0x80) {
      f.resize(offset % (f.size() + 1));
    } else if (!f.empty()) {
      f[offset % f.size()] = static_cast<char>(data[at + 5]);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) put(w.dir / "model" / w.names[i], files[i]);
  try {
    if (init) {
      whisper_context_params params = whisper_context_default_params();
      params.use_gpu = false;
      whisper_context* ctx = vesk::init_whisper_from_ct2(w.dir / "model", weights, params);
      whisper_free(ctx);
    } else {
      vesk::WhisperByteStream stream(w.dir / "model", weights);
      std::vector<char> buf(1 << 20);
      for (uint64_t left = stream.size(); left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        stream.read(buf.data(), n);
        left -= n;
      }
    }
  } catch (const vesk::ModelFormatError&) {
  }
}

void fuzz_config(const uint8_t* data, size_t size) {
  Work& w = work();
  w.clear_app_dir();
  const fs::path file = vesk::app_paths().config_file;
  put(file, std::string(reinterpret_cast<const char*>(data), size));
  const vesk::Json map = vesk::load_config();
  if (!map.is_object()) finding("the settings map is not an object");
  if (!map.empty()) {
    vesk::save_config(map);
    if (vesk::load_config() != map) finding("the settings map changed through a rewrite");
  }
}

void fuzz_history(const uint8_t* data, size_t size) {
  Work& w = work();
  w.clear_app_dir();
  const fs::path file = vesk::app_paths().history_file;
  put(file, std::string(reinterpret_cast<const char*>(data), size));
  vesk::History history(file);
  if (!history.read().is_array()) finding("the history is not a list");
  history.append("new entry", "new entry", std::nullopt);
  const vesk::Json after = history.read();
  if (!after.is_array() || after.empty() || after[0].value("raw", "") != "new entry") {
    finding("the appended entry is not the first");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  // ggml's compute backends are separate modules here, as for the program itself.
  ggml_backend_load_all();
  (void)work();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0: fuzz_model_bin(data + 1, size - 1); break;
    case 1: fuzz_folder(data + 1, size - 1); break;
    case 2: fuzz_config(data + 1, size - 1); break;
    case 3: fuzz_history(data + 1, size - 1); break;
  }
  return 0;
}
