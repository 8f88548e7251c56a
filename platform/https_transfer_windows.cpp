#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <vector>

#include "platform/https_transfer.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

struct InternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

struct StoreClose {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// WinHTTP's message for its own codes, which the system's message table does not hold.
std::string winhttp_error_text(DWORD code) {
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

DWORD millis(std::chrono::seconds s) {
  return static_cast<DWORD>(std::clamp<long long>(s.count(), 1, 24 * 3600) * 1000);
}

// The extra root, read once per transfer.
Certificate read_root(const std::string& pem) {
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
  if (errors == CERT_TRUST_IS_UNTRUSTED_ROOT) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    if (!::CertCompareCertificate(X509_ASN_ENCODING, top->pCertInfo, root->pCertInfo)) return false;
  } else if (errors != CERT_TRUST_NO_ERROR) {
    return false;
  }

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
  return status.dwError == 0;
}

// The request under way, closed once: by its hop's end, by the stop, or by a certificate the
// check refused. A close from another thread ends a call blocked on the handle (Windows; wine
// lets the call run to its time limit).
class RequestSlot {
public:
  ~RequestSlot() { close(); }
  // False when the transfer was stopped already; the request is closed then.
  bool hold(HINTERNET request) {
    std::lock_guard lock(mu_);
    request_ = request;
    if (stopped_) close_locked();
    return !stopped_;
  }
  void close() {
    std::lock_guard lock(mu_);
    close_locked();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    close_locked();
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

private:
  void close_locked() {
    if (request_) ::WinHttpCloseHandle(request_);
    request_ = nullptr;
  }
  std::mutex mu_;
  HINTERNET request_ = nullptr;
  bool stopped_ = false;
};

// What the status callback sees of one transfer.
struct Transfer {
  RequestSlot* slot = nullptr;
  PCCERT_CONTEXT extra_root = nullptr;
  std::wstring host;
  bool checked = false;  // the hop's connection passed the check
  bool refused = false;
};

// Called before each request goes out on a connection whose handshake is done, redirects
// included: the one place the server's certificate can be judged before any answer is read.
void CALLBACK status_callback(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* t = reinterpret_cast<Transfer*>(context);
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof(raw);
  bool ok = ::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) && raw;
  Certificate server(raw);
  if (ok) ok = server_is_trusted(server.get(), t->extra_root, t->host);
  if (ok) {
    t->checked = true;
    return;
  }
  t->refused = true;
  t->checked = false;
  t->slot->close();
}

struct Url {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, without a fragment
};

std::optional<Url> crack(const std::string& url) {
  if (!url.starts_with("https://")) return std::nullopt;
  std::wstring wide = wide_text(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) return std::nullopt;
  Url u;
  u.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  u.port = parts.nPort;
  u.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) u.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment belongs to the reader, never to the request.
  u.path = u.path.substr(0, u.path.find(L'#'));
  if (u.path.empty()) u.path = L"/";
  return u;
}

// The address a Location names, seen from `base`; only https is followed.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  if (location.starts_with("https://")) return location;
  if (location.find("://") != std::string::npos) return std::nullopt;
  const size_t authority_end = base.find('/', std::string_view("https://").size());
  const std::string origin = base.substr(0, authority_end);
  if (location.starts_with("//")) return "https:" + location;
  if (location.starts_with("/")) return origin + location;
  std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool is_followed(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

HttpsHead read_head(HINTERNET request) {
  HttpsHead head;
  DWORD code = 0;
  DWORD size = sizeof(code);
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    head.status = static_cast<long>(code);
  }
  if (auto length = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
    const std::string text = utf8_text(*length);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range) {
      head.length = UINT64_MAX;
    } else if (ec == std::errc() && ptr == text.data() + text.size()) {
      head.length = n;
    }
  }
  return head;
}

// The proxy as WinHTTP names one: "host:port" of an http:// URL.
std::optional<std::wstring> proxy_name(const std::string& proxy) {
  constexpr std::string_view kHttp = "http://";
  if (!proxy.starts_with(kHttp)) return std::nullopt;
  std::string rest = proxy.substr(kHttp.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
  return wide_text(rest);
}

}  // namespace

