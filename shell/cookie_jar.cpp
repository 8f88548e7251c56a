/*
 * Keeps HTTP cookies in memory, chooses those to send with a request and converts them to and from
 * a tab-separated text. Cookies enter from a Set-Cookie value through take() or from saved text
 * through load(); both end in put(), which replaces duplicates and drops what has expired. The
 * caller passes the current time as seconds since 1970. An expiry of 0 marks a cookie without an
 * end time, so a real expiry must not be stored as 0.
 */
#include "shell/cookie_jar.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>

#include "core/ascii_text.h"

namespace mirvel::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool domain_matches(std::string_view host, std::string_view domain, bool subdomains) {
  if (host == domain) return true;
  return subdomains && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The request path is longer than the cookie's here, so the index is in range. "/shop" covers
  // "/shop/cart" but not "/shopping".
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The path without its query, "/" when it is not absolute.
std::string_view path_only(std::string_view request_path) {
  std::string_view p = request_path.substr(0, request_path.find_first_of("?#"));
  return p.starts_with('/') ? p : std::string_view("/");
}

// The directory of the request's path, as the default path of a cookie.
std::string default_path(std::string_view request_path) {
  std::string_view p = path_only(request_path);
  const size_t last = p.rfind('/');
  // "/a/b?x=1" gives "/a", and "/a" gives "/".
  return last == 0 ? std::string("/") : std::string(p.substr(0, last));
}

std::optional<int64_t> number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must fill the whole text: "12x" and empty text give none. A minus sign is accepted,
  // which a negative Max-Age needs.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool expired(int64_t expires, int64_t now) { return expires != 0 && expires <= now; }

}  // namespace

// Returns seconds since 1970, or -1 when the text holds no usable date. Words are told apart by
// their shape, not their position: "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37
// GMT" both give 784111777.
int64_t http_date_seconds(std::string_view text) {
  // Tokens of digits and of letters; the day, the month's name, the year and hh:mm:ss, in any
  // of the three forms' orders.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != ':') ++i;
    size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == ':')) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
  for (std::string_view w : words) {
    if (w.find(':') != std::string_view::npos) {
      if (w.size() != 8 || w[2] != ':' || w[5] != ':') return -1;
      auto h = number(w.substr(0, 2)), m = number(w.substr(3, 2)), s = number(w.substr(6, 2));
      if (!h || !m || !s) return -1;
      hour = static_cast<int>(*h), minute = static_cast<int>(*m), second = static_cast<int>(*s);
    } else if (auto n = number(w)) {
      // The first number of at most two digits is the day and the next number the year, so in
      // "06-Nov-94" 6 is the day and 94 the year.
      if (day < 0 && w.size() <= 2) day = static_cast<int>(*n);
      else if (year < 0) year = static_cast<int>(*n);
    } else {
      for (int m = 0; m < 12; ++m) {
        // Three letters decide, so "Nov" and "November" both give 11; weekday names and "GMT"
        // match no month.
        if (lower(w.substr(0, 3)) == kMonths[m]) month = m + 1;
      }
    }
  }
  // Two-digit years turn at 70: 69 becomes 2069 and 70 becomes 1970.
  if (year >= 0 && year < 70) year += 2000;
  else if (year >= 70 && year < 100) year += 1900;
  // A part that never appeared is still -1; the hour stands for the whole time, as its three parts
  // are set together. Second 60 admits a leap second.
  if (day < 1 || month < 1 || year < 1601 || hour < 0 || hour > 23 || minute > 59 || second > 60) return -1;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the month does not have, such as 30 February.
  if (!date.ok()) return -1;
  return sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
}

