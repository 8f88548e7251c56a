// The HTTP facility's contract, the same for every backend (libcurl on Linux, WinHTTP on
// Windows): the API scope, what goes out and comes back, no redirect followed, no request sent
// twice, the response limit, cookies kept owner-only, the proxy it is given, the stall bound and
// the server's certificate. Against the loopback HTTPS server and proxy of the harness
// (harness/https_fixture_server.py), which the test run starts before these tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/file_modes.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/test_env.h"
#include "shell/http_facility.h"

namespace mirvel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixture = MIRVEL_HTTPS_FIXTURE;

std::string fixture_text(const std::string& name) {
  std::string text = platform::testing::read_file(kFixture / name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string header(const HeaderList& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "<none>";
}

class HttpFacilityContract : public ::testing::Test {
protected:
  platform::testing::TestEnv env;
  platform::ScratchRoot scratch;
  const uint16_t port = static_cast<uint16_t>(std::stoi(fixture_text("port")));
  const std::string origin = "https://localhost:" + std::to_string(port);
  std::unique_ptr<HttpFacility> http;
  uint64_t last_id = 0;

  fs::path jar() const { return scratch.dir() / "data" / ".cookies"; }

  struct Options {
    size_t cap = HTTP_RESPONSE_LIMIT;
    std::function<std::string(const std::string&)> proxy_for;
    std::string root = "ca.pem";  // "" for the system's roots alone
    std::chrono::seconds stall{30};
  };
  static Options stall(std::chrono::seconds s) {
    Options o;
    o.stall = s;
    return o;
  }
  static Options cap(size_t n) {
    Options o;
    o.cap = n;
    return o;
  }
  static Options root(std::string file) {
    Options o;
    o.root = std::move(file);
    return o;
  }
  static Options proxy(std::function<std::string(const std::string&)> proxy_for) {
    Options o;
    o.proxy_for = std::move(proxy_for);
    return o;
  }
  void make(Options o) {
    http.reset();
    HttpSettings s;
    s.api = {"localhost", port};
    s.cookie_file = jar().string();
    s.files = &env.files();
    if (!o.root.empty()) s.extra_ca_file = (kFixture / o.root).string();
    s.max_response_bytes = o.cap;
    s.proxy_for = std::move(o.proxy_for);
    s.stall_timeout = o.stall;
    http = std::make_unique<HttpFacility>(std::move(s));
  }
  void SetUp() override { make({}); }
  void TearDown() override { http.reset(); }

  std::future<Result<HttpResponseHead>> start(uint64_t id) {
    auto p = std::make_shared<std::promise<Result<HttpResponseHead>>>();
    auto f = p->get_future();
    http->send(id, [p](Result<HttpResponseHead> r) { p->set_value(std::move(r)); });
    return f;
  }
  Result<HttpResponseHead> fetch(HttpRequest r) {
    Result<uint64_t> id = http->open(std::move(r));
    if (!id) return std::move(id).error();
    last_id = *id;
    auto f = start(*id);
    if (f.wait_for(60s) != std::future_status::ready) return Error("no answer in time");
    return f.get();
  }
  // The whole body of the last fetch, read to its end.
  std::string body() {
    auto first = http->read(last_id);
    if (!first.ok() || !first->has_value()) return "<no body>";
    auto end = http->read(last_id);
    EXPECT_TRUE(end.ok() && !end->has_value());
    return **first;
  }
  std::string hits(const std::string& key) {
    auto head = fetch({"GET", origin + "/api/hits/" + key, {}, std::nullopt});
    return head.ok() ? body() : head.error().joined();
  }
};

TEST_F(HttpFacilityContract, PassesHeadersAndBodiesThrough) {
  const std::string url = origin + "/api/echo?x=1&y=%20";
  const std::string sent = std::string("{\"a\":\"\xd0\x96\"}") + '\0' + "tail";
  auto head = fetch({"POST", url,
                     {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}, {"X-Empty", ""},
                      {"Host", "elsewhere.example"}, {"Content-Length", "999"}},
                     sent});
  ASSERT_TRUE(head.ok()) << head.error().joined();
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(head->status_text, "Created");
  EXPECT_EQ(header(head->headers, "X-Answer"), "yes");
  EXPECT_EQ(head->url, url);
  const std::string seen = body();
  EXPECT_TRUE(seen.starts_with("POST /api/echo?x=1&y=%20 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\nAuthorization: Bearer t0k\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nX-Empty:"), std::string::npos) << seen;
  // The transport's own headers stay the client's.
  EXPECT_NE(seen.find("\r\nHost: localhost:" + std::to_string(port) + "\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("elsewhere.example"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n" + sent)) << seen;
  EXPECT_FALSE(http->read(last_id).ok());  // forgotten once read to the end
}

TEST_F(HttpFacilityContract, EmptyBodiesBothWays) {
  auto none = fetch({"POST", origin + "/api/no-content", {}, std::nullopt});
  ASSERT_TRUE(none.ok()) << none.error().joined();
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(body(), "");
  // A method that carries a body declares an empty one.
  auto echo = fetch({"POST", origin + "/api/echo", {}, std::nullopt});
  ASSERT_TRUE(echo.ok()) << echo.error().joined();
  EXPECT_NE(body().find("\r\nContent-Length: 0\r\n"), std::string::npos);
  auto head = fetch({"HEAD", origin + "/api/big/10", {}, std::nullopt});
  ASSERT_TRUE(head.ok()) << head.error().joined();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(body(), "");
}

TEST_F(HttpFacilityContract, ARedirectIsHandedBackAndNotFollowed) {
  const std::string away = "https://localhost:" + fixture_text("mute-port") + "/steal";
  struct Case {
    std::string path;
    long status;
    std::string location;
  };
  for (const Case& c : {Case{"/api/away", 307, away}, Case{"/redirect/1/x", 302, "/files/x"}}) {
    auto head = fetch({"GET", origin + c.path, {{"Authorization", "Bearer secret"}}, std::nullopt});
    ASSERT_TRUE(head.ok()) << c.path << ": " << head.error().joined();
    EXPECT_EQ(head->status, c.status) << c.path;
    EXPECT_EQ(header(head->headers, "Location"), c.location) << c.path;
    EXPECT_EQ(body(), "") << c.path;
  }
}

// A request the server received and never answered is not sent again behind the page's back,
// whatever its method: an order or a redeemed code would act twice.
TEST_F(HttpFacilityContract, NoRequestIsSentTwice) {
  const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    const std::string key = run + "-" + method;
    HttpRequest r{method, origin + "/api/drop/" + key, {}, std::nullopt};
    if (std::string(method) == "POST") r.body = "{\"n\":1}";
    EXPECT_FALSE(fetch(r).ok());
    EXPECT_EQ(hits(key), "1");
  }
}

