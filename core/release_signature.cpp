/*
 * Signs a program's bytes and tells, while a file streams past, whether it ends in such a
 * signature. Signer and reader both hash and count the bytes and build the signed text through
 * signed_message, so they agree on it byte for byte. The reader learns where the program ends only
 * in finish, so it holds the last bytes back unhashed until then. On both classes update may be
 * called repeatedly, then finish once. Removing a block goes by its layout and length alone and
 * needs no key.
 */
#include "core/release_signature.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/digest.h"
#include "core/ed25519.h"

namespace mirvel {

namespace {

constexpr std::string_view kMagic = "MIRVELSG";
constexpr uint32_t kFormat = 2;
// The first format: signature (64) | N (8) | format (4) | magic (8), naming no program.
constexpr uint32_t kFirstFormat = 1;
constexpr size_t kFirstFormatBlockSize = 84;
// These bytes are part of what is signed: with another text, existing signatures no longer verify.
constexpr std::string_view kContext = "Mirvel release signature 2\n";
constexpr size_t kSignatureSize = ED25519_SIGNATURE_SIZE;

// Lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00. Bits above `bytes` are dropped
// silently, so the value must fit.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(std::string_view in) {
  uint64_t v = 0;
  // Runs from the last byte, the highest, down. Without the unsigned cast a byte such as 0x80
  // could be sign-extended and overwrite the bits already gathered.
  for (size_t i = in.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// What is signed: the context, the subject's texts each after its length, the program's length
// and its SHA-512.
std::string signed_message(const ReleaseSubject& subject, uint64_t length, std::string_view sha512) {
  std::string m(kContext);
  // The lengths keep the texts apart: without them program "ab" with version "c" would sign the
  // same bytes as "a" with "bc".
  put_le(m, subject.program.size(), 1);
  m.append(subject.program);
  put_le(m, subject.version.size(), 1);
  m.append(subject.version);
  put_le(m, length, 8);
  m.append(sha512);
  return m;
}

// A block of ours at the end of `tail`: where it starts in `tail`, what it names, its signature
// and the program length it claims.
struct Block {
  size_t start = 0;
  ReleaseSubject subject;
  // A view into the tail given to read_block, which must stay unchanged while the block is in use.
  std::string_view signature;
  uint64_t length = 0;
};

// Works backwards from the end, since the trailer has a fixed size and tells how long the texts
// before it are. Offsets in the trailer: signature 0, length 64, name size 72, version size 73,
// format 74, magic 78. The claimed length is returned unchecked; callers compare it with the real
// one.
std::optional<Block> read_block(std::string_view tail) {
  if (tail.size() < RELEASE_SIGNATURE_TRAILER_SIZE) return std::nullopt;
  std::string_view trailer = tail.substr(tail.size() - RELEASE_SIGNATURE_TRAILER_SIZE);
  if (trailer.substr(78, 8) != kMagic) return std::nullopt;
  if (get_le(trailer.substr(74, 4)) != kFormat) return std::nullopt;
  const size_t name_size = static_cast<unsigned char>(trailer[72]);
  const size_t version_size = static_cast<unsigned char>(trailer[73]);
  // For "mirvel-desktop" and "0.2.0" this is 86 + 14 + 5 = 105 bytes.
  const size_t size = RELEASE_SIGNATURE_TRAILER_SIZE + name_size + version_size;
  // Keeps the subtraction for b.start from wrapping around.
  if (size > tail.size()) return std::nullopt;
  Block b;
  b.start = tail.size() - size;
  b.subject.program = std::string(tail.substr(b.start, name_size));
  b.subject.version = std::string(tail.substr(b.start + name_size, version_size));
  // Also bounds both sizes, which a byte would let reach 255, to 64, so an accepted block fits in
  // the 214 bytes the reader holds back.
  if (!is_release_subject_text(b.subject.program) || !is_release_subject_text(b.subject.version)) {
    return std::nullopt;
  }
  b.signature = trailer.substr(0, kSignatureSize);
  b.length = get_le(trailer.substr(64, 8));
  return b;
}

}  // namespace

// The hashed bytes followed by `tail` are the bytes seen so far, in order, and `hashed` counts
// what the digest has taken.
struct ReleaseSignatureReader::State {
  Digest sha{DigestAlgorithm::sha512};
  std::string tail;  // the last bytes seen, at most the largest block's worth
  uint64_t hashed = 0;

