#pragma once
// Where the page's HTTP requests may go: https on the makers' API host and its port, any path
// and query, no user information. The address is parsed once, and the parsed form is what the
// HTTP facility fetches, so the address checked is the address used.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace mirvel::shell {

struct ApiEndpoint {
  std::string host;   // compared without regard to ASCII case
  uint16_t port = 443;
};

// A parsed address that passed the check. Move-only; owns the parse of the client that sends it
// (libcurl's URL handle on Linux, WinHTTP's reading on Windows), so the check and the transfer
// read the same parse.
class ParsedUrl {
public:
  ParsedUrl() = default;
  ~ParsedUrl();
  ParsedUrl(ParsedUrl&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ParsedUrl& operator=(ParsedUrl&& other) noexcept;
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  // The client's parsed form, for the transfer (a CURLU* on Linux).
  void* handle() const { return handle_; }
  std::string host() const;

private:
  friend Result<ParsedUrl> check_api_url(std::string_view url, const ApiEndpoint& api);
  void* handle_ = nullptr;
};

// The refusal of an address outside a scope. It says "not allowed", which the page's API client
// counts as blocked and does not retry.
std::string url_refusal(std::string_view url);

// The parsed address, or url_refusal(url) for anything outside the API scope.
Result<ParsedUrl> check_api_url(std::string_view url, const ApiEndpoint& api);

}  // namespace mirvel::shell
