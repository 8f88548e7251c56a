/*
 * Parses an address with libcurl's URL parser and holds the parts it read against the API
 * endpoint, so no second reading of the text takes part in the decision. An accepted address
 * leaves as a ParsedUrl that owns the CURLU handle until it is destroyed or moved from.
 */
#include "shell/http_scope.h"

#include <curl/curl.h>

#include <optional>
#include <utility>

#include "core/ascii_text.h"

namespace mirvel::shell {
namespace {

// The text is copied before curl_free releases libcurl's buffer. An absent part comes back as
// nullopt, which the user, password and options checks rely on.
std::optional<std::string> part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, what, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string s = v;
  curl_free(v);
  return s;
}

}  // namespace

ParsedUrl::~ParsedUrl() {
  if (handle_) curl_url_cleanup(static_cast<CURLU*>(handle_));
}

// The swap hands the old handle to `other`, whose destructor frees it.
ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

std::string ParsedUrl::host() const {
  if (!handle_) return {};
  return part(static_cast<CURLU*>(handle_), CURLUPART_HOST).value_or("");
}

std::string url_refusal(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

Result<ParsedUrl> check_api_url(std::string_view url, const ApiEndpoint& api) {
  ParsedUrl parsed;
  CURLU* u = curl_url();
  // Owned before the first check, so each refusal below frees the handle on return.
  parsed.handle_ = u;
  const std::string text(url);
  // Absolute addresses only (no scheme is guessed), and nothing the parser might trim away.
  if (!u || text.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string::npos ||
      curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Error(url_refusal(url));
  }
  const std::optional<std::string> scheme = part(u, CURLUPART_SCHEME);
  const std::optional<std::string> host = part(u, CURLUPART_HOST);
  // With this flag an address without a port reports its scheme's default: https gives "443",
  // which equals an api.port of 443.
  const std::optional<std::string> port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !equals_ignoring_ascii_case(*scheme, "https") || !host || !equals_ignoring_ascii_case(*host, api.host) ||
      port != std::to_string(api.port) || part(u, CURLUPART_USER) || part(u, CURLUPART_PASSWORD) ||
      part(u, CURLUPART_OPTIONS)) {
    return Error(url_refusal(url));
  }
  return parsed;
}

}  // namespace mirvel::shell
