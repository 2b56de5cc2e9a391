#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "core/sha256.h"

namespace vesk {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&impl_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    impl_->algorithm = nullptr;
    throw std::runtime_error("Cannot start a SHA-256 digest");
  }
  reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() {
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  impl_->hash = nullptr;
  // The system keeps the hash object's memory itself (no buffer is given).
  if (!BCRYPT_SUCCESS(BCryptCreateHash(impl_->algorithm, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    impl_->hash = nullptr;
    throw std::runtime_error("Cannot start a SHA-256 digest");
  }
}

void Sha256::update(const void* data, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));  // only read
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, bytes, chunk, 0))) {
      throw std::runtime_error("SHA-256 digest failed");
    }
    bytes += chunk;
    n -= chunk;
  }
}

std::string Sha256::hex() const {
  // A copy is finished, so that the running digest can take more data.
  BCRYPT_HASH_HANDLE copy = nullptr;
  unsigned char md[32];
  const bool ok = BCRYPT_SUCCESS(BCryptDuplicateHash(impl_->hash, &copy, nullptr, 0, 0)) &&
                  BCRYPT_SUCCESS(BCryptFinishHash(copy, md, sizeof md, 0));
  if (copy) BCryptDestroyHash(copy);
  if (!ok) throw std::runtime_error("SHA-256 digest failed");
  return to_hex(md, sizeof md);
}

}  // namespace vesk
