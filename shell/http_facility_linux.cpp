/*
 * Gives each request its own easy handle on one multi handle, which a single thread drives.
 * Callers change only a request map and two queues under a mutex, then wake that thread. send()
 * queues an opened request; the thread starts it, collects head and body, marks it finished and
 * runs its callback, after which read() hands over the body. A cancel sets a flag and queues an
 * abort, so the handle is torn down on the thread that uses it. Cookies and TLS sessions sit in a
 * share common to the handles.
 */
#include "shell/http_facility.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/ascii_text.h"
#include "platform/files.h"
#include "shell/http_requests.h"

namespace mirvel::shell {
namespace {

#ifdef MIRVEL_TEST_HOOKS
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

constexpr std::string_view kCancelled = "request cancelled";
// A day in milliseconds, 86,400,000, still fits the int that curl_multi_poll takes.
constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;
constexpr std::string_view kTooLarge = "response too large";

// Global setup must come before other curl calls, and once even if several facilities are built at
// the same time.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Held by shared pointers in the map, the queues and `running`, so it survives the erasing of its
// id while libcurl still has raw pointers to its buffers and URL.
struct Transfer {
  uint64_t id = 0;
  HttpRequest request;
  ParsedUrl url;

  // Guarded by the facility's mutex.
  enum class State { opened, queued, running, finished } state = State::opened;
  bool cancelled = false;
  bool failed = false;
  bool body_taken = false;
  std::function<void(Result<HttpResponseHead>)> done;

  // The transfer thread's, until the state is finished.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  HttpResponseHead head;
  // Filled without the lock. finish() then sets the finished state under the mutex, and read()
  // checks that state under the same mutex before it takes the body.
  std::string body;
  size_t cap = 0;
  bool too_large = false;
  bool* cookies_changed = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  void on_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new status line (after "100 Continue", say) starts the head over.
      head.headers.clear();
      // The text starts after the second space: "HTTP/1.1 404 Not Found" has spaces at 8 and 12,
      // which leaves "Not Found".
      size_t sp = line.find(' ');
      size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      head.status_text = sp2 == std::string_view::npos ? "" : std::string(trim_blanks(line.substr(sp2 + 1)));
      return;
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !head.headers.empty()) {
      // A folded line continues the value above it.
      std::string& value = head.headers.back().second;
      value += ' ';
      value += trim_blanks(line);
      return;
    }
    // The blank line that ends a head has no colon and is dropped. Only the first colon splits, so
    // a value may contain more.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = trim_blanks(line.substr(0, colon));
    if (equals_ignoring_ascii_case(name, "set-cookie")) *cookies_changed = true;
    head.headers.emplace_back(std::string(name), std::string(trim_blanks(line.substr(colon + 1))));
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->on_header_line(std::string_view(data, size * count));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The subtraction cannot wrap, because the body never grows past the cap. With a cap of 100 and
  // 90 bytes held, 10 more fit; 11 end the transfer and none of them is kept.
  if (n > t->cap - t->body.size()) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

// `mu` is held only to change shared state, not across a transfer call or a callback, so callers
// do not wait for the network.
struct HttpFacility::Impl {
  HttpSettings settings;
  std::optional<std::string> broken;  // why no request can be made at all
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  CURL* cookie_keeper = nullptr;  // reads and lists the shared cookies; never transfers

  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Transfer>> requests;
  std::vector<std::shared_ptr<Transfer>> to_start;
  std::vector<std::shared_ptr<Transfer>> to_abort;
  uint64_t next_id = 1;
  bool stopping = false;

  // The transfer thread's.
  std::map<CURL*, std::shared_ptr<Transfer>> running;
  bool cookies_changed = false;
  std::thread thread;

  void load_cookies() {
    namespace fs = std::filesystem;
    const fs::path file = settings.cookie_file;
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    // A file left readable by others from elsewhere is narrowed before it is trusted.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
    Result<std::string> text = settings.files->read_whole_file(file);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // Each line is one cookie as save_cookies() wrote it. Setting it on the keeper puts it in
      // the share, where each transfer finds it. A last line without a newline is taken whole.
      std::string line(trim_blanks(rest.substr(0, nl)));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.empty()) curl_easy_setopt(cookie_keeper, CURLOPT_COOKIELIST, line.c_str());
    }
  }

  void save_cookies() {
    // Cleared before the write, so a failed save is not repeated on every pass of the loop.
    cookies_changed = false;
    if (settings.cookie_file.empty() || !settings.files) return;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(cookie_keeper, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
    std::string text;
    for (curl_slist* l = list; l; l = l->next) (text += l->data) += '\n';
    curl_slist_free_all(list);
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(settings.cookie_file).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::exists(folder, ec)) (void)settings.files->ensure_private_dir(folder);
    // A failed write keeps the cookies for this run; the next change tries again.
    (void)platform::replace_file(*settings.files, settings.cookie_file, text, platform::FileAccess::owner_only);
  }

