/*
 * Narrows a page's request in place before it is sent. The method is checked first, then the body,
 * then the headers one by one, and the first failure ends the call with its refusal. Headers that
 * pass are moved to a new list, which replaces the request's own at the end.
 */
#include "shell/http_requests.h"

#include <algorithm>
#include <string_view>

#include "core/ascii_text.h"

namespace mirvel::shell {
namespace {

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

constexpr std::string_view kTransportHeaders[] = {
    "accept-encoding", "connection", "content-length", "expect",          "host",    "keep-alive",
    "proxy-authorization", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The length 3 keeps the NUL in the searched set; a view built from the bare literal would stop
// before it.
bool is_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

Status admit_http_request(HttpRequest& request) {
  if (std::find(std::begin(kMethods), std::end(kMethods), request.method) == std::end(kMethods)) {
    return Error("method " + request.method + " not allowed");
  }
  if (request.body && (request.method == "GET" || request.method == "HEAD")) {
    return Error("a " + request.method + " request has no body");
  }
  HeaderList headers;
  for (auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return Error("invalid header " + name);
    const bool transport = std::any_of(std::begin(kTransportHeaders), std::end(kTransportHeaders),
                                       [&n = name](std::string_view h) { return equals_ignoring_ascii_case(n, h); });
    // Entries are moved out as the loop goes, so a refusal at a later header leaves earlier ones
    // emptied: a refused request must not be used again.
    if (!transport) headers.emplace_back(std::move(name), std::move(value));
  }
  request.headers = std::move(headers);
  return ok_status();
}

}  // namespace mirvel::shell
