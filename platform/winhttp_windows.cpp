/*
 * Wraps the WinHTTP and certificate calls behind an HTTPS request, turning their failures into
 * Error values or empty results. A session carries the proxy, protocol and timeout settings; a URL
 * is split into its parts, and status and header text are read from the request handle.
 * ExtraRootCheck lets the handshake pass with an unknown root, then judges the certificate itself
 * before a request is sent, closing the request through its RequestSlot when it refuses. The
 * slot's mutex lets another thread stop or close the request.
 */
#include "platform/winhttp_windows.h"

#include <algorithm>
#include <vector>

#include "platform/wide_text_windows.h"

namespace mirvel::platform::winhttp {

namespace {

struct StoreClose {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};

// The proxy as WinHTTP names one: "host:port" of an http:// URL.
std::optional<std::wstring> proxy_name(const std::string& proxy) {
  // With the scheme gone, "proxy:8080/" becomes "proxy:8080", while "proxy/x" or an empty rest
  // gives nothing.
  constexpr std::string_view kHttp = "http://";
  if (!proxy.starts_with(kHttp)) return std::nullopt;
  std::string rest = proxy.substr(kHttp.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
  return wide_text(rest);
}

// Whether the server's certificate chains to the system's roots or to `root`, and names `host`.
// The extra root is one more chain store, not a trust anchor of the system: a chain that ends in
// a root the system does not know must end in exactly that certificate.
bool server_is_trusted(PCCERT_CONTEXT server, PCCERT_CONTEXT root, const std::wstring& host) {
  std::unique_ptr<void, StoreClose> extra(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!extra || !::CertAddCertificateContextToStore(extra.get(), root, CERT_STORE_ADD_ALWAYS, nullptr)) return false;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  if (!::CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &para, 0, nullptr, &raw)) return false;
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(raw);
  if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) return false;
  const DWORD errors = chain->TrustStatus.dwErrorStatus;
  // The status is a set of bits, so the equality test lets an unknown root through only as the
  // sole error: 0x20 goes on to the comparison, while 0x21, with a certificate out of its dates as
  // well, is refused.
  if (errors == CERT_TRUST_IS_UNTRUSTED_ROOT) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    if (!::CertCompareCertificate(X509_ASN_ENCODING, top->pCertInfo, root->pCertInfo)) return false;
  } else if (errors != CERT_TRUST_NO_ERROR) {
    return false;
  }

  // Building the chain does not look at the host name; this policy check does, and must be told to
  // accept the unknown root matched above.
  HTTPSPolicyCallbackData ssl{};
  ssl.cbStruct = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.dwFlags = errors == CERT_TRUST_NO_ERROR ? 0 : CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) return false;
  // The call's return value says only that the check ran; the verdict is in dwError.
  return status.dwError == 0;
}

}  // namespace

std::string error_text(DWORD code) {
  // FormatMessageW allocates this buffer, so LocalFree must release it. WinHTTP's own messages are
  // stored in winhttp.dll, hence the module handle.
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg(buf ? buf : L"", n);
  if (buf) ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
  std::string text = msg.empty() ? "The HTTP request failed" : utf8_text(msg);
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

ErrorKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return ErrorKind::cancelled;
    case ERROR_WINHTTP_TIMEOUT:
      return ErrorKind::timed_out;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      return ErrorKind::access_denied;
    default:
      return ErrorKind::other;
  }
}

// Call it straight after the failing call, before another one changes the thread's last error.
Error last_error() {
  const DWORD code = ::GetLastError();
  return Error(error_text(code), kind_of(code));
}

DWORD millis(std::chrono::seconds s) {
  // The lower bound keeps a zero from reaching WinHTTP, where it means no timeout; the upper one
  // gives 86,400,000 ms, which still fits an int.
  return static_cast<DWORD>(std::clamp<long long>(s.count(), 1, 24 * 3600) * 1000);
}

