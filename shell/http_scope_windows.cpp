/*
 * Reads an address through WinHTTP's URL form and compares its host and port with the API
 * endpoint. An accepted reading is kept on the heap behind ParsedUrl's untyped handle, and the
 * casts here rely on that handle being null or a CrackedUrl.
 */
#include "shell/http_scope_windows.h"

#include "core/ascii_text.h"
#include "platform/wide_text_windows.h"

namespace mirvel::shell {

namespace {
using platform::winhttp::CrackedUrl;
}  // namespace

ParsedUrl::~ParsedUrl() { delete static_cast<CrackedUrl*>(handle_); }

ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

std::string ParsedUrl::host() const {
  if (!handle_) return {};
  return platform::utf8_text(static_cast<const CrackedUrl*>(handle_)->host);
}

// There is no null check: the address must come from a successful check_api_url and must not have
// been moved from since.
const CrackedUrl& cracked_url(const ParsedUrl& url) { return *static_cast<const CrackedUrl*>(url.handle()); }

std::string url_refusal(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

Result<ParsedUrl> check_api_url(std::string_view url, const ApiEndpoint& api) {
  const std::string text(url);
  // Absolute addresses only (no scheme is guessed), and nothing the parser might trim away.
  if (text.empty() || text.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string::npos ||
      text.find('\\') != std::string::npos) {
    return Error(url_refusal(url));
  }
  std::optional<CrackedUrl> cracked = platform::winhttp::crack_https_url(text);
  if (!cracked || cracked->has_user_info || cracked->port != api.port ||
      !equals_ignoring_ascii_case(platform::utf8_text(cracked->host), api.host)) {
    return Error(url_refusal(url));
  }
  ParsedUrl parsed;
  // Allocated after the last check, so a refusal has nothing to free; from here ParsedUrl's
  // destructor deletes it.
  parsed.handle_ = new CrackedUrl(std::move(*cracked));
  return parsed;
}

}  // namespace mirvel::shell