TEST_F(HttpFacilityContract, OnlyTheApiScopeIsAdmitted) {
  const std::string p = std::to_string(port);
  const std::string api = "localhost:" + p;
  const std::string other_port = std::to_string(port == 65535 ? 65534 : port + 1);
  for (const std::string& url : std::vector<std::string>{
           "http://" + api + "/api/app/plans",
           "https://127.0.0.1:" + p + "/api/app",        // another name for the same place
           "https://localhost/api/app/plans",             // the default port, not the API's
           "https://localhost:" + other_port + "/api/app",
           "https://user@" + api + "/api/app",
           "https://user:pw@" + api + "/api/app",
           "https://:pw@" + api + "/api/app",
           "https://@" + api + "/api/app",
           "https://" + api + "@evil.example/api/app",    // the API host as user information
           "https://localhost.evil.example:" + p + "/",   // the API host as a prefix
           "https://evil.example/?u=https://" + api + "/",
           "https://evil.example\\@" + api + "/",         // read two ways by two parsers
           "https://" + api + "\\@evil.example/",
           "//" + api + "/api/app",
           api + "/api/app",
           "https://" + api + "/api/app\r\nX-Injected: 1",
           "https://" + api + "/a\tb",
           "https:// " + api + "/",
           "ftp://" + api + "/",
           std::string(),
       }) {
    auto id = http->open({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(id.ok()) << url;
    EXPECT_EQ(id.error().joined(), "url not allowed on the configured scope: " + url);
  }
  for (const std::string& url : {"HTTPS://localhost:" + p + "/api/app/plans?q=1", "https://LocalHost:" + p + "/",
                                 "https://localhost:" + p}) {
    EXPECT_TRUE(http->open({"GET", url, {}, std::nullopt}).ok()) << url;
  }
}

TEST_F(HttpFacilityContract, MethodsBodiesAndHeadersAreChecked) {
  struct Case {
    HttpRequest request;
    std::string refusal;  // "" when admitted
  };
  const std::string url = origin + "/api/echo";
  const Case cases[] = {
      {{"GET", url, {}, std::nullopt}, ""},
      {{"DELETE", url, {}, std::string("{}")}, ""},
      {{"TRACE", url, {}, std::nullopt}, "method TRACE not allowed"},
      {{"get", url, {}, std::nullopt}, "method get not allowed"},
      {{"GET", url, {}, std::string("x")}, "a GET request has no body"},
      {{"HEAD", url, {}, std::string("")}, "a HEAD request has no body"},
      {{"GET", url, {{"X-A", "1\r\nX-B: 2"}}, std::nullopt}, "invalid header X-A"},
      {{"GET", url, {{"X A", "1"}}, std::nullopt}, "invalid header X A"},
      {{"GET", url, {{"X-A:", "1"}}, std::nullopt}, "invalid header X-A:"},
      {{"GET", url, {{"", "1"}}, std::nullopt}, "invalid header "},
      {{"GET", url, {{"X-A", std::string("a\0b", 3)}}, std::nullopt}, "invalid header X-A"},
  };
  for (const Case& c : cases) {
    auto id = http->open(c.request);
    if (c.refusal.empty()) {
      EXPECT_TRUE(id.ok()) << c.request.method;
    } else {
      ASSERT_FALSE(id.ok()) << c.refusal;
      EXPECT_EQ(id.error().joined(), c.refusal);
    }
  }
}

TEST_F(HttpFacilityContract, CancelEndsARequestAtAnyStage) {
  // Under way: the answer's head is in, its body never ends.
  auto id = http->open({"GET", origin + "/half", {}, std::nullopt});
  ASSERT_TRUE(id.ok());
  auto f = start(*id);
  http->cancel(*id);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "request cancelled");
  EXPECT_FALSE(http->read(*id).ok());
  http->cancel(*id);  // again: nothing left to cancel

  // Opened, never sent: forgotten, and it cannot be sent afterwards.
  auto unsent = http->open({"GET", origin + "/half", {}, std::nullopt});
  http->cancel(*unsent);
  auto late = start(*unsent);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  auto refused = late.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(), "no request " + std::to_string(*unsent));

  // Still under way when the facility goes away. A short stall bound keeps wine's wait for the
  // blocked call short; Windows ends it at once.
  make(stall(3s));
  auto pending = http->open({"GET", origin + "/half", {}, std::nullopt});
  auto p = start(*pending);
  http.reset();
  ASSERT_EQ(p.wait_for(0s), std::future_status::ready);
  auto ended = p.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().joined(), "request cancelled");
}

