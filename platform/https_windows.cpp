/*
 * Runs an HTTPS GET over WinHTTP and streams the answer to the caller's receiver. A session is
 * opened once, then each pass of a loop cracks the current address, sends one request and hands
 * over its head lines. A redirect replaces the address and starts the next pass; any other answer
 * has its body read piece by piece, and its head is returned. The request under way sits in a slot
 * shared with the stop callback and the extra-root check, so failures are asked against both
 * before they are reported.
 */
#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <vector>

#include "platform/backend_windows.h"
#include "platform/https.h"
#include "platform/wide_text_windows.h"
#include "platform/winhttp_windows.h"

namespace mirvel::platform {

namespace {

using winhttp::Certificate;
using winhttp::ExtraRootCheck;
using winhttp::Internet;
using winhttp::query_text;
using winhttp::RequestSlot;

std::optional<winhttp::CrackedUrl> crack(const std::string& url) {
  // The comparison is case-sensitive and runs for redirect targets as well as for the caller's
  // URL.
  if (!url.starts_with("https://")) return std::nullopt;
  return winhttp::crack_https_url(url);
}

// The address a Location names, seen from `base`; only https is followed.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  if (location.starts_with("https://")) return location;
  if (location.find("://") != std::string::npos) return std::nullopt;
  // The search starts behind the scheme's own slashes. A base without a path gives npos, and the
  // origin is then the whole base.
  const size_t authority_end = base.find('/', std::string_view("https://").size());
  const std::string origin = base.substr(0, authority_end);
  // This must be tested before the single slash, or "//host/f" would be glued to the old origin as
  // a path.
  if (location.starts_with("//")) return "https:" + location;
  if (location.starts_with("/")) return origin + location;
  std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  // The query goes first because it may hold slashes: from "/x/y?q=a/b" and the location "z", the
  // path is cut to "/x/y", then to "/x/", giving "/x/z". With the query kept, the result would be
  // "/x/y?q=a/z".
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool is_followed(long status) {
  // Other statuses, 304 and 201 among them, count as final answers even when they carry a
  // Location.
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpsHead read_head(HINTERNET request) {
  HttpsHead head;
  head.status = winhttp::status_code(request);
  if (auto length = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
    const std::string text = utf8_text(*length);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range) {
      // A length too large for 64 bits still counts as announced, so the final byte count falls
      // short of it and the transfer fails. Text with anything after the digits, such as "12, 12",
      // leaves the length unset.
      head.length = UINT64_MAX;
    } else if (ec == std::errc() && ptr == text.data() + text.size()) {
      head.length = n;
    }
  }
  return head;
}

}  // namespace

// Gives an empty string when the URL cannot be cracked. The scheme is not checked here. The host
// pointer in `parts` points into `wide`, which must therefore outlive it.
std::string https_url_host(const std::string& url) {
  std::wstring wide = wide_text(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || !parts.lpszHostName) return {};
  std::string host = utf8_text(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
  // An IPv6 literal loses its brackets: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

namespace {

class WinHttpHttps : public Https {
public:
  Result<HttpsHead> get(const HttpsGet& get, HttpsReceiver& receiver) override;
};

Result<HttpsHead> WinHttpHttps::get(const HttpsGet& get, HttpsReceiver& receiver) {
  auto failed = [](std::string text, ErrorKind kind = ErrorKind::other) { return Error(std::move(text), kind); };
  auto last = [] { return winhttp::last_error(); };

  // The proxy comes from the caller alone; the system's and WinHTTP's own settings never apply.
  Result<Internet> opened = winhttp::open_session(get.proxy, get.connect_timeout, get.stall_timeout);
  if (!opened) return std::move(opened).error();
  Internet session = std::move(opened).value();
  const DWORD connect = winhttp::millis(get.connect_timeout);
  const DWORD stall = winhttp::millis(get.stall_timeout);

  Certificate extra_root;
  if (!get.extra_root_pem.empty()) {
    extra_root = winhttp::read_root(get.extra_root_pem);
    if (!extra_root) return failed("The extra root certificate cannot be read");
  }

  RequestSlot slot;
  // Declared after `slot`, so it is destroyed first, and its destructor waits for a callback
  // running on another thread. If the stop was requested already, the callback runs right here and
  // the first hold() reports it.
  std::stop_callback on_stop(get.stop, [&] { slot.stop(); });
  ExtraRootCheck check(extra_root.get(), slot);
  // A stop or a refused certificate can surface as a plain WinHTTP failure, so the cause is looked
  // up here. The stop is asked first and wins when both apply.
  auto ended = [&](Error e) -> Error {
    if (slot.stopped()) return Error(e.outermost(), ErrorKind::cancelled);
    if (check.refused()) return Error("The server's certificate is not trusted", ErrorKind::access_denied);
    return e;
  };

  // Redirects are followed here rather than by WinHTTP, so that each hop is judged alike on
  // every system: https only, at most ten.
  std::string address = get.url;
  for (int hop = 0;; ++hop) {
    const std::optional<winhttp::CrackedUrl> url = crack(address);
    if (!url) return failed("Not an https URL: " + address);
    Internet connection(::WinHttpConnect(session.get(), url->host.c_str(), url->port, 0));
    if (!connection) return last();
    // The hop's request goes before its connection.
    struct CloseAtHopEnd {
      RequestSlot& slot;
      // Runs on `continue` and on every return, before `connection` is destroyed, because locals
      // go in reverse order of declaration.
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
    if (extra_root) {
      // Armed anew for each hop, since the request handle is new and the host may have changed.
      if (Status armed = check.arm(request, url->host); !armed) return ended(std::move(armed).error());
    }

    if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &answer_wait, sizeof(answer_wait)) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer_wait, sizeof(answer_wait)) ||
        !::WinHttpReceiveResponse(request, nullptr)) {
      return ended(last());
    }
    // A successful send is not proof that the check ran, so its pass is required before the
    // receiver sees anything.
    if (extra_root && !check.passed()) {
      return ended(failed("The server's certificate was not checked", ErrorKind::access_denied));
    }

    const HttpsHead head = read_head(request);
    if (auto raw = query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
      const std::string text = utf8_text(*raw);
      // Each line keeps its CRLF: "HTTP/1.1 200 OK" and its ending take 17 characters, so the next
      // line starts at 17. Redirect answers pass through here too, so the receiver gets the head
      // lines of each hop.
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
      // `hop` counts the redirects already followed, so the eleventh request may still be
      // answered, but not redirected again.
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
    // A stop may arrive without failing a read, so a body read to its end is still reported as
    // cancelled.
    if (slot.stopped()) return failed("The transfer was stopped", ErrorKind::cancelled);
    // An early end can look like a normal one to the read loop; only the count tells. With 1000
    // bytes announced and 600 received this fails, though the receiver already has the 600.
    if (head.length && received < *head.length) {
      return failed("The connection ended after " + std::to_string(received) + " of " +
                    std::to_string(*head.length) + " bytes");
    }
    // An HTTP error status such as 404 is returned as a success; judging it is left to the caller.
    return head;
  }
}

}  // namespace

std::unique_ptr<Https> windows_backend::make_https() { return std::make_unique<WinHttpHttps>(); }

}  // namespace mirvel::platform
