/*
 * Turns raw digest bytes into lower-case hex and offers a one-call digest of a whole string.
 */
#include "core/sha256.h"

namespace vesk {

std::string Sha256::to_hex(const unsigned char* digest, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0x4f gives "4f".
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

}  // namespace vesk
