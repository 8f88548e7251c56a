/*
 * Puts the fault wrapper before a fake HTTPS client and checks that a planned failure hits only
 * the address it names. Requests run in a fixed sequence, and after each one the fake's request
 * list shows whether the call got past the wrapper.
 */
#include "platform/testing/faulty_https.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/testing/fake_https.h"

namespace mirvel::platform::testing {
namespace {

struct Body : HttpsReceiver {
  bool head_line(std::string_view) override { return true; }
  bool body(const HttpsHead&, std::string_view data) override {
    received.append(data);
    return true;
  }
  std::string received;
};

TEST(FaultyHttpsTest, AFailedGetAnswersTheFaultForItsUrlOnlyAndReachesNothing) {
  const std::string a = "https://a.example/file", b = "https://b.example/file";
  FakeHttps fake;
  fake.answer(a, {.body = "from a"});
  fake.answer(b, {.body = "from b"});
  FaultPlan plan;
  FaultyHttps https(fake, plan);
  auto get = [&](const std::string& url, Body& into) {
    HttpsGet request;
    request.url = url;
    return https.get(request, into);
  };

  plan.fail_nth(kHttpsFacility, "get", 1, {.message = "Could not resolve host: a.example"}, a);
  // Both rules count gets of a only. In the order b, a, a, a the first get passes uncounted, the
  // next two fail in turn and the last passes.
  plan.fail_nth(kHttpsFacility, "get", 2, {}, a);
  struct Case {
    std::string url, error;  // "" for a get that goes through
  } cases[] = {
      {b, ""},
      {a, "Could not resolve host: a.example"},
      {a, "Could not connect to server"},
      {a, ""},
  };
  std::size_t reached = 0;
  for (const auto& c : cases) {
    Body into;
    Result<HttpsHead> got = get(c.url, into);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().joined();
      EXPECT_EQ(into.received, c.url == a ? "from a" : "from b");
      ++reached;
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().joined(), c.error);
      EXPECT_TRUE(into.received.empty());
    }
    // Stays at 1 during the two failures and ends at 2, so a refused get never reached the fake.
    EXPECT_EQ(fake.requests().size(), reached) << c.url;
  }
  // The plan counts refused and passed gets alike: four calls, two failures.
  EXPECT_EQ(plan.calls(kHttpsFacility, "get"), 4);
  EXPECT_EQ(plan.failures(kHttpsFacility, "get"), 2);
}

}  // namespace
}  // namespace mirvel::platform::testing
