// The release signature reader takes the tail of whatever file a local user names for an update
// or a server sends as one: it must never crash, read the same however the bytes arrive, take
// off only a block of ours, and confirm a block that was signed for the bytes before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/release_signature.h"

namespace {

using namespace mirvel;

const ReleaseKeyPair& key() {
  static const ReleaseKeyPair pair = make_release_key_pair().value();
  return pair;
}

void require(bool ok) {
  if (!ok) std::abort();
}

ReleaseSignatureCheck streamed(std::string_view file, size_t step) {
  ReleaseSignatureReader reader;
  for (size_t at = 0; at < file.size(); at += step) reader.update(file.substr(at, step));
  return reader.finish(key().public_key);
}

bool same(const ReleaseSignatureCheck& a, const ReleaseSignatureCheck& b) {
  return a.verdict == b.verdict && a.subject == b.subject;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const ReleaseSignatureCheck whole = check_release_signature(file, key().public_key);
  const size_t step = size == 0 ? 1 : 1 + data[0] % (RELEASE_SIGNATURE_BLOCK_LIMIT + 3);
  require(same(whole, streamed(file, step)));
  require(same(whole, streamed(file, 1)));
  if (whole.verdict != ReleaseSignatureVerdict::signed_by_key) require(whole.subject == ReleaseSubject{});

  // Only a block of ours comes off, and only its own bytes.
  const std::string_view program = without_release_signature(file);
  require(program.data() == file.data() && program.size() <= file.size());
  const size_t cut = file.size() - program.size();
  require(cut == 0 || cut == 84 || (cut >= RELEASE_SIGNATURE_TRAILER_SIZE + 2 && cut <= RELEASE_SIGNATURE_BLOCK_LIMIT));

  // Whatever the bytes, signing them gives a file the key confirms as what it was signed as,
  // and the block comes off again.
  const ReleaseSubject subject{"mirvel-desktop", size % 2 ? "0.2.0" : "1.10.3-rc1"};
  auto block = release_signature_block(file, subject, key().private_pem);
  require(block.ok() && block->size() == release_signature_block_size(subject));
  const std::string signed_file = std::string(file) + *block;
  const ReleaseSignatureCheck check = streamed(signed_file, step);
  require(check.verdict == ReleaseSignatureVerdict::signed_by_key && check.subject == subject);
  require(without_release_signature(signed_file) == file);
  // One byte more or less is no signature of this key.
  require(check_release_signature(signed_file.substr(1), key().public_key).verdict !=
          ReleaseSignatureVerdict::signed_by_key);
  return 0;
}
