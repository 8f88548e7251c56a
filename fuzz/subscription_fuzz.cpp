// Subscription decoding takes text straight from the network: it must never crash, and every
// node it gives must come from a line of the chosen text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/subscription.h"
#include "core/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const mirvel::ServerNode& node : mirvel::decode_subscription(text)) {
    if (node.raw.empty() || node.raw != mirvel::trim_unicode(node.raw)) std::abort();
    if (!mirvel::is_valid_utf8(node.remark)) {
      // The remark is decoded lossily unless it is the host, which is kept as written.
      if (node.remark != node.address) std::abort();
    }
  }
  for (auto padding : {mirvel::Base64Padding::required, mirvel::Base64Padding::forbidden}) {
    auto decoded = mirvel::decode_base64(text, padding);
    if (decoded && decoded->size() > size) std::abort();
  }
  return 0;
}
