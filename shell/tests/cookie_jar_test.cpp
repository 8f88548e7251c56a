// The cookies of the HTTP facility's own jar: what a server may set, what goes back on which
// request, when they end, and their file.

#include "shell/cookie_jar.h"

#include <gtest/gtest.h>

namespace mirvel::shell {
namespace {

// Passed as the current time to each call that needs one, so the ends of cookies can be checked to
// the second whatever the real clock says.
constexpr int64_t kNow = 1'700'000'000;

TEST(CookieJar, WhatIsSentBackWhere) {
  CookieJar jar;
  jar.take("s=1; Path=/; Secure; HttpOnly; Max-Age=3600", "api.example", "/api/app/login", kNow);
  jar.take("deep=2; Path=/api/app", "api.example", "/", kNow);
  // The query is cut off before the last "/" is looked for; otherwise the slash in "x=/y" would
  // give a wrong path.
  jar.take("dir=3", "api.example", "/api/app/login?x=/y", kNow);  // the default path: /api/app
  // A Domain attribute widens the cookie to all hosts under example, which is why other.example
  // gets this one alone: the cookies without a Domain go back to api.example only.
  jar.take("wide=4; Domain=.example", "api.example", "/", kNow);
  jar.take("other=5; Domain=elsewhere.example", "api.example", "/", kNow);  // not its domain
  // A cookie needs both a "=" and a name, so neither this line nor the next shows up in a header
  // below.
  jar.take("no-value", "api.example", "/", kNow);
  jar.take("=x", "api.example", "/", kNow);
  struct Case {
    std::string host, path, header;
  } cases[] = {
      {"api.example", "/api/app/plans", "deep=2; dir=3; s=1; wide=4"},
      {"API.Example", "/api/app", "deep=2; dir=3; s=1; wide=4"},
      {"api.example", "/api/application", "s=1; wide=4"},  // "/api/app" is no prefix of it by parts
      {"api.example", "/", "s=1; wide=4"},
      {"other.example", "/api/app/x", "wide=4"},
      {"api.example.evil", "/", ""},
      {"elsewhere.example", "/", "wide=4"},
  };
  // The whole header is compared, so the order of the cookies counts as well.
  for (const Case& c : cases) EXPECT_EQ(jar.header_for(c.host, c.path, kNow), c.header) << c.host << c.path;
}

TEST(CookieJar, CookiesEndAndAreReplaced) {
  CookieJar jar;
  jar.take("a=1; Max-Age=10", "h", "/", kNow);
  jar.take("b=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "h", "/", kNow);  // in the past
  jar.take("c=1; Expires=Wed, 21 Oct 2099 07:28:00 GMT", "h", "/", kNow);
  jar.take("d=1", "h", "/", kNow);
  EXPECT_EQ(jar.header_for("h", "/", kNow), "a=1; c=1; d=1");
  // Max-Age=10 ends the cookie at the tenth second itself, not after it.
  EXPECT_EQ(jar.header_for("h", "/", kNow + 10), "c=1; d=1");
  jar.take("c=2", "h", "/", kNow);    // the same name, domain and path: replaced
  jar.take("d=; Max-Age=0", "h", "/", kNow);  // removed
  // Asking for kNow again still finds "a", so the question about kNow + 10 above hid the ended
  // cookie without removing it.
  EXPECT_EQ(jar.header_for("h", "/", kNow), "a=1; c=2");
}

TEST(CookieJar, TheFileKeepsWhatLasts) {
  CookieJar jar;
  jar.take("s=1; Path=/; Secure; HttpOnly; Max-Age=3600", "api.example", "/", kNow);
  jar.take("t=two words; Domain=example", "api.example", "/", kNow);
  jar.take("gone=1; Max-Age=5", "api.example", "/", kNow);
  // "gone" ends at exactly this second and is not written. "t" has no end of its own and is
  // written with 0.
  const std::string text = jar.file_text(kNow + 5);
  EXPECT_EQ(text,
            "#HttpOnly_api.example\tFALSE\t/\tTRUE\t" + std::to_string(kNow + 3600) +
                "\ts\t1\n.example\tTRUE\t/\tFALSE\t0\tt\ttwo words\n");
  CookieJar again;
  // Each added line must be skipped without spoiling the good ones, the last because its end time
  // is no number. "#HttpOnly_" opens a cookie's line, though other lines with "#" are comments.
  again.load(text + "junk line\n# a comment\n\nx\tFALSE\t/\tFALSE\tsoon\tn\tv\n", kNow);
  EXPECT_EQ(again.header_for("api.example", "/x", kNow), "s=1; t=two words");
  EXPECT_EQ(again.file_text(kNow), text);
  // "s" ends at this second, while the 0 stored for "t" must not be read as a time long past.
  EXPECT_EQ(again.header_for("api.example", "/x", kNow + 3600), "t=two words");
}

TEST(CookieJar, HttpDates) {
  struct Case {
    std::string text;
    int64_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Feb 2024 00:00:00 GMT", -1},
      {"soon", -1},
      {"", -1},
  };
  // The first three texts are one instant in three notations, with the year 94 read as 1994. Since
  // 0 is a valid time, -1 marks a text that is no date, and 31 February is refused, not carried
  // over into March.
  for (const Case& c : cases) EXPECT_EQ(http_date_seconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace mirvel::shell
