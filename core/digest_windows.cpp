// Digests through Windows' BCrypt (CNG).

#include <windows.h>
#include <bcrypt.h>

#include "core/digest.h"

namespace mirvel {

namespace {

// Opening a provider is the costly step, so each algorithm's stays open for the process's life;
// hash objects made from one provider may be used on different threads.
BCRYPT_ALG_HANDLE provider(DigestAlgorithm algorithm) {
  static const BCRYPT_ALG_HANDLE sha256 = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? h : nullptr;
  }();
  static const BCRYPT_ALG_HANDLE sha512 = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA512_ALGORITHM, nullptr, 0)) ? h : nullptr;
  }();
  return algorithm == DigestAlgorithm::sha256 ? sha256 : sha512;
}

}  // namespace

struct Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG size = 0;
  bool failed = false;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.size = algorithm == DigestAlgorithm::sha256 ? 32 : 64;
  BCRYPT_ALG_HANDLE alg = provider(algorithm);
  // With no object buffer given, BCrypt keeps the hash object itself.
  s.failed = !alg || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &s.hash, nullptr, 0, nullptr, 0, 0));
}
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view bytes) {
  State& s = *state_;
  // BCryptHashData takes a ULONG length, so very large inputs go in pieces.
  constexpr size_t kPiece = 1u << 30;
  while (!s.failed && !bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kPiece);
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
    s.failed = !BCRYPT_SUCCESS(BCryptHashData(s.hash, data, static_cast<ULONG>(piece.size()), 0));
    bytes.remove_prefix(piece.size());
  }
}

std::string Digest::finish() {
  State& s = *state_;
  if (s.failed) return {};
  std::string out(s.size, '\0');
  if (!BCRYPT_SUCCESS(BCryptFinishHash(s.hash, reinterpret_cast<PUCHAR>(out.data()), s.size, 0))) return {};
  return out;
}

}  // namespace mirvel
