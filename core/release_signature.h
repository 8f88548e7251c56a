#pragma once
// The makers' release signature of an executable. A block of our own follows the program's
// bytes, so the file still runs and nothing that names or digests it changes:
//
//   program (N) | name (P) | version (V) | signature (64) | N (8, little-endian) | P (1) | V (1)
//   | format (4, little-endian) | magic (8)
//
// The signature is Ed25519 over a short message: a fixed context text, the program's name and
// version it was released as, N and the SHA-512 of the program's bytes. So a signed file can be
// installed only as the program and version the makers released it as. Hashing first lets a
// file of up to 200 MiB be checked while it streams past, without holding it in memory.
//
// Blocks of the first format named no program and are no signature any more.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel {

inline constexpr size_t RELEASE_PUBLIC_KEY_SIZE = 32;
// Each of the name and the version: 1 to this many printable ASCII characters, no blank.
inline constexpr size_t RELEASE_SUBJECT_TEXT_LIMIT = 64;
// The block without its two texts, and the largest block.
inline constexpr size_t RELEASE_SIGNATURE_TRAILER_SIZE = 86;
inline constexpr size_t RELEASE_SIGNATURE_BLOCK_LIMIT = RELEASE_SIGNATURE_TRAILER_SIZE + 2 * RELEASE_SUBJECT_TEXT_LIMIT;

// What a release was signed as.
struct ReleaseSubject {
  std::string program;  // "mirvel-service", "mirvel-desktop"
  std::string version;  // "0.2.0"
  bool operator==(const ReleaseSubject&) const = default;
};

// Whether `text` may be a program name or version of a signature.
bool is_release_subject_text(std::string_view text);

enum class ReleaseSignatureVerdict {
  signed_by_key,  // ends in a block whose signature the key confirms
  no_signature,   // no block of ours at the end, or one of a format we do not know
  not_by_key,     // a block, but the key does not confirm it (another key, or changed bytes)
};

struct ReleaseSignatureCheck {
  ReleaseSignatureVerdict verdict = ReleaseSignatureVerdict::no_signature;
  ReleaseSubject subject;  // what the key signed; empty unless signed_by_key
};

// The size of the block of `subject`.
size_t release_signature_block_size(const ReleaseSubject& subject);

// Takes a file's bytes in order, holding back the largest block's worth, and at the end tells
// whether they end in a signature of a given key. One owner; not thread-safe.
class ReleaseSignatureReader {
public:
  ReleaseSignatureReader();
  ~ReleaseSignatureReader();
  ReleaseSignatureReader(ReleaseSignatureReader&&) noexcept;
  ReleaseSignatureReader& operator=(ReleaseSignatureReader&&) noexcept;
  ReleaseSignatureReader(const ReleaseSignatureReader&) = delete;
  ReleaseSignatureReader& operator=(const ReleaseSignatureReader&) = delete;

  void update(std::string_view bytes);
  // `public_key` is the 32 raw bytes of an Ed25519 key. Ends the use of this object.
  ReleaseSignatureCheck finish(std::string_view public_key);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The check of bytes held whole.
ReleaseSignatureCheck check_release_signature(std::string_view file, std::string_view public_key);

// Takes a program's bytes in order and gives the block to append to them. One owner.
class ReleaseSigner {
public:
  explicit ReleaseSigner(ReleaseSubject subject);
  ~ReleaseSigner();
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  void update(std::string_view bytes);
  // Signs with an Ed25519 private key in PEM form. Ends the use of this object.
  Result<std::string> finish(std::string_view private_key_pem);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The block to append to `program`, signed as `subject` with an Ed25519 private key in PEM form.
Result<std::string> release_signature_block(std::string_view program, const ReleaseSubject& subject,
                                            std::string_view private_key_pem);

// `file` without its signature block when it ends in one (of whatever key, of this format or
// the first one); otherwise unchanged.
std::string_view without_release_signature(std::string_view file);

struct ReleaseKeyPair {
  std::string private_pem;
  std::string public_key;  // 32 raw bytes
};

// A fresh Ed25519 key pair, for the signing tool and for tests.
Result<ReleaseKeyPair> make_release_key_pair();

// The 32 raw public bytes of an Ed25519 private key in PEM form.
Result<std::string> release_public_key_of(std::string_view private_key_pem);

// Bytes from hexadecimal digits of either case; nothing for an odd length or another character.
std::optional<std::string> bytes_from_hex(std::string_view hex);

// The 32 raw bytes of the key in `hex` when it is a sound Ed25519 key (ed25519_public_key_sound),
// else empty: a key under which nothing verifies.
std::string trusted_release_key(std::string_view hex);

// The key whose signatures this build trusts (32 raw bytes), fixed when the programs are built;
// empty when the built-in one is not sound.
std::string_view release_public_key();

}  // namespace mirvel
