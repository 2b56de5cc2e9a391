/*
 * Computes SHA-256 through one OpenSSL context that lives as long as its object. The constructor
 * starts it through reset(), update() feeds it, and hex() finishes a copy.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vesk {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx) throw std::runtime_error("Cannot start a SHA-256 digest");
  reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("Cannot start a SHA-256 digest");
  }
}

void Sha256::update(const void* data, std::size_t n) {
  // An empty piece never reaches OpenSSL, so `data` may then be null.
  if (n > 0 && EVP_DigestUpdate(impl_->ctx, data, n) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

std::string Sha256::hex() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = copy && EVP_MD_CTX_copy_ex(copy, impl_->ctx) == 1 &&
                  EVP_DigestFinal_ex(copy, md, &len) == 1;
  // Freed before the throw so that a failure leaks nothing; a null copy is accepted.
  EVP_MD_CTX_free(copy);
  if (!ok) throw std::runtime_error("SHA-256 digest failed");
  return to_hex(md, len);
}

}  // namespace vesk