  // Runs on the transfer thread. The handle is stored in `t` before anything else can fail, so the
  // caller's release() can free a half-built request.
  Status start(Transfer& t) {
    CURL* c = curl_easy_init();
    if (!c) return Error(curl_easy_strerror(CURLE_FAILED_INIT));
    t.easy = c;
    t.cap = settings.max_response_bytes;
    t.cookies_changed = &cookies_changed;
    curl_easy_setopt(c, CURLOPT_CURLU, t.url.handle());
    curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    // A request on a reused connection that the server had dropped is sent again by libcurl on
    // a new one, behind the page's back: an order or a redeemed code would act twice, and the
    // page's own retry rule would count wrong. Each request gets a connection of its own and
    // none is kept; the shared TLS sessions keep the new handshakes short.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on; reads no file
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // At least one second, since libcurl takes 0 as its default connect timeout and as no
    // low-speed check at all. With 30, a transfer below 1 byte per second for 30 seconds fails.
    const long stall = std::max<long>(1, static_cast<long>(settings.stall_timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);

    // Asked without the lock, but on the thread that serves all transfers: a slow answer holds
    // them all up.
    const std::string proxy = settings.proxy_for ? settings.proxy_for(t.url.host()) : std::string();
    // Explicit either way, so proxy variables in the environment never apply.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.extra_ca_file.c_str());
    if (!settings.connect_to.empty()) {
      // libcurl keeps a pointer to this list and to the header list, not copies, so both must live
      // as long as the handle.
      t.connect_to = curl_slist_append(nullptr, settings.connect_to.c_str());
      curl_easy_setopt(c, CURLOPT_CONNECT_TO, t.connect_to);
    }

    for (const auto& [name, value] : t.request.headers) {
      // "Name:" alone would remove a header of libcurl's; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // A bare name removes libcurl's own Expect header, so a large body does not wait for "100
    // Continue".
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.header_list);

    const std::string& method = t.request.method;
    // These methods state a length even without a body: an empty POST sends Content-Length 0.
    const bool sends_length = method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (t.request.body || sends_length) {
      const std::string& body = t.request.body ? *t.request.body : std::string();
      // The size must be set before COPYPOSTFIELDS, which copies that many bytes; the body may
      // then contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.data());
    }
    // Post fields alone would make the request a POST. This changes only the method word, so a PUT
    // with 5 bytes still sends those 5.
    if (method != "GET" && method != "HEAD" && method != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (CURLMcode rc = curl_multi_add_handle(multi, c); rc != CURLM_OK) return Error(curl_multi_strerror(rc));
    return ok_status();
  }

  // Also cleans up after a failed start. The handle leaves the multi before it is freed, and the
  // lists go after the handle that points to them. A null `easy` makes a second call do nothing.
  void release(Transfer& t) {
    if (!t.easy) return;
    running.erase(t.easy);
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.header_list);
    curl_slist_free_all(t.connect_to);
    t.header_list = t.connect_to = nullptr;
  }

  // Runs the request's callback once, outside the lock.
  void finish(const std::shared_ptr<Transfer>& t, Result<HttpResponseHead> result) {
    std::function<void(Result<HttpResponseHead>)> done;
    {
      std::lock_guard lock(mu);
      t->state = Transfer::State::finished;
      if (!result) {
        t->failed = true;
        // A failed request is forgotten at once, so read() finds no response; a successful one
        // stays for its body.
        if (auto it = requests.find(t->id); it != requests.end() && it->second == t) requests.erase(it);
      }
      // Taken out under the lock but called after it: the mutex is not recursive, and the callback
      // may call read() or cancel().
      done = std::exchange(t->done, nullptr);
    }
    if (done) done(std::move(result));
  }

  void on_done(CURL* easy, CURLcode rc) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    // This copy keeps the transfer alive when release() erases the map entry.
    std::shared_ptr<Transfer> t = it->second;
    if (rc != CURLE_OK) {
      // The size limit is tested first, because libcurl itself reports it only as a failed write.
      std::string why = t->too_large ? std::string(kTooLarge) : *t->error ? t->error : curl_easy_strerror(rc);
      release(*t);
      return finish(t, Error(std::move(why)));
    }
    // Status and URL are read before release(), which frees the handle and the URL string it owns.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->head.status);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    t->head.url = effective ? effective : "";
    release(*t);
    finish(t, t->head);
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> starting, aborting;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        starting.swap(to_start);
        aborting.swap(to_abort);
      }
      for (const auto& t : starting) {
        bool cancelled;
        {
          // A cancel can arrive after the queue was swapped out. Testing the flag and entering
          // `running` under one lock means the cancel is either seen here or finds a live handle
          // through the abort queue.
          std::lock_guard lock(mu);
          cancelled = t->cancelled;
          if (!cancelled) t->state = Transfer::State::running;
        }
        if (cancelled) {
          finish(t, Error(std::string(kCancelled)));
          continue;
        }
        if (Status s = start(*t); !s) {
          release(*t);
          finish(t, std::move(s).error());
          continue;
        }
        running[t->easy] = t;
      }
      for (const auto& t : aborting) {
        if (!t->easy || !running.count(t->easy)) continue;  // finished or never started
        release(*t);
        finish(t, Error(std::string(kCancelled)));
      }
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      // on_done() removes the handle, which invalidates the message, so its fields are passed by
      // value.
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) on_done(m->easy_handle, m->data.result);
      }
      // Saved after all messages are handled, so several Set-Cookie headers in one pass cost one
      // write.
      if (cookies_changed) save_cookies();
      // With nothing under way the thread sleeps until a send, a cancel or the stop wakes it: a
      // window left open for hours must not tick once a second for no transfer. libcurl's own
      // timers shorten the wait while transfers run.
      curl_multi_poll(multi, nullptr, 0, running.empty() ? kIdleWaitMs : 1000, nullptr);
    }
    while (!running.empty()) {
      std::shared_ptr<Transfer> t = running.begin()->second;
      release(*t);
      finish(t, Error(std::string(kCancelled)));
    }
    // send() refuses under the same mutex once `stopping` is set, so nothing joins the queue after
    // this swap and no accepted callback is left unanswered.
    std::vector<std::shared_ptr<Transfer>> starting;
    {
      std::lock_guard lock(mu);
      starting.swap(to_start);
    }
    for (const auto& t : starting) finish(t, Error(std::string(kCancelled)));
    if (cookies_changed) save_cookies();
  }
};

