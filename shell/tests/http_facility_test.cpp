// The libcurl facility against a local HTTPS server whose root certificate is made at start: what
// needs the server in-process (kept-alive connections it drops, the files' fault plan, the
// environment's proxy variables). The contract both backends keep is in http_contract/.

#include "shell/http_facility.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "harness/https_test_server.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_env.h"

namespace mirvel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirvel::testing::Exchange;
using mirvel::testing::HttpsTestServer;

std::string header(const HeaderList& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// Each test gets its own HTTPS server, scratch folder and facility. A request goes through open,
// which checks it and hands out an id, then send, which answers through a callback, then read
// until the end of the body.
class HttpFacilityTest : public ::testing::Test {
protected:
  // Declared before http because the facility holds a pointer to env.files(): members are
  // destroyed in reverse order, so the files outlive it.
  mirvel::platform::testing::TestEnv env;
  HttpsTestServer server;
  fs::path folder;
  std::unique_ptr<HttpFacility> http;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mirvel-http-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in place, so it needs the string's own mutable
    // buffer, and folder can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder = tmpl;
    // The temporary stream is closed at the end of this statement, so the root certificate is
    // complete on disk before make() passes its path on.
    std::ofstream(folder / "root.pem") << server.root_pem();
    make();
  }
  void TearDown() override {
    // The facility goes before the folder, since its cookie jar and root certificate live there.
    http.reset();
    fs::remove_all(folder);
  }
  // Calling this again within a test stands for the next run of the program: the folder and its
  // cookie jar stay, while everything the facility held in memory is gone. The old facility is
  // destroyed first, so two of them never share the jar.
  void make(size_t cap = HTTP_RESPONSE_LIMIT, std::function<std::string(const std::string&)> proxy_for = nullptr) {
    http.reset();
    HttpSettings s;
    s.proxy_for = std::move(proxy_for);
    s.api = {"127.0.0.1", server.port()};
    s.cookie_file = (folder / "data" / ".cookies").string();
    s.files = &env.files();
    s.extra_ca_file = (folder / "root.pem").string();
    s.max_response_bytes = cap;
    http = std::make_unique<HttpFacility>(std::move(s));
  }
  std::future<Result<HttpResponseHead>> start(uint64_t id) {
    // A promise cannot be copied, so the callback holds it through a shared pointer. That also
    // keeps it alive if the caller stops waiting and the answer comes late. It takes one value: a
    // second answer for the same id would throw from set_value.
    auto p = std::make_shared<std::promise<Result<HttpResponseHead>>>();
    auto f = p->get_future();
    http->send(id, [p](Result<HttpResponseHead> r) { p->set_value(std::move(r)); });
    return f;
  }
  Result<HttpResponseHead> send(uint64_t id) {
    auto f = start(id);
    // The wait is bounded, so a request that is never answered fails its test instead of hanging
    // the run.
    if (f.wait_for(20s) != std::future_status::ready) return Error("no answer in time");
    return f.get();
  }
  // A refusal by open comes back as the same kind of error as a failed transfer, and last_id then
  // still names the earlier request.
  Result<HttpResponseHead> fetch(HttpRequest r) {
    Result<uint64_t> id = http->open(std::move(r));
    if (!id) return std::move(id).error();
    last_id = *id;
    return send(*id);
  }
  // The id of the latest fetch that open admitted; tests use it to read that answer's body.
  uint64_t last_id = 0;
};

