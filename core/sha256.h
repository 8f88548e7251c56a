#pragma once
// SHA-256 digests as the programs write and compare them: 64 lower-case hexadecimal digits,
// compared with a given digest text ignoring ASCII case.

#include <memory>
#include <string>
#include <string_view>

namespace mirvel {

// An incremental SHA-256. Not thread-safe; one owner.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far, as lower-case hex. Ends the use of this object.
  std::string hex_digest();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every byte as two lower-case hexadecimal digits, in order.
std::string digest_hex(std::string_view digest);

// The lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// True when both texts, with Unicode White_Space removed at both ends, have the same length and
// are equal ignoring the case of ASCII letters.
bool digest_texts_match(std::string_view a, std::string_view b);

}  // namespace mirvel
