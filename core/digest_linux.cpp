// Digests through OpenSSL's EVP interface.

#include <openssl/evp.h>

#include "core/digest.h"

namespace mirvel {

// Owns the OpenSSL context, which may be null if its allocation failed; freeing null does nothing.
struct Digest::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool failed = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  const EVP_MD* md = algorithm == DigestAlgorithm::sha256 ? EVP_sha256() : EVP_sha512();
  // The null test comes first, so a missing context never reaches the init call.
  state_->failed = !state_->ctx || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1;
}
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view bytes) {
  // A failure sticks: later input is ignored and finish returns an empty string, not the digest of
  // partial input.
  if (state_->failed) return;
  state_->failed = EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1;
}

std::string Digest::finish() {
  if (state_->failed) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, md, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace mirvel
