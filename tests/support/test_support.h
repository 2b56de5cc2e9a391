#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/paths.h"

namespace vesk {
class RotatingLogFile;
}

namespace vesk::test {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sends the program's log records to `file` for as long as it lives (throws when the file
// cannot be opened).
class LogCapture {
 public:
  explicit LogCapture(fs::path file);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;

 private:
  fs::path file_;
  std::unique_ptr<RotatingLogFile> log_;
};

// Points the process's application paths at `dir` (development layout, UI from the build).
void use_app_dir(const fs::path& dir);

// Shared test data (read in place).
fs::path test_data(const std::string& name);

// Where tests keep screenshots and other artefacts.
fs::path artifacts_dir();

std::string read_text(const fs::path& p);

// The samples of a 16-bit mono PCM WAV file, as floats in [-1, 1).
std::vector<float> read_wav16(const fs::path& p);
// A mono WAV file of 16-bit samples (clipped to full scale), or of 32-bit floats written as
// they are.
void write_wav(const fs::path& file, const std::vector<float>& samples, int rate, bool float32 = false);
void write_text(const fs::path& p, const std::string& text);

}  // namespace vesk::test
