// One table of transfers that the fake https and the system's (libcurl) answer alike, against
// the loopback HTTPS server: the downloads' tests that run on the fake believe what they see.
// Here rather than beside the platform's own contract tables, as the server is the harness's.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "harness/https_test_server.h"
#include "platform/env.h"
#include "platform/testing/fake_https.h"

namespace mirvel::platform {
namespace {

using testing::FakeHttps;

enum class Refuse { nothing, head, body };

// What a receiver was handed; it says false where it was told to.
struct Recorder : HttpsReceiver {
  explicit Recorder(Refuse refuse) : refuse(refuse) {}
  bool head_line(std::string_view line) override {
    lines.emplace_back(line);
    return refuse != Refuse::head;
  }
  bool body(const HttpsHead&, std::string_view data) override {
    received.append(data);
    return refuse != Refuse::body;
  }
  Refuse refuse;
  std::vector<std::string> lines;
  std::string received;
};

struct Case {
  std::string what;
  // How the server answers, and the same answer for the fake; no server route and no script
  // for an address nobody listens on.
  std::function<void(mirvel::testing::Exchange&)> serve;
  std::optional<FakeHttps::Answer> script;
  Refuse refuse = Refuse::nothing;
  bool stopped_first = false;
  // nullopt: the transfer succeeds with this status, length and body.
  std::optional<ErrorKind> fails;
  long status = 0;
  std::optional<std::uint64_t> length;
  std::string body;
};

TEST(HttpsContractTest, TheFakeAndTheSystemAnswerAlike) {
  const Case cases[] = {
      {"a whole answer", [](auto& ex) { ex.respond("200 OK", "hello world"); }, FakeHttps::Answer{.body = "hello world"},
       Refuse::nothing, false, std::nullopt, 200, 11, "hello world"},
      {"a failure status is an answer all the same", [](auto& ex) { ex.respond("404 Not Found", "gone"); },
       FakeHttps::Answer{.status = 404, .body = "gone"}, Refuse::nothing, false, std::nullopt, 404, 4, "gone"},
      {"no declared length", [](auto& ex) { ex.respond("200 OK", "abc", false); },
       FakeHttps::Answer{.body = "abc", .declare_length = false}, Refuse::nothing, false, std::nullopt, 200,
       std::nullopt, "abc"},
      {"a body short of its declared length",
       [](auto& ex) { ex.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\nabc"); },
       FakeHttps::Answer{.body = "abc", .length = 10}, Refuse::nothing, false, ErrorKind::other, 0, {}, "abc"},
      {"a body longer than its declared length is read no further",
       [](auto& ex) { ex.write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabcdef"); },
       FakeHttps::Answer{.body = "abcdef", .length = 3}, Refuse::nothing, false, std::nullopt, 200, 3, "abc"},
      {"a receiver that refuses the head", [](auto& ex) { ex.respond("200 OK", "abc"); },
       FakeHttps::Answer{.body = "abc"}, Refuse::head, false, ErrorKind::cancelled, 0, {}, ""},
      {"a receiver that refuses the body", [](auto& ex) { ex.respond("200 OK", "abc"); },
       FakeHttps::Answer{.body = "abc"}, Refuse::body, false, ErrorKind::cancelled, 0, {}, "abc"},
      {"a stop asked before the transfer", [](auto& ex) { ex.respond("200 OK", "abc"); },
       FakeHttps::Answer{.body = "abc"}, Refuse::nothing, true, ErrorKind::cancelled, 0, {}, ""},
      {"nobody listening", nullptr, std::nullopt, Refuse::nothing, false, ErrorKind::other, 0, {}, ""},
  };

  mirvel::testing::HttpsTestServer server;
  std::uint16_t closed_port = 0;
  mirvel::testing::close_listener(mirvel::testing::listen_on_loopback(closed_port));
  std::unique_ptr<Env> env = make_system_env(ProcessEnvironment());
  FakeHttps fake;
  struct Backend {
    const char* name;
    Https& https;
  } backends[] = {{"system", env->https()}, {"fake", fake}};

  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/" + std::to_string(++n);
    const std::string url =
        c.serve ? server.url(path) : "https://127.0.0.1:" + std::to_string(closed_port) + path;
    if (c.serve) server.route(path, c.serve);
    if (c.script) fake.answer(url, *c.script);
    for (const Backend& b : backends) {
      SCOPED_TRACE(c.what + " on the " + b.name);
      std::stop_source stop;
      if (c.stopped_first) stop.request_stop();
      HttpsGet get;
      get.url = url;
      get.extra_root_pem = server.root_pem();
      get.stop = stop.get_token();
      Recorder recorder(c.refuse);
      Result<HttpsHead> got = b.https.get(get, recorder);

      EXPECT_EQ(recorder.received, c.body);
      if (c.fails) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind(), *c.fails) << got.error().joined();
        EXPECT_FALSE(got.error().outermost().empty());
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().joined();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->length, c.length);
      // The head as lines: the status line first, the declared length among them, the blank
      // line last.
      ASSERT_GE(recorder.lines.size(), 2u);
      EXPECT_EQ(recorder.lines.front().rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << recorder.lines.front();
      EXPECT_EQ(recorder.lines.back(), "\r\n");
      const std::string declared = c.length ? "Content-Length: " + std::to_string(*c.length) + "\r\n" : "";
      EXPECT_EQ(std::count(recorder.lines.begin(), recorder.lines.end(), declared), c.length ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace mirvel::platform
