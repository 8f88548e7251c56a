#pragma once
// A small HTTPS server on 127.0.0.1 for the download tests, with a root certificate of its own
// made at start-up. Each connection gets one response from the handler of its path (404 without
// a body when there is none), then the server closes it cleanly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace mirvel::testing {

class Exchange {
public:
  Exchange(SSL* ssl, std::string head) : ssl_(ssl), head_(std::move(head)) {}
  const std::string& request_head() const { return head_; }
  // False once the client has gone away.
  bool write(std::string_view data);

  // Writes "HTTP/1.1 {status}" with Connection: close, Content-Length when `declare_length`,
  // and the body.
  void respond(std::string_view status, std::string_view body, bool declare_length = true,
               std::string_view extra_headers = "");
  // A body of `total` bytes made by `fill(offset, out, n)`, written in 64 KiB pieces; the length
  // is declared as `declared` when given.
  void respond_stream(std::uint64_t total, std::optional<std::uint64_t> declared,
                      const std::function<void(std::uint64_t, char*, std::size_t)>& fill);

private:
  SSL* ssl_;
  std::string head_;
};

class HttpsTestServer {
public:
  using Handler = std::function<void(Exchange&)>;

  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  void route(const std::string& path, Handler handler);
  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  // The root certificate that signed the server's certificate (PEM).
  const std::string& root_pem() const { return root_pem_; }
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  std::string root_pem_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace mirvel::testing
