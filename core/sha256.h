#pragma once

// SHA-256 over data that arrives in pieces: OpenSSL's digest interface on Linux
// (sha256_linux.cpp), Windows' own CNG (bcrypt) on Windows (sha256_win32.cpp).

#include <cstddef>
#include <memory>
#include <string>

namespace vesk {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t n);
  // Lower-case hex of the digest of everything given since the start or the last reset.
  // The running digest is left untouched, so more data may follow.
  std::string hex() const;
  void reset();

 private:
  static std::string to_hex(const unsigned char* digest, std::size_t n);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(const std::string& data);

}  // namespace vesk
