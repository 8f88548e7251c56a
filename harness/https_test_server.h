#pragma once
// A small HTTPS server on 127.0.0.1 for the download and HTTP facility tests, with a root
// certificate of its own made at start-up. A request gets one response from the handler of its
// path, query left out (404 without a body when there is none); then the server closes the
// connection cleanly, or with keep-alive on reads the connection's next request.

#include <atomic>
#include <chrono>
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

// A TCP socket listening on 127.0.0.1 at a port of the system's choice, and that port. Throws
// when it cannot listen.
int listen_on_loopback(std::uint16_t& port);
// Closes a socket of listen_on_loopback.
void close_listener(int fd);

class Exchange {
public:
  Exchange(SSL* ssl, std::string head, bool keep_alive = false)
      : ssl_(ssl), head_(std::move(head)), keep_alive_(keep_alive) {}
  const std::string& request_head() const { return head_; }
  // False once the client has gone away.
  bool write(std::string_view data);

  // Writes "HTTP/1.1 {status}" with Connection: close (keep-alive when the server keeps
  // connections), Content-Length when `declare_length`, and the body.
  void respond(std::string_view status, std::string_view body, bool declare_length = true,
               std::string_view extra_headers = "");
  // A body of `total` bytes made by `fill(offset, out, n)`, written in 64 KiB pieces; the length
  // is declared as `declared` when given.
  void respond_stream(std::uint64_t total, std::optional<std::uint64_t> declared,
                      const std::function<void(std::uint64_t, char*, std::size_t)>& fill);

private:
  SSL* ssl_;
  std::string head_;
  bool keep_alive_ = false;
};

class HttpsTestServer {
public:
  using Handler = std::function<void(Exchange&)>;

  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  void route(const std::string& path, Handler handler);
  // Serves more than one request on a connection; handlers must then declare their lengths.
  void keep_alive(bool on) { keep_alive_ = on; }
  // With keep-alive: a connection's second request is received and recorded, then the
  // connection is closed unanswered, as a server does that dropped a kept-alive connection
  // while the request was on its way.
  void drop_second_requests(bool on) { drop_second_ = on; }
  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  // The root certificate that signed the server's certificate (PEM).
  const std::string& root_pem() const { return root_pem_; }
  // The requests received so far, in order: each head with the body it declared.
  std::vector<std::string> requests() const;
  // How many connections were accepted.
  std::size_t connections() const;

private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  std::string root_pem_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> keep_alive_{false};
  std::atomic<bool> drop_second_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// An HTTP proxy on 127.0.0.1 that only tunnels (CONNECT), one connection at a time, and records
// the targets. With a delay it answers each CONNECT that much later: to the client, a slow
// connect.
class ConnectProxy {
public:
  explicit ConnectProxy(std::chrono::milliseconds delay = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  std::uint16_t port() const { return port_; }
  std::vector<std::string> targets() const;

private:
  void run();
  void tunnel(int client);

  const std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace mirvel::testing