void CookieJar::take(std::string_view set_cookie, std::string_view host, std::string_view request_path, int64_t now) {
  std::string_view rest = set_cookie;
  std::string_view pair = rest.substr(0, rest.find(';'));
  // The extra 1 skips the semicolon; min() keeps the count in range when the last part has none.
  rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
  // Splits at the first "=", so "a=b=c" is the name "a" with the value "b=c".
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = trim_blanks(pair.substr(0, eq));
  c.value = trim_blanks(pair.substr(eq + 1));
  // A tab or line break in a name or value would break the row that file_text() writes.
  if (c.name.empty() || c.name.find_first_of("\t\r\n") != std::string::npos ||
      c.value.find_first_of("\t\r\n") != std::string::npos) {
    return;
  }
  // Without a Domain attribute the cookie stays with exactly this host, since `subdomains` is set
  // only further down.
  c.domain = lower(host);
  c.path = default_path(request_path);
  std::optional<int64_t> max_age;
  std::optional<int64_t> expires;
  while (!rest.empty()) {
    std::string_view attribute = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), attribute.size() + 1));
    const size_t aeq = attribute.find('=');
    const std::string name = lower(trim_blanks(attribute.substr(0, aeq)));
    const std::string_view value = aeq == std::string_view::npos ? "" : trim_blanks(attribute.substr(aeq + 1));
    if (name == "secure") {
      c.secure = true;
    } else if (name == "httponly") {
      c.http_only = true;
    } else if (name == "path") {
      // A relative or empty path is ignored and leaves the path as it was.
      if (value.starts_with('/')) c.path = value;
    } else if (name == "max-age") {
      if (auto n = number(value)) max_age = *n;
    } else if (name == "expires") {
      if (int64_t t = http_date_seconds(value); t >= 0) expires = t;
    } else if (name == "domain" && !value.empty()) {
      std::string domain = lower(value);
      // ".example.com" and "example.com" mean the same, and the bare form is what domain_matches()
      // expects.
      if (domain.starts_with('.')) domain.erase(0, 1);
      // A server sets cookies for its own host and the domains above it, never for another.
      if (domain.empty() || !domain_matches(c.domain, domain, true)) return;
      c.domain = domain;
      c.subdomains = true;
    }
  }
  // Max-Age wins over Expires whatever their order, hence the decision after the loop. At now =
  // 1000, Max-Age=60 gives 1060. Zero or less gives 1, a moment long past, so put() deletes the
  // stored cookie; 0 would keep it without an end.
  if (max_age) c.expires = *max_age <= 0 ? 1 : now + *max_age;
  else if (expires) c.expires = std::max<int64_t>(*expires, 1);
  put(std::move(c), now);
}

void CookieJar::put(Cookie cookie, int64_t now) {
  // Name, domain and path together identify a cookie, so at most one of each stays. The old one
  // goes even when the new one has expired, which is how a server deletes a cookie.
  std::erase_if(cookies_, [&](const Cookie& c) {
    return (c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path) || expired(c.expires, now);
  });
  if (!expired(cookie.expires, now)) cookies_.push_back(std::move(cookie));
}

std::string CookieJar::header_for(std::string_view host, std::string_view request_path, int64_t now) const {
  const std::string h = lower(host);
  const std::string_view path = path_only(request_path);
  // Points into cookies_, which this const method leaves unchanged. The stable sort below keeps
  // cookies with equally long paths in stored order.
  std::vector<const Cookie*> sent;
  for (const Cookie& c : cookies_) {
    if (!expired(c.expires, now) && domain_matches(h, c.domain, c.subdomains) && path_matches(path, c.path)) {
      sent.push_back(&c);
    }
  }
  // Longer paths first, as browsers send them.
  std::stable_sort(sent.begin(), sent.end(), [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
  std::string out;
  for (const Cookie* c : sent) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

// Writes one row of seven tab-separated fields per live cookie, in the layout load() reads.
// Cookies without an end time are written too, with expiry 0.
std::string CookieJar::file_text(int64_t now) const {
  std::string out;
  for (const Cookie& c : cookies_) {
    if (expired(c.expires, now)) continue;
    out += (c.http_only ? "#HttpOnly_" : "") + std::string(c.subdomains ? "." : "") + c.domain + '\t' +
           (c.subdomains ? "TRUE" : "FALSE") + '\t' + c.path + '\t' + (c.secure ? "TRUE" : "FALSE") + '\t' +
           std::to_string(c.expires) + '\t' + c.name + '\t' + c.value + '\n';
  }
  return out;
}

// Rows pass through put(), so a later duplicate replaces an earlier one and expired rows are
// dropped. A malformed row is skipped without ending the load.
void CookieJar::load(std::string_view text, int64_t now) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.ends_with('\r')) line.remove_suffix(1);
    Cookie c;
    // Must come before the comment test, because this prefix also begins with "#".
    if (line.starts_with("#HttpOnly_")) {
      c.http_only = true;
      line.remove_prefix(10);
    } else if (line.empty() || line.starts_with('#')) {
      continue;
    }
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      size_t tab = line.find('\t', start);
      // The piece after the last tab is added even when empty, so a cookie with an empty value
      // still has seven fields.
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() != 7) continue;
    auto expires = number(fields[4]);
    if (!expires || fields[5].empty()) continue;
    c.domain = lower(fields[0]);
    if (c.domain.starts_with('.')) c.domain.erase(0, 1);
    c.subdomains = fields[1] == "TRUE";
    c.path = fields[2].starts_with('/') ? fields[2] : "/";
    c.secure = fields[3] == "TRUE";
    c.expires = *expires;
    c.name = fields[5];
    c.value = fields[6];
    if (!c.domain.empty()) put(std::move(c), now);
  }
}

}  // namespace mirvel::shell
