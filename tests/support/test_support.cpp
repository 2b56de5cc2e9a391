/*
 * Gives tests private folders, redirected logs, and text and WAV files to feed to the program or
 * read back. The WAV functions build on the text ones, holding a whole file in one string of raw
 * bytes. Folders and log capture are tied to object lifetime, so a LogCapture writing into a
 * TempDir should be declared after it. Most failures throw std::runtime_error, while folder
 * clean-up ignores errors.
 */
#include "tests/support/test_support.h"

#include "core/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::test {

TempDir::TempDir() {
  static std::atomic<int> n{0};
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The process id separates test processes running at once, the atomic counter the objects
    // within one. A name that is already taken makes create_directory() return false, and the next
    // number is tried.
    fs::path p = base / ("vesk-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the folder, which would stop the removal. Passing
  // `ec` keeps both calls from throwing filesystem errors out of the destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

LogCapture::LogCapture(fs::path file) : file_(std::move(file)), log_(std::make_unique<RotatingLogFile>(file_)) {
  if (!log_->open()) throw std::runtime_error("cannot open the log file " + file_.string());
  set_log_file(log_.get());
}

// The destructor body runs before the members are destroyed, so the logger lets go of the file
// object before `log_` frees it.
LogCapture::~LogCapture() { set_log_file(nullptr); }

std::string LogCapture::text() const { return read_text(file_); }

void use_app_dir(const fs::path& dir) {
  set_app_paths(AppPaths::in(dir, fs::path(VESK_BINARY_DIR) / "ui"));
}

fs::path test_data(const std::string& name) { return fs::path(VESK_TEST_DATA_DIR) / name; }

fs::path artifacts_dir() {
  const char* env = std::getenv("VESK_TEST_ARTIFACTS");
  fs::path p = env && *env ? fs::path(env) : fs::path(VESK_BINARY_DIR) / "test-artifacts";
  fs::create_directories(p);
  return p;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_wav(const fs::path& file, const std::vector<float>& samples, int rate, bool float32) {
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * (float32 ? 4 : 2));
  std::string h = "RIFF";
  // The low byte goes first, as WAV requires, whatever the host's byte order.
  const auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
  const auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of the
  // data header. 100 samples of 16 bits give 36 + 200 = 236.
  u32(36 + bytes);
  h += "WAVEfmt ";
  u32(16);
  u16(float32 ? 3 : 1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * (float32 ? 4 : 2));
  u16(float32 ? 4 : 2);
  u16(float32 ? 32 : 16);
  h += "data";
  u32(bytes);
  for (float x : samples) {
    if (float32) {
      uint32_t v;
      std::memcpy(&v, &x, 4);
      u32(v);
    } else {
      // The upper limit is one step below 1, so 1.0 becomes 32767; 32768 would not fit an int16_t.
      // -1.0 becomes -32768.
      u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 32767.0f / 32768.0f) * 32768.0f))));
    }
  }
  write_text(file, h);
}

std::vector<float> read_wav16(const fs::path& p) {
  const std::string bytes = read_text(p);
  // Walk the RIFF chunks to the "data" chunk.
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      if (pos + 8 + size > bytes.size()) throw std::runtime_error("truncated WAV " + p.string());
      std::vector<float> out(size / 2);
      for (size_t i = 0; i < out.size(); ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
        out[i] = s / 32768.0f;
      }
      return out;
    }
    // RIFF pads chunks to an even length without counting the pad byte: a size of 5 moves on by 8
    // + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk in " + p.string());
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << text;
}

}  // namespace vesk::test
