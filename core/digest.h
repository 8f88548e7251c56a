#pragma once
// SHA-2 digests through the system's own crypto library: OpenSSL on Linux, BCrypt on Windows.

#include <memory>
#include <string>
#include <string_view>

namespace mirvel {

enum class DigestAlgorithm { sha256, sha512 };

// An incremental digest. Not thread-safe; one owner.
class Digest {
public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view bytes);
  // The raw digest of everything fed so far (32 or 64 bytes); empty when the system's library
  // failed, which no digest of that size matches. Ends the use of this object.
  std::string finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirvel
