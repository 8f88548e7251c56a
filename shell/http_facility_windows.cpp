// The page's HTTP facility over WinHTTP. Each sent request runs on a thread of its own with a
// session and a connection of its own that is never kept, so no request is sent twice on a
// connection the server had dropped; redirects, WinHTTP's own cookies and its automatic
// sign-in are off, so a request and its bearer token never leave the API host. Cookies live in
// the facility's own jar (shell/cookie_jar.h), written owner-only on each change.
//
// A cancel closes the request's handle and answers the send at once: Windows ends a call blocked
// on a closed handle, but wine lets it run to its time limit, and the page must not wait for it.
// The thread itself is joined when the facility goes away.

#include "shell/http_facility.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/ascii_text.h"
#include "platform/file_replacement.h"
#include "platform/files.h"
#include "shell/http_requests.h"
#include "platform/wide_text_windows.h"
#include "platform/winhttp_windows.h"
#include "shell/cookie_jar.h"
#include "shell/http_scope_windows.h"

#ifndef WINHTTP_OPTION_DECOMPRESSION
#define WINHTTP_OPTION_DECOMPRESSION 118
#define WINHTTP_DECOMPRESSION_FLAG_ALL 0x00000003
#endif

namespace mirvel::shell {
namespace {

namespace winhttp = platform::winhttp;
using platform::utf8_text;
using platform::wide_text;

#ifdef MIRVEL_TEST_HOOKS
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

constexpr std::string_view kCancelled = "request cancelled";
constexpr std::string_view kTooLarge = "response too large";

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The head's lines after the status line: names and values as received, folded lines joined.
HeaderList header_lines(std::string_view raw) {
  HeaderList headers;
  bool status_line = true;
  while (!raw.empty()) {
    size_t end = raw.find("\r\n");
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 2);
    if (status_line) {
      status_line = false;
      continue;
    }
    if (line.empty()) continue;
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      std::string& value = headers.back().second;
      value += ' ';
      value += trim_blanks(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return headers;
}

struct Transfer {
  uint64_t id = 0;
  HttpRequest request;
  ParsedUrl url;

  // Guarded by the facility's mutex.
  enum class State { opened, running, finished } state = State::opened;
  bool failed = false;
  bool body_taken = false;
  std::function<void(Result<HttpResponseHead>)> done;
  std::string body;

  winhttp::RequestSlot slot;
};

}  // namespace

struct HttpFacility::Impl {
  HttpSettings settings;
  std::optional<std::string> broken;  // why no request can be made at all
  winhttp::Certificate extra_root;

  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Transfer>> requests;
  std::map<uint64_t, std::shared_ptr<Transfer>> running;
  uint64_t next_id = 1;
  bool stopping = false;
  struct Worker {
    std::thread thread;
    bool ended = false;  // guarded by mu
  };
  std::list<Worker> workers;

  std::mutex jar_mu;
  CookieJar jar;

  void load_cookies() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(settings.cookie_file, ec)) return;
    Result<std::string> text = settings.files->read_whole_file(settings.cookie_file);
    if (!text) return;
    jar.load(*text, now_seconds());
    // Written back at once, owner-only: a jar left open to others from elsewhere is narrowed
    // before the program goes on with it.
    std::lock_guard lock(jar_mu);
    save_cookies();
  }

  // With jar_mu held.
  void save_cookies() {
    if (settings.cookie_file.empty() || !settings.files) return;
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(settings.cookie_file).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::exists(folder, ec)) (void)settings.files->ensure_private_dir(folder);
    // A failed write keeps the cookies for this run; the next change tries again.
    (void)platform::replace_file(*settings.files, settings.cookie_file, jar.file_text(now_seconds()),
                                 platform::FileAccess::owner_only);
  }

  // Runs the request's callback once, outside the lock, unless a cancel answered it already.
  void finish(const std::shared_ptr<Transfer>& t, Result<HttpResponseHead> result) {
    std::function<void(Result<HttpResponseHead>)> done;
    {
      std::lock_guard lock(mu);
      running.erase(t->id);
      t->state = Transfer::State::finished;
      if (!result) {
        t->failed = true;
        if (auto it = requests.find(t->id); it != requests.end() && it->second == t) requests.erase(it);
      }
      done = std::exchange(t->done, nullptr);
    }
    if (done) done(std::move(result));
  }

  Result<HttpResponseHead> transfer(Transfer& t) {
    const winhttp::CrackedUrl& url = cracked_url(t.url);
    const std::string proxy = settings.proxy_for ? settings.proxy_for(t.url.host()) : std::string();
    const std::chrono::seconds stall = std::max(std::chrono::seconds(1), settings.stall_timeout);
    Result<winhttp::Internet> session = winhttp::open_session(proxy, stall, stall);
    if (!session) return std::move(session).error();
    winhttp::Internet connection(::WinHttpConnect(session->get(), url.host.c_str(), url.port, 0));
    if (!connection) return winhttp::last_error();
    // The request goes before its connection.
    struct CloseAtEnd {
      winhttp::RequestSlot& slot;
      ~CloseAtEnd() { slot.close(); }
    } close_at_end{t.slot};
    const std::wstring method = wide_text(t.request.method);
    HINTERNET request = ::WinHttpOpenRequest(connection.get(), method.c_str(), url.path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!request) return winhttp::last_error();
    if (!t.slot.hold(request)) return Error(std::string(kCancelled));
    auto ended = [&](Error e, const winhttp::ExtraRootCheck* check) -> Error {
      if (t.slot.stopped()) return Error(std::string(kCancelled));
      if (check && check->refused()) return Error("the server's certificate is not trusted", ErrorKind::access_denied);
      return e;
    };

    // Wine waits for the answer's head under the limits in force when the request went out.
    DWORD wait = winhttp::millis(stall);
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof(wait)) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof(wait))) {
      return ended(winhttp::last_error(), nullptr);
    }
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE |
                WINHTTP_DISABLE_AUTHENTICATION;
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy)) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof(off))) {
      return ended(winhttp::last_error(), nullptr);
    }
    // Compressed answers where the system decodes them; older systems refuse the option and
    // then ask for none.
    DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
    (void)::WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof(decompression));
    winhttp::ExtraRootCheck check(extra_root.get(), t.slot);
    if (extra_root) {
      if (Status armed = check.arm(request, url.host); !armed) return ended(std::move(armed).error(), nullptr);
    }

    std::string headers;
    for (const auto& [name, value] : t.request.headers) headers += name + ": " + value + "\r\n";
    {
      std::lock_guard lock(jar_mu);
      const std::string cookies = jar.header_for(t.url.host(), utf8_text(url.path), now_seconds());
      if (!cookies.empty()) headers += "Cookie: " + cookies + "\r\n";
    }
    const std::wstring wide_headers = wide_text(headers);
    const std::string& method_text = t.request.method;
    const bool sends_length = method_text == "POST" || method_text == "PUT" || method_text == "PATCH";
    const std::string body = t.request.body.value_or(std::string());
    const DWORD body_size = static_cast<DWORD>(body.size());
    // A method that carries a body declares its length even when it is empty.
    if (sends_length && body.empty()) {
      if (!::WinHttpAddRequestHeaders(request, L"Content-Length: 0", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD)) {
        return ended(winhttp::last_error(), nullptr);
      }
    }
    if (!::WinHttpSendRequest(request, wide_headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide_headers.c_str(),
                              static_cast<DWORD>(wide_headers.size()),
                              body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), body_size,
                              body_size, 0) ||
        !::WinHttpReceiveResponse(request, nullptr)) {
      return ended(winhttp::last_error(), &check);
    }
    if (extra_root && !check.passed()) {
      return ended(Error("the server's certificate was not checked", ErrorKind::access_denied), &check);
    }

    HttpResponseHead head;
    head.status = winhttp::status_code(request);
    if (auto text = winhttp::query_text(request, WINHTTP_QUERY_STATUS_TEXT)) head.status_text = utf8_text(*text);
    if (auto raw = winhttp::query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) head.headers = header_lines(utf8_text(*raw));
    bool cookies_changed = false;
    {
      std::lock_guard lock(jar_mu);
      for (const auto& [name, value] : head.headers) {
        if (!equals_ignoring_ascii_case(name, "set-cookie")) continue;
        jar.take(value, t.url.host(), utf8_text(url.path), now_seconds());
        cookies_changed = true;
      }
      if (cookies_changed) save_cookies();
    }
    head.url = t.request.url;

    std::string received;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      DWORD n = 0;
      if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) {
        return ended(winhttp::last_error(), &check);
      }
      if (n == 0) break;
      if (n > settings.max_response_bytes - received.size()) return Error(std::string(kTooLarge));
      received.append(buffer.data(), n);
    }
    if (t.slot.stopped()) return Error(std::string(kCancelled));
    {
      std::lock_guard lock(mu);
      t.body = std::move(received);
    }
    return head;
  }

  void run(const std::shared_ptr<Transfer>& t, Worker* self) {
    Result<HttpResponseHead> result = transfer(*t);
    finish(t, std::move(result));
    std::lock_guard lock(mu);
    self->ended = true;
  }

  // With mu held: the threads of requests that ended, joined (they are past their last lock).
  void reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->ended) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

HttpFacility::HttpFacility(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.settings = std::move(settings);
  if (!kTestBuild && (!m.settings.extra_ca_file.empty() || !m.settings.connect_to.empty())) {
    m.broken = "test settings in a product build";
  } else if (!m.settings.connect_to.empty()) {
    m.broken = "connect_to is not carried out by WinHTTP";
  } else if (!m.settings.extra_ca_file.empty()) {
    Result<std::string> pem = m.settings.files ? m.settings.files->read_whole_file(m.settings.extra_ca_file)
                                               : Result<std::string>(Error("no files"));
    if (pem) m.extra_root = winhttp::read_root(*pem);
    if (!m.extra_root) m.broken = "the extra root certificate cannot be read";
  }
  if (!m.settings.cookie_file.empty() && m.settings.files) m.load_cookies();
}

HttpFacility::~HttpFacility() {
  Impl& m = *impl_;
  std::vector<std::shared_ptr<Transfer>> pending;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    for (auto& [id, t] : m.running) pending.push_back(t);
  }
  for (const auto& t : pending) {
    t->slot.stop();
    std::function<void(Result<HttpResponseHead>)> done;
    {
      std::lock_guard lock(m.mu);
      done = std::exchange(t->done, nullptr);
    }
    if (done) done(Error(std::string(kCancelled)));
  }
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(m.mu);
    workers.swap(m.workers);
  }
  for (auto& w : workers) w.thread.join();
}

Result<uint64_t> HttpFacility::open(HttpRequest request) {
  Result<ParsedUrl> url = check_api_url(request.url, impl_->settings.api);
  if (!url) return std::move(url).error();
  if (Status admitted = admit_http_request(request); !admitted) return std::move(admitted).error();

  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->url = std::move(url).value();
  std::lock_guard lock(impl_->mu);
  t->id = impl_->next_id++;
  impl_->requests[t->id] = t;
  return t->id;
}

void HttpFacility::send(uint64_t id, std::function<void(Result<HttpResponseHead>)> done) {
  Impl& m = *impl_;
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(m.mu);
    m.reap();
    auto it = m.requests.find(id);
    if (it == m.requests.end() || it->second->state != Transfer::State::opened) {
      refusal = "no request " + std::to_string(id);
    } else if (m.broken || m.stopping) {
      refusal = m.broken ? *m.broken : std::string(kCancelled);
      m.requests.erase(it);
    } else {
      std::shared_ptr<Transfer> t = it->second;
      t->state = Transfer::State::running;
      t->done = std::move(done);
      m.running[id] = t;
      Impl::Worker& w = m.workers.emplace_back();
      // The thread starts under the lock, so `w` is in place before it looks.
      w.thread = std::thread([&m, t, self = &w] { m.run(t, self); });
      return;
    }
  }
  done(Error(std::move(*refusal)));
}

Result<std::optional<std::string>> HttpFacility::read(uint64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->requests.find(id);
  if (it == impl_->requests.end() || it->second->state != Transfer::State::finished || it->second->failed) {
    return Error("no response " + std::to_string(id));
  }
  Transfer& t = *it->second;
  if (!t.body_taken) {
    t.body_taken = true;
    return std::optional<std::string>(std::move(t.body));
  }
  impl_->requests.erase(it);  // read to the end: nothing more to keep
  return std::optional<std::string>();
}

void HttpFacility::cancel(uint64_t id) {
  Impl& m = *impl_;
  std::shared_ptr<Transfer> t;
  std::function<void(Result<HttpResponseHead>)> done;
  {
    std::lock_guard lock(m.mu);
    auto it = m.requests.find(id);
    if (it == m.requests.end()) return;
    t = it->second;
    m.requests.erase(it);
    if (t->state != Transfer::State::running) return;
    m.running.erase(id);
    done = std::exchange(t->done, nullptr);
  }
  t->slot.stop();
  if (done) done(Error(std::string(kCancelled)));
}

void HttpFacility::drop(uint64_t id) { cancel(id); }

}  // namespace mirvel::shell
