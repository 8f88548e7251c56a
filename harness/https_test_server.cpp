/*
 * Answers HTTPS requests and CONNECT tunnels on loopback ports for tests, each from an accept
 * thread that polls in 20 ms steps so that it notices its stop flag. The HTTPS side makes its
 * certificates in the constructor, gives each accepted connection a thread, and finds a request's
 * handler under the mutex that also guards the recorded requests and the thread list. A handler
 * answers through an Exchange, which borrows the connection's SSL for that one request. The proxy
 * side tunnels on the accept thread itself, so a second client waits until the first tunnel ends.
 */
#include "harness/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace mirvel::testing {

namespace {

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is copied from the issuer, so the key must be set before this runs. X509_add_ext
// stores a copy, hence the free here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names and signs itself as a CA; with one it becomes a server
// certificate signed by issuer_key. The caller frees the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour back keeps the certificate valid for a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  // The subject must be filled in first, since a self-signed certificate copies its own name here.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    // A client that connects to an address checks it against this IP entry, not against the common
    // name.
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // The signature covers all fields and extensions, so anything added after it would break
  // verification.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// The memory BIO owns the bytes behind `data`, so they are copied into the string before it is
// freed.
std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

void close_listener(int fd) { ::close(fd); }

// The port in the zeroed address is 0, which lets the system choose one; getsockname then writes
// the chosen port back into the same structure. A failure closes the socket before throwing.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Goes on after a short write until nothing is left; empty data succeeds without touching the
// connection.
bool Exchange::write(std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Extra headers must each end in "\r\n", because the last one added here is the blank line that
// ends the head. A 404 without a body becomes "HTTP/1.1 404 Not Found", "Connection: close",
// "Content-Length: 0" and the blank line.
void Exchange::respond(std::string_view status, std::string_view body, bool declare_length,
                       std::string_view extra_headers) {
  std::string head = "HTTP/1.1 " + std::string(status) + (keep_alive_ ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
  if (declare_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += std::string(extra_headers) + "\r\n";
  // One write: a kept-alive client would otherwise wait out a delayed acknowledgement.
  write(head + std::string(body));
}

// `declared` is never compared with `total`: declaring 100 and sending 60 reaches the client as a
// body cut short. With no declared length, only the end of the connection marks the end of the
// body.
void Exchange::respond_stream(std::uint64_t total, std::optional<std::uint64_t> declared,
                              const std::function<void(std::uint64_t, char*, std::size_t)>& fill) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  if (declared) head += "Content-Length: " + std::to_string(*declared) + "\r\n";
  if (!write(head + "\r\n")) return;
  std::string buf(65536, '\0');
  for (std::uint64_t off = 0; off < total;) {
    // A total of 150000 goes out as 65536, 65536 and 18928 bytes. The minimum is taken in 64 bits,
    // before narrowing.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
    fill(off, buf.data(), n);
    if (!write(std::string_view(buf.data(), n))) return;
    off += n;
  }
}

HttpsTestServer::HttpsTestServer() {
  // A client that goes away mid-body must end a write, not the test program.
  ::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* root_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* root = make_cert(root_key, "Mirvel Test Root", nullptr, nullptr, 1);
  X509* leaf = make_cert(server_key, "127.0.0.1", root, root_key, 2);
  root_pem_ = to_pem(root);

  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, leaf);
  SSL_CTX_use_PrivateKey(ctx_, server_key);
  // The context holds its own references to the leaf and its key, so the local ones can go. The
  // root is not given to the context: clients have to trust root_pem_ themselves.
  X509_free(leaf);
  X509_free(root);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(root_key);

  listen_fd_ = listen_on_loopback(port_);
  // Started last, as the thread uses the context and the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first so that connections_ no longer grows and can be walked without the
// mutex. Serving threads use the context until they are joined, so it is freed after them; a
// thread waiting on an open connection is joined only once its client sends or closes.
HttpsTestServer::~HttpsTestServer() {
  stop_ = true;
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

// Replaces an earlier handler of the same path. A request already being answered keeps the copy it
// took.
void HttpsTestServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

std::string HttpsTestServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Finished threads stay in the list until the destructor joins them, so its size counts every
// connection accepted.
std::size_t HttpsTestServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void HttpsTestServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout and an error both lead back to the stop flag.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// The declared body length of a request head, 0 without one.
std::size_t declared_length(const std::string& head) {
  // Starting at the first line break skips the request line; each further round looks at one
  // header line.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = std::string_view(head).substr(at + 2);
    line = line.substr(0, line.find("\r\n"));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive. The unsigned cast keeps tolower defined for bytes above
    // 127.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") return std::stoul(std::string(line.substr(colon + 1)));
  }
  return 0;
}

}  // namespace

void HttpsTestServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // Outlives a single request: bytes read beyond one request begin the next.
    std::string pending;
    char buf[4096];
    int served = 0;
    for (bool more = true; more; ++served) {
      while (pending.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
      }
      size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string head = pending.substr(0, end + 4);
      const size_t length = declared_length(head);
      // A client that leaves mid-body ends this loop, and the request is recorded as far as it
      // came.
      while (pending.size() < head.size() + length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
      }
      std::string request = pending.substr(0, head.size() + length);
      pending.erase(0, request.size());

      std::string path;
      size_t sp1 = head.find(' ');
      size_t sp2 = head.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      // "GET /a?x=1 HTTP/1.1" yields "/a?x=1" between the two blanks, and "/a" here.
      path = path.substr(0, path.find('?'));
      Handler handler;
      {
        // The handler is copied out and run after the lock is released, so it may itself call
        // route() or requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto it = routes_.find(path);
        if (it != routes_.end()) handler = it->second;
      }
      // `served` is 0 for the first request, which is therefore still answered; a later one has
      // been recorded above before the connection ends.
      if (served > 0 && drop_second_) break;
      // Read once per request, so the Connection header and this loop agree even if the setting
      // changes meanwhile.
      more = keep_alive_;
      Exchange ex(ssl, head, more);
      if (handler) {
        handler(ex);
      } else {
        ex.respond("404 Not Found", "");
      }
    }
    // Sends the TLS close notice, by which a client tells a finished body from a cut connection.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

ConnectProxy::ConnectProxy(std::chrono::milliseconds delay) : delay_(delay) {
  fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

// A tunnel in progress is finished first, since it runs on the thread joined here.
ConnectProxy::~ConnectProxy() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) tunnel(client);
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string target = head.substr(0, head.find(' ', 8)).substr(std::min<size_t>(8, head.size()));
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
  if (head.starts_with("CONNECT ") && ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::this_thread::sleep_for(delay_);
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
    for (bool open = true; open;) {
      pollfd ps[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      // Five seconds without traffic in either direction end the tunnel.
      if (::poll(ps, 2, 5000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        // A hang-up is read as well: recv then delivers what is left, or the 0 that closes the
        // tunnel.
        if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
        // ps[1 - i] is the other side. The end of one direction ends both.
        if (n <= 0 || ::send(ps[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
    }
  }
  ::close(up);
  ::close(client);
}

}  // namespace mirvel::testing