TEST_F(HttpFacilityTest, PassesHeadersAndBodiesThrough) {
  server.route("/api/app/plans", [](Exchange& ex) {
    // X-Folded continues on a second line that starts with a space. The facility must join both
    // into one value, "one two".
    ex.respond("201 Created", "{\"plans\":[]}", true, "X-Answer: yes\r\nX-Folded: one\r\n two\r\n");
  });
  HttpRequest r;
  r.method = "POST";
  r.url = server.url("/api/app/plans?x=1&y=%20");
  r.headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}, {"X-Empty", ""},
               {"Host", "elsewhere.example"}, {"Content-Length", "999"}};
  // The body is 15 bytes: 10 of JSON with a two-byte UTF-8 letter, a NUL, and "tail". Code that
  // took it for a C string would stop after 10, and the page's own Content-Length claims 999; the
  // server must see 15.
  const std::string sent = std::string("{\"a\":\"\xd0\x96\"}") + '\0' + "tail";
  r.body = sent;
  auto head = fetch(r);
  ASSERT_TRUE(head.ok()) << head.error().joined();
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(head->status_text, "Created");
  EXPECT_EQ(header(head->headers, "X-Answer"), "yes");
  EXPECT_EQ(header(head->headers, "X-Folded"), "one two");
  EXPECT_EQ(header(head->headers, "Content-Length"), "12");
  EXPECT_EQ(head->url, r.url);
  auto body = http->read(last_id);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(**body, "{\"plans\":[]}");
  // After the body, one more read succeeds without a value, which marks the end. A read after that
  // is an error, so the end can be taken once.
  auto end = http->read(last_id);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE(http->read(last_id).ok());  // forgotten once read to the end

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string seen = server.requests()[0];
  EXPECT_TRUE(seen.starts_with("POST /api/app/plans?x=1&y=%20 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\nAuthorization: Bearer t0k\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  // libcurl drops a header given as a name, a colon and no value unless it is asked for in a
  // special form, so an empty header needs its own check. The match stops at the colon and accepts
  // either spacing after it.
  EXPECT_NE(seen.find("\r\nX-Empty:"), std::string::npos) << seen;
  // The transport's own headers stay libcurl's.
  EXPECT_NE(seen.find("\r\nHost: 127.0.0.1:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("elsewhere.example"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n"), std::string::npos) << seen;
  // The body must follow the blank line directly and be the last thing sent, NUL included.
  EXPECT_TRUE(seen.ends_with("\r\n\r\n" + sent)) << seen;
}

// A server that drops a kept-alive connection as the next request arrives: that request was
// received once and is never sent again by the facility on its own, whatever its method.
TEST_F(HttpFacilityTest, NoRequestIsSentTwiceBehindThePagesBack) {
  server.keep_alive(true);
  server.drop_second_requests(true);
  server.route("/api/app/order", [](Exchange& ex) { ex.respond("200 OK", "{}"); });
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // The server's log runs on through all three methods, so each round counts from its own start:
    // 0, then 3, then 6.
    const size_t before = server.requests().size();
    for (int i = 0; i < 3; ++i) {
      HttpRequest r{method, server.url("/api/app/order"), {}, std::nullopt};
      // GET and DELETE go without a body here; the facility refuses one on a GET.
      if (std::string(method) == "POST") r.body = "{\"n\":" + std::to_string(i) + "}";
      auto head = fetch(r);
      ASSERT_TRUE(head.ok()) << head.error().joined();
      EXPECT_EQ(head->status, 200);
      // Reading to the end makes the facility forget the request, so nothing is held over into the
      // next round. An error also ends the loop.
      while (true) {
        auto chunk = http->read(last_id);
        if (!chunk.ok() || !chunk->has_value()) break;
      }
    }
    const std::vector<std::string> seen = server.requests();
    // Three fetches must add exactly three entries: a request repeated on the wire would make it
    // more.
    ASSERT_EQ(seen.size() - before, 3u);
    for (size_t i = before; i < seen.size(); ++i) EXPECT_TRUE(seen[i].starts_with(std::string(method) + " ")) << seen[i];
  }
}

TEST_F(HttpFacilityTest, ANoContentAnswerHasAnEmptyBody) {
  server.route("/api/app/trial", [](Exchange& ex) { ex.respond("204 No Content", "", false); });
  auto head = fetch({"POST", server.url("/api/app/trial"), {}, std::nullopt});
  ASSERT_TRUE(head.ok()) << head.error().joined();
  EXPECT_EQ(head->status, 204);
  // An empty body still arrives as one chunk that is present and empty; the end comes with the
  // next read.
  EXPECT_EQ(**http->read(last_id), "");
  EXPECT_FALSE(http->read(last_id)->has_value());
  // A POST opened without a body must still declare a length of zero on the wire.
  EXPECT_NE(server.requests()[0].find("\r\nContent-Length: 0\r\n"), std::string::npos) << server.requests()[0];
}

