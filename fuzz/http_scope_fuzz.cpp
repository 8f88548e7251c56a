// The HTTP facility's scope check parses every address the page asks for: it must never crash,
// refuse with the one refusal text, and what it lets through must read back as an https address
// of the API host and port alone, with no user information, so the address checked is the
// address used.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii_text.h"
#include "shell/http_scope.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::string> part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, what, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string s = v;
  curl_free(v);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const mirvel::shell::ApiEndpoint api{"api.mirvel.one", static_cast<uint16_t>(size % 3 == 0 ? 8443 : 443)};
  auto checked = mirvel::shell::check_api_url(url, api);
  if (!checked) {
    require(checked.error().joined() == mirvel::shell::url_refusal(url));
    return 0;
  }
  auto* handle = static_cast<CURLU*>(checked->handle());
  require(handle != nullptr && mirvel::equals_ignoring_ascii_case(checked->host(), api.host));
  const std::optional<std::string> whole = part(handle, CURLUPART_URL);
  require(whole.has_value());
  // What the transfer fetches, parsed afresh, is still inside the scope.
  CURLU* again = curl_url();
  require(again && curl_url_set(again, CURLUPART_URL, whole->c_str(), 0) == CURLUE_OK);
  const std::optional<std::string> scheme = part(again, CURLUPART_SCHEME);
  const std::optional<std::string> host = part(again, CURLUPART_HOST);
  require(scheme && mirvel::equals_ignoring_ascii_case(*scheme, "https"));
  require(host && mirvel::equals_ignoring_ascii_case(*host, api.host));
  require(part(again, CURLUPART_PORT, CURLU_DEFAULT_PORT) == std::to_string(api.port));
  require(!part(again, CURLUPART_USER) && !part(again, CURLUPART_PASSWORD) && !part(again, CURLUPART_OPTIONS));
  curl_url_cleanup(again);
  return 0;
}
