#include "tests/support/test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::test {

TempDir::TempDir() {
  static std::atomic<int> n{0};
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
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
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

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

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << text;
}

}  // namespace vesk::test
