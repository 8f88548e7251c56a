#pragma once
// What the programs' WinHTTP clients share (the update downloads and the page's HTTP facility):
// a session with the caller's proxy alone and TLS 1.2 or later, WinHTTP's error texts and kinds,
// the request handle a stop closes from another thread, and the check of a server against one
// extra root certificate of a test build. Windows only; includes <winhttp.h>.

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"

namespace mirvel::platform::winhttp {

struct InternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// WinHTTP's message for its own codes, which the system's message table does not hold, with
// the code.
std::string error_text(DWORD code);
ErrorKind kind_of(DWORD code);
// The calling thread's last error as an Error of its kind.
Error last_error();

// Whole seconds, at least 1 and at most a day, as WinHTTP's milliseconds.
DWORD millis(std::chrono::seconds s);

// A session that goes direct, or through `proxy` ("http://host:port") alone: the system's and
// WinHTTP's own proxy settings never apply. TLS 1.2 and 1.3 (1.2 alone where the system has no
// 1.3); connecting, sending and the handshake's reads under `connect`, answers under `stall`.
Result<Internet> open_session(const std::string& proxy, std::chrono::seconds connect, std::chrono::seconds stall);

// An https address as WinHTTP reads it, and so as it will be requested.
struct CrackedUrl {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, without a fragment; "/" for none
  bool has_user_info = false;
};
// Nullopt for a text WinHTTP cannot read, another scheme or no host.
std::optional<CrackedUrl> crack_https_url(const std::string& url);

// Headers of an answer as text (WINHTTP_QUERY_*); nullopt when it has none.
std::optional<std::wstring> query_text(HINTERNET request, DWORD what);
// The answer's status code, 0 when it cannot be read.
long status_code(HINTERNET request);

// The one root certificate a test build trusts besides the system's, from its PEM text.
Certificate read_root(const std::string& pem);

// The request under way, closed once: by its end, by the stop, or by a certificate the check
// refused. A close from another thread ends a call blocked on the handle (Windows; wine lets the
// call run to its time limit).
class RequestSlot {
public:
  ~RequestSlot() { close(); }
  // False when the transfer was stopped already; the request is closed then.
  bool hold(HINTERNET request);
  void close();
  void stop();
  bool stopped();

private:
  void close_locked();
  std::mutex mu_;
  HINTERNET request_ = nullptr;
  bool stopped_ = false;
};

// Holds a request's server to the system's roots or to one extra root, before the request goes
// out: WinHTTP passes a root unknown to the system only so that the check can hold the chain to
// exactly that root. The check must outlive the request.
class ExtraRootCheck {
public:
  ExtraRootCheck(PCCERT_CONTEXT root, RequestSlot& slot) : root_(root), slot_(&slot) {}
  // Arms the check on `request` for a server that must be named `host`.
  Status arm(HINTERNET request, const std::wstring& host);
  // After the request was sent: whether its server passed, or was refused (the request closed).
  bool passed() const { return checked_; }
  bool refused() const { return refused_; }

private:
  static void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD);
  PCCERT_CONTEXT root_;
  RequestSlot* slot_;
  std::wstring host_;
  bool checked_ = false;
  bool refused_ = false;
};

}  // namespace mirvel::platform::winhttp
