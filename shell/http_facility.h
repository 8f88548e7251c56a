#pragma once
// The page's HTTP client, carried out by the program: on Linux one transfer thread with one
// libcurl multi handle serves every request at once; on Windows each request runs on a thread of
// its own over WinHTTP. A request is opened (its address checked against the API
// scope, nothing sent yet), sent (the answer comes once head and body are in), its body read, and
// cancelled or dropped. A redirect is handed to the page as it came and never followed, so a
// request and its headers (the bearer token) cannot leave the API host. TLS is always verified;
// cookies persist in one file that only its owner can read.
//
// Threads: every method is safe from any thread. `send`'s callback runs on the transfer thread,
// never inside the call that started it (on Windows a cancel answers it at once, from the
// cancelling thread); it must not block, and it may call the facility.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/files.h"
#include "platform/process_environment.h"
#include "shell/http_scope.h"

namespace mirvel::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t HTTP_RESPONSE_LIMIT = 16 * 1024 * 1024;

struct HttpSettings {
  ApiEndpoint api;
  // Written owner-only on each change of the cookies, loaded at start, through `files`, which
  // outlives the facility; "" or no files keeps them in memory.
  std::string cookie_file;
  platform::Files* files = nullptr;
  size_t max_response_bytes = HTTP_RESPONSE_LIMIT;
  // Connecting, or a transfer that receives nothing, for this long fails the request.
  std::chrono::seconds stall_timeout{30};
  // The proxy URL for a host ("http://127.0.0.1:8080"), "" for a direct connection. Asked on the
  // transfer thread as each request starts. Without it, and whatever the environment holds,
  // requests go direct.
  std::function<std::string(const std::string& host)> proxy_for;
  // Honoured only by test builds (MIRVEL_TEST_HOOKS); in a product build a facility given
  // either fails every request. The file holds the one root certificate trusted in place of the
  // system's; connect_to ("host:port:address:port") sends the API host's connections elsewhere.
  std::string extra_ca_file;
  std::string connect_to;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

struct HttpResponseHead {
  long status = 0;
  std::string status_text;  // empty over HTTP/2, which has none
  HeaderList headers;       // as received, in order
  std::string url;
};

class HttpFacility {
public:
  explicit HttpFacility(HttpSettings settings);
  // Aborts what is running (each send fails with "request cancelled") and joins the thread.
  ~HttpFacility();
  HttpFacility(const HttpFacility&) = delete;
  HttpFacility& operator=(const HttpFacility&) = delete;

  // Checks the address (refusal: url_refusal), the method and the headers, and keeps the request
  // under a new id; nothing goes on the network yet.
  Result<uint64_t> open(HttpRequest request);
  // Starts the request. `done` gets the head once the whole body is in, or the failure: "request
  // cancelled", "response too large", the transfer's own error text; "no request N" for an id
  // that is unknown or was sent already.
  void send(uint64_t id, std::function<void(Result<HttpResponseHead>)> done);
  // After a successful send: the whole body at the first call, then nullopt (the end). Fails
  // for an unknown id or a request not finished yet.
  Result<std::optional<std::string>> read(uint64_t id);
  // Aborts the request if it is running and forgets it; an unknown id is no error.
  void cancel(uint64_t id);
  // Forgets the request and its body (the page abandoned reading it).
  void drop(uint64_t id);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvel::shell
