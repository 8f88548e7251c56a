#pragma once
// GETs of https URLs through the system's HTTP client (libcurl on Linux, WinHTTP on Windows),
// reached through Env::https(), each answer handed over as it arrives. Only https is spoken,
// redirects included (at most ten are followed); the server must prove itself to the system's
// roots, or to one extra root that test builds add. Nothing is shared between transfers.
//
// Thread-safe: transfers may run on several threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

struct HttpsGet {
  std::string url;
  // "http://host:port" (a proxy the tunnel is asked of with CONNECT), or "" to go direct. Proxy
  // settings of the process environment or the system never apply.
  std::string proxy;
  // One more trusted root certificate (PEM), beside the system's; "" in the product.
  std::string extra_root_pem;
  // The TCP connect, a proxy's tunnel and the TLS handshake together; whole seconds, at least 1.
  std::chrono::seconds connect_timeout{30};
  // No byte for this long, waiting for the answer or within the body, ends the transfer.
  std::chrono::seconds stall_timeout{30};
  // A stop requested here ends the transfer within about a second.
  std::stop_token stop;
};

// The final answer's status and the length its head declares.
struct HttpsHead {
  long status = 0;
  std::optional<std::uint64_t> length;
};

class HttpsReceiver {
public:
  virtual ~HttpsReceiver() = default;
  // One line of an answer head (status line, header lines, the blank line that ends it), its
  // line break included or not. Heads of 1xx answers and of followed redirects may come before
  // the final one, or not at all. false ends the transfer.
  virtual bool head_line(std::string_view line) = 0;
  // A piece of the final answer's body. false ends the transfer.
  virtual bool body(const HttpsHead& head, std::string_view data) = 0;
};

class Https {
public:
  virtual ~Https() = default;

  // Blocks until the answer is received whole, then gives its head. On failure the error's kind
  // tells what ended it: cancelled for the stop or a receiver that said false, timed_out for
  // the connect's bound or a stall, access_denied for a TLS handshake or server certificate
  // refused; other for the rest. Its text is the HTTP client's own description. A body that
  // ends short of the length its head declared is a failure.
  virtual Result<HttpsHead> get(const HttpsGet& request, HttpsReceiver& receiver) = 0;
};

// The host of an URL as the client reads it, without an IPv6 literal's brackets; "" for a text
// it cannot read.
std::string https_url_host(const std::string& url);

// An Https that makes no request: every get fails at once, receiving nothing.
std::unique_ptr<Https> make_no_https();

}  // namespace mirvel::platform