TEST_F(HttpFacilityContract, AnAnswerOverTheLimitIsRefused) {
  make(cap(1000));
  auto big = fetch({"GET", origin + "/api/big/1001", {}, std::nullopt});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().joined(), "response too large");
  EXPECT_FALSE(http->read(last_id).ok());
  auto full = fetch({"GET", origin + "/api/big/1000", {}, std::nullopt});
  ASSERT_TRUE(full.ok()) << full.error().joined();
  EXPECT_EQ(body().size(), 1000u);
}

TEST_F(HttpFacilityContract, CookiesPersistInAFileOnlyItsOwnerCanRead) {
  ASSERT_TRUE(fetch({"POST", origin + "/api/set-cookie", {}, std::nullopt}).ok());
  ASSERT_TRUE(fetch({"GET", origin + "/api/echo", {}, std::nullopt}).ok());
  EXPECT_NE(body().find("\r\nCookie: s=1\r\n"), std::string::npos);
  EXPECT_TRUE(platform::testing::has_mode(jar(), 0600)) << platform::testing::access_text(jar());
  EXPECT_TRUE(platform::testing::has_mode(jar().parent_path(), 0700)) << platform::testing::access_text(jar().parent_path());

  // The next run of the program sends it too, and a jar left open to others is narrowed.
  http.reset();
  ASSERT_TRUE(platform::testing::set_mode(jar(), 0644));
  make({});
  EXPECT_TRUE(platform::testing::has_mode(jar(), 0600)) << platform::testing::access_text(jar());
  ASSERT_TRUE(fetch({"GET", origin + "/api/echo", {}, std::nullopt}).ok());
  EXPECT_NE(body().find("\r\nCookie: s=1\r\n"), std::string::npos);
}

TEST_F(HttpFacilityContract, RequestsTakeTheProxyTheyAreGiven) {
  const std::string proxy_port = fixture_text("proxy-port");
  auto asked = std::make_shared<std::vector<std::string>>();  // the transfer's until the fetch ends
  make(proxy([asked, proxy_port](const std::string& host) {
    asked->push_back(host);
    return "http://127.0.0.1:" + proxy_port;
  }));
  auto via = fetch({"GET", origin + "/api/big/5", {}, std::nullopt});
  ASSERT_TRUE(via.ok()) << via.error().joined();
  EXPECT_EQ(body(), "xxxxx");
  EXPECT_EQ(*asked, std::vector<std::string>{"localhost"});
  const std::string targets = platform::testing::read_file(kFixture / "proxy-targets");
  EXPECT_TRUE(targets.ends_with("localhost:" + std::to_string(port) + "\n")) << targets;

  // A proxy that is not there fails the request; it never goes direct instead.
  const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  make(proxy([](const std::string&) { return std::string("http://127.0.0.1:1"); }));
  EXPECT_FALSE(fetch({"GET", origin + "/api/drop/" + run, {}, std::nullopt}).ok());
  make({});
  EXPECT_EQ(hits(run), "0");
}

TEST_F(HttpFacilityContract, AServerThatSaysNothingEndsAtTheStallBound) {
  make(stall(2s));
  auto silent = fetch({"GET", origin + "/silent", {}, std::nullopt});
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().joined(), "request cancelled");
  EXPECT_NE(silent.error().joined(), "no answer in time");
}

// Without the server's root the handshake fails and nothing is sent. A test build's extra root
// is held to exactly that root: another one is refused too (wine has sent the request by then:
// its status callback cannot stop a send on its way).
TEST_F(HttpFacilityContract, TheServersCertificateIsAlwaysChecked) {
  const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  make(root(""));
  auto system_roots = fetch({"GET", origin + "/api/drop/" + run, {}, std::nullopt});
  ASSERT_FALSE(system_roots.ok());
  make(root("other-ca.pem"));
  auto other = fetch({"GET", origin + "/api/big/1", {}, std::nullopt});
  ASSERT_FALSE(other.ok());
  make({});
  EXPECT_EQ(hits(run), "0");
}

}  // namespace
}  // namespace mirvel::shell