  void hash(std::string_view bytes) {
    sha.update(bytes);
    hashed += bytes.size();
  }
};

ReleaseSignatureReader::ReleaseSignatureReader() : state_(std::make_unique<State>()) {}
ReleaseSignatureReader::~ReleaseSignatureReader() = default;
ReleaseSignatureReader::ReleaseSignatureReader(ReleaseSignatureReader&&) noexcept = default;
ReleaseSignatureReader& ReleaseSignatureReader::operator=(ReleaseSignatureReader&&) noexcept = default;

void ReleaseSignatureReader::update(std::string_view bytes) {
  State& s = *state_;
  constexpr size_t keep = RELEASE_SIGNATURE_BLOCK_LIMIT;
  if (bytes.size() >= keep) {
    // None of the old tail can be among the last 214 bytes now, so it is hashed first to keep the
    // order. With a tail of 214 and a piece of 1000, 214 and then 786 bytes are hashed and 214
    // kept.
    s.hash(s.tail);
    s.hash(bytes.substr(0, bytes.size() - keep));
    s.tail.assign(bytes.substr(bytes.size() - keep));
    return;
  }
  s.tail.append(bytes);
  if (s.tail.size() > keep) {
    // A full tail of 214 and a piece of 10 spill the 10 oldest bytes.
    size_t spill = s.tail.size() - keep;
    s.hash(std::string_view(s.tail).substr(0, spill));
    s.tail.erase(0, spill);
  }
}

ReleaseSignatureCheck ReleaseSignatureReader::finish(std::string_view public_key) {
  State& s = *state_;
  std::optional<Block> block = read_block(s.tail);
  if (!block) return {};
  // What precedes the block in the tail is still program; it must be hashed before the digest ends
  // and before the lengths are compared.
  s.hash(std::string_view(s.tail).substr(0, block->start));
  const std::string sha512 = s.sha.finish();
  const ReleaseSignatureCheck refused{ReleaseSignatureVerdict::not_by_key, {}};
  // The claimed length must equal the bytes counted. An empty key is refused here too, so it gives
  // not_by_key when a block is present and no_signature otherwise.
  if (block->length != s.hashed || public_key.size() != RELEASE_PUBLIC_KEY_SIZE) return refused;
  if (!ed25519_verify(public_key, signed_message(block->subject, s.hashed, sha512), block->signature)) return refused;
  return {ReleaseSignatureVerdict::signed_by_key, std::move(block->subject)};
}

ReleaseSignatureCheck check_release_signature(std::string_view file, std::string_view public_key) {
  ReleaseSignatureReader reader;
  reader.update(file);
  return reader.finish(public_key);
}

struct ReleaseSigner::State {
  Digest sha{DigestAlgorithm::sha512};
  uint64_t length = 0;
  ReleaseSubject subject;
  explicit State(ReleaseSubject s) : subject(std::move(s)) {}
};

ReleaseSigner::ReleaseSigner(ReleaseSubject subject) : state_(std::make_unique<State>(std::move(subject))) {}
ReleaseSigner::~ReleaseSigner() = default;

void ReleaseSigner::update(std::string_view bytes) {
  state_->sha.update(bytes);
  state_->length += bytes.size();
}

Result<std::string> ReleaseSigner::finish(std::string_view private_key_pem) {
  const ReleaseSubject& subject = state_->subject;
  // The texts are checked here, not in the constructor, so a bad subject shows up after the bytes
  // were taken. The limit of 64 also lets each size fit its single byte below.
  if (!is_release_subject_text(subject.program)) return Error("the program name must be 1 to 64 printable ASCII characters without a blank");
  if (!is_release_subject_text(subject.version)) return Error("the version must be 1 to 64 printable ASCII characters without a blank");
  const std::string sha512 = state_->sha.finish();
  if (sha512.empty()) return Error("SHA-512 failed");
  Result<std::string> signature = ed25519_sign(private_key_pem, signed_message(subject, state_->length, sha512));
  if (!signature) return std::move(signature).error();
  // The order written here is the one read_block takes apart by fixed offsets; change both
  // together.
  std::string block = subject.program + subject.version + *signature;
  put_le(block, state_->length, 8);
  put_le(block, subject.program.size(), 1);
  put_le(block, subject.version.size(), 1);
  put_le(block, kFormat, 4);
  block.append(kMagic);
  return block;
}

Result<std::string> release_signature_block(std::string_view program, const ReleaseSubject& subject,
                                            std::string_view private_key_pem) {
  ReleaseSigner signer(subject);
  signer.update(program);
  return signer.finish(private_key_pem);
}

bool is_release_subject_text(std::string_view text) {
  if (text.empty() || text.size() > RELEASE_SUBJECT_TEXT_LIMIT) return false;
  for (char c : text) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below the blank) or
    // unsigned (above '~').
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

size_t release_signature_block_size(const ReleaseSubject& subject) {
  return RELEASE_SIGNATURE_TRAILER_SIZE + subject.program.size() + subject.version.size();
}

std::string_view without_release_signature(std::string_view file) {
  // The min keeps the offset from wrapping for a file shorter than the largest block.
  if (std::optional<Block> block = read_block(file.substr(file.size() - std::min(file.size(), RELEASE_SIGNATURE_BLOCK_LIMIT)))) {
    // block->start counts from the start of the cut-off tail, so the position in the whole file is
    // worked out from its end.
    const size_t start = file.size() - (RELEASE_SIGNATURE_TRAILER_SIZE + block->subject.program.size() +
                                        block->subject.version.size());
    return block->length == start ? file.substr(0, start) : file;
  }
  if (file.size() < kFirstFormatBlockSize) return file;
  const size_t start = file.size() - kFirstFormatBlockSize;
  std::string_view old = file.substr(start);
  // The length must also match the bytes in front, so a file that merely ends in the magic and
  // format stays whole.
  if (old.substr(76, 8) != kMagic || get_le(old.substr(72, 4)) != kFirstFormat || get_le(old.substr(64, 8)) != start) {
    return file;
  }
  return file.substr(0, start);
}

Result<ReleaseKeyPair> make_release_key_pair() {
  Result<Ed25519KeyPair> pair = ed25519_generate_key_pair();
  if (!pair) return std::move(pair).error();
  return ReleaseKeyPair{std::move(pair->private_pem), std::move(pair->public_key)};
}

Result<std::string> release_public_key_of(std::string_view private_key_pem) {
  return ed25519_public_key_of(private_key_pem);
}

std::optional<std::string> bytes_from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // "aF" gives 10 * 16 + 15 = 175. Empty input passes through the loop untouched and gives an
    // empty string, not nothing.
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace mirvel