TEST_F(HttpFacilityTest, ARedirectIsHandedBackAndNotFollowed) {
  // A second server on its own port, and so outside the API scope, counts whatever reaches it.
  HttpsTestServer elsewhere;
  elsewhere.route("/steal", [](Exchange& ex) { ex.respond("200 OK", "token taken"); });
  server.route("/api/app/moved", [](Exchange& ex) { ex.respond("302 Found", "", true, "Location: /api/app/here\r\n"); });
  server.route("/api/app/here", [](Exchange& ex) { ex.respond("200 OK", "followed"); });
  const std::string away = elsewhere.url("/steal");
  // The handler refers to away instead of copying it, so the string must live as long as requests
  // can reach this route.
  server.route("/api/app/go", [&away](Exchange& ex) { ex.respond("307 Temporary Redirect", "", true, "Location: " + away + "\r\n"); });

  // One target lies outside the scope and the other inside it, so even a redirect to an admitted
  // address must come back to the caller unfollowed.
  for (const auto& [path, status, location] :
       {std::tuple{"/api/app/go", 307L, away}, std::tuple{"/api/app/moved", 302L, std::string("/api/app/here")}}) {
    auto head = fetch({"GET", server.url(path), {{"Authorization", "Bearer secret"}}, std::nullopt});
    ASSERT_TRUE(head.ok()) << head.error().joined();
    EXPECT_EQ(head->status, status) << path;
    EXPECT_EQ(header(head->headers, "Location"), location) << path;
    EXPECT_EQ(**http->read(last_id), "") << path;
  }
  EXPECT_EQ(server.requests().size(), 2u);  // the two asked for, not the targets
  // Counting connections is stricter than counting requests: a handshake without a request would
  // show here too.
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(HttpFacilityTest, ARefusedAddressNeverConnects) {
  // A plain listener on the API port: any connection at all would show in its queue.
  std::uint16_t api_port = 0;
  // The helper fills in api_port with the port it listens on. Nothing accepts on this socket, so a
  // connection would stay queued until the poll below.
  int fd = mirvel::testing::listen_on_loopback(api_port);
  const std::string port = std::to_string(api_port);
  HttpSettings s;
  s.api = {"127.0.0.1", api_port};
  http = std::make_unique<HttpFacility>(std::move(s));

  const std::string api = "127.0.0.1:" + port;
  // The neighbouring port, kept in range: 40000 gives 40001, while 65535 gives 65534 instead of
  // overflowing.
  const std::string other_port = std::to_string(api_port == 65535 ? 65534 : api_port + 1);
  for (const std::string& url : std::vector<std::string>{
           "http://" + api + "/api/app/plans",            // not https
           "https://localhost:" + port + "/api/app",      // another host name for the same place
           std::string("https://127.0.0.1/api/app/plans"),  // the default port, not the API's
           "https://127.0.0.1:" + other_port + "/api/app",  // another port
           "https://user@" + api + "/api/app",            // user information
           "https://user:pw@" + api + "/api/app",
           "https://" + api + "@evil.example/api/app",    // the API host as user information
           "https://127.0.0.1.evil.example:" + port + "/",  // the API host as a prefix
           "https://evil.example/?u=https://" + api + "/",
           "//" + api + "/api/app",                         // no scheme
           api + "/api/app",
           "https://" + api + "/api/app\r\nX-Injected: 1",  // control characters
           "https:// " + api + "/",
           "ftp://" + api + "/",
           std::string(),
       }) {
    // The refusal comes from open itself, before there is an id to send, and its text repeats the
    // address as given.
    auto id = http->open({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(id.ok()) << url;
    EXPECT_EQ(id.error().joined(), "url not allowed on the configured scope: " + url);
  }
  // An id that was never handed out is not a request either.
  auto refused = std::make_shared<std::promise<Result<HttpResponseHead>>>();
  // Every open so far was refused, so id 1 does not exist. The callback must still be called, with
  // an error.
  http->send(1, [refused](Result<HttpResponseHead> r) { refused->set_value(std::move(r)); });
  // The promise keeps its value, so taking the future after send works even if the callback has
  // already run.
  auto r = refused->get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "no request 1");

  // A listening socket becomes readable when a connection is waiting. Zero from poll means that
  // 300 ms passed without one, which also leaves time for a late attempt.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "something connected";
  ::close(fd);

  // The same address in the scope's own spelling passes.
  EXPECT_TRUE(http->open({"GET", "HTTPS://127.0.0.1:" + port + "/api/app/plans?q=1", {}, std::nullopt}).ok());
  // Here too the address is opened and not sent: the listener is closed by now, and admission is
  // all that is checked.
  EXPECT_TRUE(http->open({"GET", "https://127.0.0.1:" + port + "/", {}, std::nullopt}).ok());
}

TEST_F(HttpFacilityTest, CancelAbortsARequestAtAnyStage) {
  // The gate is shared with the handler because a server thread may still be waiting on it when
  // the test body ends.
  auto release = std::make_shared<platform::testing::Gate>();
  server.route("/api/app/slow", [release](Exchange& ex) {
    ex.respond_stream(1 << 20, std::nullopt, [release](std::uint64_t, char* out, std::size_t n) {
      // Each piece of the body waits here, so the transfer stays unfinished while the test cancels
      // it. The ten-second bound frees the server's thread even if a failed assertion leaves the
      // test before the gate opens.
      release->wait(10s);
      std::memset(out, 'x', n);
    });
  });

  // Running: the answer's head is in, the body never ends.
  auto id = http->open({"GET", server.url("/api/app/slow"), {}, std::nullopt});
  ASSERT_TRUE(id.ok());
  auto f = start(*id);
  // Waiting until the server has logged the request makes sure that the cancel below meets a
  // transfer under way, not one still queued.
  platform::testing::eventually([&] { return !server.requests().empty(); });
  ASSERT_EQ(server.requests().size(), 1u);
  http->cancel(*id);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "request cancelled");
  EXPECT_FALSE(http->read(*id).ok());
  http->cancel(*id);  // again: nothing left to cancel

  // Opened, never sent: it is forgotten and cannot be sent afterwards.
  auto unsent = http->open({"GET", server.url("/api/app/slow"), {}, std::nullopt});
  http->cancel(*unsent);
  auto late = send(*unsent);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().joined(), "no request " + std::to_string(*unsent));

  // Sent and cancelled at once, before the transfer thread took it up.
  auto quick = http->open({"GET", server.url("/api/app/slow"), {}, std::nullopt});
  auto q = start(*quick);
  http->cancel(*quick);
  ASSERT_EQ(q.wait_for(10s), std::future_status::ready);
  // The cancel may land before or after the transfer starts, so the check is that the request
  // failed, whichever it was.
  EXPECT_FALSE(q.get().ok());

  // Still running when the facility goes away.
  auto pending = http->open({"GET", server.url("/api/app/slow"), {}, std::nullopt});
  auto p = start(*pending);
  http.reset();
  // A wait of zero means that the callback must have run before reset returned: destroying the
  // facility answers its pending requests and leaves none open.
  ASSERT_EQ(p.wait_for(0s), std::future_status::ready);
  auto ended = p.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().joined(), "request cancelled");
  // Lets the handlers still waiting finish now, so the server need not sit out their ten seconds
  // when it is torn down.
  release->open();
}