HttpFacility::HttpFacility(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.settings = std::move(settings);
  if (!kTestBuild && (!m.settings.extra_ca_file.empty() || !m.settings.connect_to.empty())) {
    m.broken = "test settings in a product build";
  }
  init_curl_once();
  m.multi = curl_multi_init();
  m.share = curl_share_init();
  m.cookie_keeper = curl_easy_init();
  if (!m.multi || !m.share || !m.cookie_keeper) {
    m.broken = curl_easy_strerror(CURLE_FAILED_INIT);
  } else {
    // Only the transfer thread uses the share once it runs, so it needs no lock of its own.
    curl_share_setopt(m.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(m.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_easy_setopt(m.cookie_keeper, CURLOPT_SHARE, m.share);
    if (!m.settings.cookie_file.empty() && m.settings.files) m.load_cookies();
  }
  // Started last, because the cookies and handles above are used without a lock.
  m.thread = std::thread([&m] { m.run(); });
}

HttpFacility::~HttpFacility() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
  }
  // A wakeup sent before the thread reaches curl_multi_poll makes that poll return at once, so the
  // stop is not missed.
  if (m.multi) curl_multi_wakeup(m.multi);
  // The thread must end before its handles are freed. The share goes last, since it cannot be
  // freed while a handle is attached.
  m.thread.join();
  if (m.cookie_keeper) curl_easy_cleanup(m.cookie_keeper);
  if (m.multi) curl_multi_cleanup(m.multi);
  if (m.share) curl_share_cleanup(m.share);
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
    auto it = m.requests.find(id);
    // A second send of the same id is refused here and leaves the first one undisturbed.
    if (it == m.requests.end() || it->second->state != Transfer::State::opened) {
      refusal = "no request " + std::to_string(id);
    } else if (m.broken || m.stopping) {
      refusal = m.broken ? *m.broken : std::string(kCancelled);
      m.requests.erase(it);
    } else {
      it->second->state = Transfer::State::queued;
      it->second->done = std::move(done);
      m.to_start.push_back(it->second);
    }
  }
  // `done` is moved away only when the request is queued, so it is still whole here.
  if (refusal) return done(Error(std::move(*refusal)));
  curl_multi_wakeup(m.multi);
}

Result<std::optional<std::string>> HttpFacility::read(uint64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->requests.find(id);
  if (it == impl_->requests.end() || it->second->state != Transfer::State::finished || it->second->failed) {
    return Error("no response " + std::to_string(id));
  }
  Transfer& t = *it->second;
  // The first call moves the body out, an empty one included. The second erases the entry and
  // returns nullopt; a third fails as an unknown id.
  if (!t.body_taken) {
    t.body_taken = true;
    return std::optional<std::string>(std::move(t.body));
  }
  impl_->requests.erase(it);  // read to the end: nothing more to keep
  return std::optional<std::string>();
}

void HttpFacility::cancel(uint64_t id) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    auto it = m.requests.find(id);
    if (it == m.requests.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    // The id is unknown from here on, though the callback comes later from the transfer thread. A
    // request merely opened or already finished has no transfer to stop.
    m.requests.erase(it);
    if (t->state != Transfer::State::queued && t->state != Transfer::State::running) return;
    t->cancelled = true;
    m.to_abort.push_back(std::move(t));
  }
  curl_multi_wakeup(m.multi);
}

// For a finished request this just frees the body; one still under way is aborted.
void HttpFacility::drop(uint64_t id) { cancel(id); }

}  // namespace mirvel::shell