std::string https_url_host(const std::string& url) {
  std::wstring wide = wide_text(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || !parts.lpszHostName) return {};
  std::string host = utf8_text(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

Result<HttpsHead> https_get(const HttpsGet& get, HttpsReceiver& receiver) {
  auto failed = [](std::string text, ErrorKind kind = ErrorKind::other) { return Error(std::move(text), kind); };
  auto last = [] {
    const DWORD code = ::GetLastError();
    return Error(winhttp_error_text(code), kind_of(code));
  };

  // The proxy comes from the caller alone; the system's and WinHTTP's own settings never apply.
  std::optional<std::wstring> proxy;
  if (!get.proxy.empty()) {
    proxy = proxy_name(get.proxy);
    if (!proxy) return failed("Unsupported proxy: " + get.proxy);
  }
  Internet session(::WinHttpOpen(nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 proxy ? proxy->c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return last();
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    // Systems without TLS 1.3 refuse its flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      return last();
    }
  }
  const DWORD connect = millis(get.connect_timeout);
  const DWORD stall = millis(get.stall_timeout);
  if (!::WinHttpSetTimeouts(session.get(), static_cast<int>(connect), static_cast<int>(connect),
                            static_cast<int>(connect), static_cast<int>(stall))) {
    return last();
  }

  Certificate extra_root;
  if (!get.extra_root_pem.empty()) {
    extra_root = read_root(get.extra_root_pem);
    if (!extra_root) return failed("The extra root certificate cannot be read");
  }

  RequestSlot slot;
  std::stop_callback on_stop(get.stop, [&] { slot.stop(); });
  Transfer t;
  t.slot = &slot;
  t.extra_root = extra_root.get();
  auto ended = [&](Error e) -> Error {
    if (slot.stopped()) return Error(e.outermost(), ErrorKind::cancelled);
    if (t.refused) return Error("The server's certificate is not trusted", ErrorKind::access_denied);
    return e;
  };

  // Redirects are followed here rather than by WinHTTP, so that each hop is judged alike on
  // every system: https only, at most ten.
  std::string address = get.url;
  for (int hop = 0;; ++hop) {
    const std::optional<Url> url = crack(address);
    if (!url) return failed("Not an https URL: " + address);
    Internet connection(::WinHttpConnect(session.get(), url->host.c_str(), url->port, 0));
    if (!connection) return last();
    // The hop's request goes before its connection.
    struct CloseAtHopEnd {
      RequestSlot& slot;
      ~CloseAtHopEnd() { slot.close(); }
    } hop_end{slot};
    const wchar_t* accept[] = {L"*/*", nullptr};
    HINTERNET request = ::WinHttpOpenRequest(connection.get(), L"GET", url->path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, accept, WINHTTP_FLAG_SECURE);
    if (!request) return last();
    if (!slot.hold(request)) return failed("The transfer was stopped", ErrorKind::cancelled);

    // The handshake reads under the receive limits, so they are the connect's until the request
    // is out, and the stall's from then on.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD handshake_wait = connect;
    DWORD answer_wait = stall;
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy)) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &handshake_wait, sizeof(handshake_wait)) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &handshake_wait,
                            sizeof(handshake_wait))) {
      return ended(last());
    }
    // Without an extra root WinHTTP's own check against the system's roots decides. With one, a
    // root unknown to the system passes WinHTTP only so that the status callback can hold the
    // chain to exactly that root before the request goes out.
    t.host = url->host;
    t.checked = false;
    if (extra_root) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&t);
      if (!::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)) ||
          !::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) ||
          ::WinHttpSetStatusCallback(request, status_callback, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
              WINHTTP_INVALID_STATUS_CALLBACK) {
        return ended(last());
      }
    }

    if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &answer_wait, sizeof(answer_wait)) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer_wait, sizeof(answer_wait)) ||
        !::WinHttpReceiveResponse(request, nullptr)) {
      return ended(last());
    }
    if (extra_root && !t.checked) {
      return ended(failed("The server's certificate was not checked", ErrorKind::access_denied));
    }

    const HttpsHead head = read_head(request);
    if (auto raw = query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
      const std::string text = utf8_text(*raw);
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find("\r\n", start);
        end = end == std::string::npos ? text.size() : end + 2;
        if (!receiver.head_line(std::string_view(text).substr(start, end - start))) {
          return failed("The receiver ended the transfer", ErrorKind::cancelled);
        }
        start = end;
      }
    }
    if (auto location = query_text(request, WINHTTP_QUERY_LOCATION); location && is_followed(head.status)) {
      if (hop == 10) return failed("More than ten redirects");
      std::optional<std::string> next = resolve_location(address, utf8_text(*location));
      if (!next) return failed("A redirect to an address that is not https: " + utf8_text(*location));
      address = std::move(*next);
      continue;
    }

    std::vector<char> buffer(64 * 1024);
    std::uint64_t received = 0;
    for (;;) {
      DWORD n = 0;
      if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) return ended(last());
      if (n == 0) break;
      received += n;
      if (!receiver.body(head, std::string_view(buffer.data(), n))) {
        return failed("The receiver ended the transfer", ErrorKind::cancelled);
      }
    }
    if (slot.stopped()) return failed("The transfer was stopped", ErrorKind::cancelled);
    if (head.length && received < *head.length) {
      return failed("The connection ended after " + std::to_string(received) + " of " +
                    std::to_string(*head.length) + " bytes");
    }
    return head;
  }
}

}  // namespace mirvel::platform