TEST_F(HttpFacilityTest, AnAnswerOverTheCapIsRefused) {
  make(1000);
  // The limit is inclusive: with a cap of 1000, a body of 1001 bytes is refused and one of exactly
  // 1000 is handed over whole.
  server.route("/api/app/big", [](Exchange& ex) { ex.respond("200 OK", std::string(1001, 'x')); });
  server.route("/api/app/full", [](Exchange& ex) { ex.respond("200 OK", std::string(1000, 'x')); });
  auto big = fetch({"GET", server.url("/api/app/big"), {}, std::nullopt});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().joined(), "response too large");
  // A refused answer leaves no partial body to read.
  EXPECT_FALSE(http->read(last_id).ok());
  auto full = fetch({"GET", server.url("/api/app/full"), {}, std::nullopt});
  ASSERT_TRUE(full.ok()) << full.error().joined();
  EXPECT_EQ(http->read(last_id)->value().size(), 1000u);
}

TEST_F(HttpFacilityTest, CookiesPersistInAFileOnlyItsOwnerCanRead) {
  server.route("/api/app/login", [](Exchange& ex) {
    // Max-Age gives the cookie a lifetime beyond the session, and Secure is met because the test
    // server speaks HTTPS.
    ex.respond("200 OK", "", true, "Set-Cookie: s=1; Path=/; Secure; HttpOnly; Max-Age=3600\r\n");
  });
  server.route("/api/app/me", [](Exchange& ex) { ex.respond("200 OK", "me"); });
  ASSERT_TRUE(fetch({"POST", server.url("/api/app/login"), {}, std::nullopt}).ok());
  ASSERT_TRUE(fetch({"GET", server.url("/api/app/me"), {}, std::nullopt}).ok());
  // Requests are logged in order of arrival: the login is 0, this one is 1.
  EXPECT_NE(server.requests()[1].find("\r\nCookie: s=1\r\n"), std::string::npos) << server.requests()[1];

  const fs::path jar = folder / "data" / ".cookies";
  // The mask leaves the special mode bits out, so the comparison is with 0600 for the jar and 0700
  // for its folder. SetUp does not create that folder; it appears when the facility stores the
  // jar.
  EXPECT_EQ(fs::status(jar).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(jar.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The next run of the program sends it too, and a jar left open to others is narrowed.
  fs::permissions(jar, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  // The mode is checked before any request is sent, so narrowing has to happen while the facility
  // is built, not at the next write.
  make();
  EXPECT_EQ(fs::status(jar).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(fetch({"GET", server.url("/api/app/me"), {}, std::nullopt}).ok());
  // The new facility started with no cookies in memory, so this one can come only from the jar.
  EXPECT_NE(server.requests()[2].find("\r\nCookie: s=1\r\n"), std::string::npos) << server.requests()[2];
}

// A jar that cannot be written keeps the cookies for this run, and the next change of them
// writes the jar whole.
TEST_F(HttpFacilityTest, AJarThatCannotBeWrittenKeepsTheCookiesForTheRun) {
  server.route("/api/app/login", [](Exchange& ex) {
    ex.respond("200 OK", "", true, "Set-Cookie: s=1; Path=/; Secure; HttpOnly; Max-Age=3600\r\n");
  });
  server.route("/api/app/again", [](Exchange& ex) {
    ex.respond("200 OK", "", true, "Set-Cookie: t=2; Path=/; Secure; HttpOnly; Max-Age=3600\r\n");
  });
  server.route("/api/app/me", [](Exchange& ex) { ex.respond("200 OK", "me"); });
  const fs::path jar = folder / "data" / ".cookies";
  // The facility writes through env.files(), so the plan can fail the step that puts a new jar in
  // place, for this path alone.
  env.plan().fail_every(mirvel::platform::testing::kFilesFacility, "replacement_commit", {}, jar.string());
  ASSERT_TRUE(fetch({"POST", server.url("/api/app/login"), {}, std::nullopt}).ok());
  ASSERT_TRUE(fetch({"GET", server.url("/api/app/me"), {}, std::nullopt}).ok());
  // The login succeeded although its cookie could not be saved, and the cookie is sent from
  // memory.
  EXPECT_NE(server.requests()[1].find("\r\nCookie: s=1\r\n"), std::string::npos) << server.requests()[1];
  EXPECT_FALSE(fs::exists(jar));
  // Shows that the planned failure was really met; without it the test could pass with no write
  // attempted. More than one attempt is allowed.
  EXPECT_GE(env.plan().failures(mirvel::platform::testing::kFilesFacility, "replacement_commit"), 1);

  env.plan().clear();
  ASSERT_TRUE(fetch({"POST", server.url("/api/app/again"), {}, std::nullopt}).ok());
  make();  // the next run reads both from the jar
  ASSERT_TRUE(fetch({"GET", server.url("/api/app/me"), {}, std::nullopt}).ok());
  // The fourth request in the log, after login, me and again. The two cookies are looked for
  // separately because their order is not fixed.
  const std::string sent = server.requests()[3];
  EXPECT_TRUE(sent.find("s=1") != std::string::npos && sent.find("t=2") != std::string::npos) << sent;
}

TEST_F(HttpFacilityTest, RequestsTakeTheProxyTheyAreGivenAndNoOther) {
  server.route("/api/app/plans", [](Exchange& ex) { ex.respond("200 OK", "plans"); });
  // A proxy variable in the environment (a dead one here) never applies.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(v, "http://127.0.0.1:1", 1);
  // libcurl by itself would take its proxy from these variables. Nothing is expected to listen at
  // the address they name, so a successful fetch shows that they were ignored.
  auto direct = fetch({"GET", server.url("/api/app/plans"), {}, std::nullopt});
  // Unset before the assertion, which may leave the test early, so that later tests in this
  // process do not inherit them.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  ASSERT_TRUE(direct.ok()) << direct.error().joined();

  mirvel::testing::ConnectProxy proxy;
  auto asked = std::make_shared<std::vector<std::string>>();  // the transfer thread's until the fetch ends
  // The callback is given the host without a port and returns the proxy's URL; the proxy itself is
  // then asked for host and port together.
  make(HTTP_RESPONSE_LIMIT, [asked, port = proxy.port()](const std::string& host) {
    asked->push_back(host);
    return "http://127.0.0.1:" + std::to_string(port);
  });
  auto via = fetch({"GET", server.url("/api/app/plans"), {}, std::nullopt});
  ASSERT_TRUE(via.ok()) << via.error().joined();
  EXPECT_EQ(**http->read(last_id), "plans");
  EXPECT_EQ(*asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  // One direct and one through the proxy: the second reached the same server through the tunnel.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpFacilityTest, TheCertificateIsAlwaysVerified) {
  // Without the server's root the handshake fails, and nothing is sent.
  HttpSettings s;
  // No extra root is set, so the system's roots must decide, and they do not know a certificate
  // made at start.
  s.api = {"127.0.0.1", server.port()};
  http = std::make_unique<HttpFacility>(std::move(s));
  auto head = fetch({"GET", server.url("/api/app/plans"), {}, std::nullopt});
  ASSERT_FALSE(head.ok());
  // The error has to name the certificate, so a failure of another kind, such as a refused
  // connection, would not pass for a rejected one.
  EXPECT_NE(head.error().joined().find("certificate"), std::string::npos) << head.error().joined();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace mirvel::shell
