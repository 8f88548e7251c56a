#pragma once
// The HTTP facility's cookies where the HTTP client keeps none of its own that can be saved
// (WinHTTP): the cookies a server sets for its own host, sent back on later requests to it,
// and their file in the lines libcurl's jar writes ("#HttpOnly_" for HttpOnly cookies, then
// domain, subdomains, path, secure, expiry in seconds since 1970 or 0 for the session, name,
// value, separated by tabs). Every request is https, so secure cookies are always sent. Not
// thread-safe; one owner.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::shell {

class CookieJar {
public:
  // Takes the cookie of one Set-Cookie value received from `host` for `request_path`; one that
  // expired or names another domain removes or changes nothing. `now` is seconds since 1970.
  void take(std::string_view set_cookie, std::string_view host, std::string_view request_path, int64_t now);
  // The Cookie header's value for a request, "" for none.
  std::string header_for(std::string_view host, std::string_view request_path, int64_t now) const;
  // The jar's lines, and the cookies read back from them (lines it cannot read are skipped).
  std::string file_text(int64_t now) const;
  void load(std::string_view text, int64_t now);

private:
  struct Cookie {
    std::string domain;  // lower case, no leading "."
    bool subdomains = false;
    std::string path;
    bool secure = false;
    bool http_only = false;
    int64_t expires = 0;  // 0: for the session
    std::string name, value;
  };
  void put(Cookie cookie, int64_t now);
  std::vector<Cookie> cookies_;
};

// Seconds since 1970 of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", and the older forms
// with dashes or without the zone); -1 when the text is none.
int64_t http_date_seconds(std::string_view text);

}  // namespace mirvel::shell