Result<Internet> open_session(const std::string& proxy, std::chrono::seconds connect, std::chrono::seconds stall) {
  std::optional<std::wstring> name;
  if (!proxy.empty()) {
    name = proxy_name(proxy);
    if (!name) return Error("Unsupported proxy: " + proxy);
  }
  Internet session(::WinHttpOpen(nullptr, name ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 name ? name->c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return last_error();
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    // Systems without TLS 1.3 refuse its flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      return last_error();
    }
  }
  const int connect_ms = static_cast<int>(millis(connect));
  // Name resolution, connecting and sending each get the whole connect time; stall limits the wait
  // for received data.
  if (!::WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, connect_ms, static_cast<int>(millis(stall)))) {
    return last_error();
  }
  return session;
}

std::optional<CrackedUrl> crack_https_url(const std::string& url) {
  std::wstring wide = wide_text(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 with a null pointer makes WinHttpCrackUrl point into wide instead of copying,
  // so wide must live until the parts are assigned below.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) return std::nullopt;
  CrackedUrl u;
  u.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  u.port = parts.nPort;
  if (parts.lpszUrlPath) u.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) u.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment belongs to the reader, never to the request.
  u.path = u.path.substr(0, u.path.find(L'#'));
  // A path "/a" with the extra text "?b=1#c" has become "/a?b=1" by now; a URL with neither path
  // nor query asks for "/".
  if (u.path.empty()) u.path = L"/";
  // The search for '@' ends at the first '/', '?' or '#' after the "//", so "u@host/x" counts and
  // "host/@x" does not.
  u.has_user_info = parts.dwUserNameLength > 0 || parts.dwPasswordLength > 0 ||
                    wide.substr(0, wide.find_first_of(L"/?#", wide.find(L"//") + 2)).find(L'@') != std::wstring::npos;
  return u;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  // The sizing call is expected to fail with just this error. Sizes are in bytes: for "text/html"
  // the first is 20 with the NUL and the second 18 without it, so the text is cut to 9 characters.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

long status_code(HINTERNET request) {
  DWORD code = 0;
  DWORD size = sizeof(code);
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return static_cast<long>(code);
}

Certificate read_root(const std::string& pem) {
  // The first pass measures and the second decodes. The text needs its BEGIN and END lines; what
  // cannot be decoded gives a null certificate.
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
    return nullptr;
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr)) {
    return nullptr;
  }
  return Certificate(::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size));
}

// A stop may come before the request exists: the handle is then closed at once, and false tells
// the caller not to use it. The slot closes what it holds, so the handle must not be closed
// elsewhere.
bool RequestSlot::hold(HINTERNET request) {
  std::lock_guard lock(mu_);
  request_ = request;
  if (stopped_) close_locked();
  return !stopped_;
}

void RequestSlot::close() {
  std::lock_guard lock(mu_);
  close_locked();
}

// Unlike close, this lasts: a request held later is closed too.
void RequestSlot::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  close_locked();
}

bool RequestSlot::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

// Call with mu_ held. Clearing the handle makes a second close do nothing.
void RequestSlot::close_locked() {
  if (request_) ::WinHttpCloseHandle(request_);
  request_ = nullptr;
}

Status ExtraRootCheck::arm(HINTERNET request, const std::wstring& host) {
  host_ = host;
  checked_ = refused_ = false;
  // The handshake would fail on a root the system does not know before on_status could judge it,
  // so that one error is ignored here and the decision left to the callback.
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  // WinHTTP hands this address back to on_status, so the object must stay in place while the
  // request lives.
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
  if (!::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)) ||
      !::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) ||
      ::WinHttpSetStatusCallback(request, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK) {
    return last_error();
  }
  return ok_status();
}

// Called before each request goes out on a connection whose handshake is done: the one place
// the server's certificate can be judged before any answer is read.
void CALLBACK ExtraRootCheck::on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<ExtraRootCheck*>(context);
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof(raw);
  bool ok = ::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) && raw;
  Certificate server(raw);
  if (ok) ok = server_is_trusted(server.get(), check->root_, check->host_);
  if (ok) {
    check->checked_ = true;
    return;
  }
  // Set before the request is closed, so the flag already stands when the pending call fails. The
  // close takes the slot's mutex, so a call that can trigger this callback must not be made with
  // it held.
  check->refused_ = true;
  check->checked_ = false;
  check->slot_->close();
}

}  // namespace mirvel::platform::winhttp
