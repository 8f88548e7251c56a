#pragma once
// The makers' release signature of an executable. A block of our own follows the program's
// bytes, so the file still runs and nothing that names or digests it changes:
//
//   program (N bytes) | signature (64) | N (8, little-endian) | version (4, little-endian) | magic (8)
//
// The signature is Ed25519 over a short message: a fixed context text, N and the SHA-512 of the
// program's bytes. Hashing first lets a file of up to 200 MiB be checked while it streams past,
// without holding it in memory.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel {

inline constexpr size_t RELEASE_SIGNATURE_BLOCK_SIZE = 84;
inline constexpr size_t RELEASE_PUBLIC_KEY_SIZE = 32;

enum class ReleaseSignatureVerdict {
  signed_by_key,  // ends in a block whose signature the key confirms
  no_signature,   // no block of ours at the end, or one of a version we do not know
  not_by_key,     // a block, but the key does not confirm it (another key, or changed bytes)
};

// Takes a file's bytes in order, holding back the last block's worth, and at the end tells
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
  ReleaseSignatureVerdict finish(std::string_view public_key);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The verdict on bytes held whole.
ReleaseSignatureVerdict check_release_signature(std::string_view file, std::string_view public_key);

// Takes a program's bytes in order and gives the block to append to them. One owner.
class ReleaseSigner {
public:
  ReleaseSigner();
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

// The block to append to `program`, signed with an Ed25519 private key in PEM form.
Result<std::string> release_signature_block(std::string_view program, std::string_view private_key_pem);

// `file` without its signature block when it ends in one (of whatever key); otherwise unchanged.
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

// The key whose signatures this build trusts (32 raw bytes), fixed when the programs are built.
std::string_view release_public_key();

}  // namespace mirvel
