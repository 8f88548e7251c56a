/*
 * Runs each https GET on a curl handle of its own. CurlHttps::get sets the options and blocks in
 * curl_easy_perform, which calls back meanwhile: head lines and body pieces go to the receiver,
 * and the progress callback looks at the stop token. These callbacks share one Transfer on get's
 * stack. They end a transfer through their return value, which curl turns into an error code, and
 * kind_of maps that code to the error's kind.
 */
#include "platform/https.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/backend_linux.h"

namespace mirvel::platform {

namespace {

// When curl cannot load this bundle, the transfer fails with CURLE_SSL_CACERT_BADFILE, reported as
// access_denied.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

void init_curl_once() {
  // Transfers may start on several threads at once; the others wait here until the first has
  // finished curl's global setup.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  CURL* curl = nullptr;
  HttpsReceiver* receiver = nullptr;
  std::stop_token stop;
  bool stopped = false;

  HttpsHead head() const {
    HttpsHead h;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.status);
    // curl reports -1 when no length was declared, which leaves `length` empty; a declared 0 is
    // kept as 0.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) h.length = static_cast<std::uint64_t>(length);
    return h;
  }
};

// Ends the transfer when the caller asks it to stop.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // curl calls this about once a second even when no data moves, so a stop is noticed during a
  // silent wait too.
  if (!t->stop.stop_requested()) return 0;
  t->stopped = true;
  return 1;
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Any count other than `n` is a failure to curl: 0 gives CURLE_WRITE_ERROR, which kind_of
  // reports as cancelled.
  return t->receiver->head_line(std::string_view(data, n)) ? n : 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  return t->receiver->body(t->head(), std::string_view(data, n)) ? n : 0;
}

// curl runs this after loading its own roots into the context, so the certificate joins them
// rather than replacing them. Only the first certificate in the text is read.
CURLcode add_root_callback(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_SSL_CERTPROBLEM;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int ok = X509_STORE_add_cert(store, cert);
  // The store holds its own reference, so ours is dropped whether or not the add worked.
  X509_free(cert);
  return ok == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return ErrorKind::cancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::access_denied;
    default:
      return ErrorKind::other;
  }
}

}  // namespace

std::string https_url_host(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string host;
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  // curl keeps the brackets of an IPv6 literal: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

namespace {

class CurlHttps : public Https {
public:
  Result<HttpsHead> get(const HttpsGet& request, HttpsReceiver& receiver) override;
};

Result<HttpsHead> CurlHttps::get(const HttpsGet& request, HttpsReceiver& receiver) {
  init_curl_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Error(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.receiver = &receiver;
  t.stop = request.stop;
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirect targets have a protocol list of their own, so the limit is set for them as well.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, kSystemRoots);
  // Explicit in both cases, so proxy variables in the process environment never apply.
  curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's own head is no answer
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // No wait without a bound: a silent server ends the transfer; a slow one that still sends
  // goes on.
  const long stall = std::max<long>(1, static_cast<long>(request.stall_timeout.count()));
  // curl takes 0 as its own default of 300 seconds, hence the least value of 1.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::max<long>(1, static_cast<long>(request.connect_timeout.count())));
  // Fewer than 1 byte a second over `stall` seconds ends the transfer as timed out. A time of 0
  // would switch this check off, so `stall` is at least 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
  // curl leaves progress calls off by default; without this the stop token would not be looked at.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!request.extra_root_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_root_callback);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &request.extra_root_pem);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // curl does not fill `detail` for every failure; the code's general text stands in then.
    std::string why = *detail ? std::string(detail) : std::string(curl_easy_strerror(rc));
    return Error(std::move(why), t.stopped ? ErrorKind::cancelled : kind_of(rc));
  }
  // An HTTP error status is still a success here: a 404 received whole returns a head with status
  // 404, for the caller to judge.
  return t.head();
}

}  // namespace

std::unique_ptr<Https> linux_backend::make_https() { return std::make_unique<CurlHttps>(); }

}  // namespace mirvel::platform
