/*
 * Picks channel numbers out of xray's log lines: the channel a connection was routed to, and the
 * channel whose probe failed. Both parsers look for fixed markers, take the digits after a p and
 * hand them to one strict number parser. A line of another shape gives no value rather than an
 * error.
 */
#include "xray_line.h"

#include "unicode_text.h"

namespace mirvel::service {

namespace {

constexpr std::string_view ROUTE_ARROW = "->";
constexpr std::string_view BALANCER_ARROW = ">>";
constexpr std::string_view PROBE_MODULE = "observatory";
constexpr std::string_view PROBE_ERROR = "error ping";
constexpr std::string_view PROBE_CHANNEL = " with p";
constexpr std::string_view ACCEPTED = " accepted ";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && is_ascii_digit(text[n])) ++n;
  return text.substr(0, n);
}

std::optional<uint64_t> parse_u64_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so v never wraps: 18446744073709551615 passes, while a last
    // digit of 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads the last bracketed part: "[in -> p12]" and "[in >> p12]" both give 12, while "[in ->
// direct]" gives nothing. The route arrow is tried first.
std::optional<uint64_t> xray_channel_mark(std::string_view line) {
  size_t open = line.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view content = line.substr(open + 1, close - open - 1);
  std::string_view target;
  if (size_t at = content.rfind(ROUTE_ARROW); at != std::string_view::npos) {
    target = content.substr(at + ROUTE_ARROW.size());
  } else if (size_t at2 = content.rfind(BALANCER_ARROW); at2 != std::string_view::npos) {
    target = content.substr(at2 + BALANCER_ARROW.size());
  } else {
    return std::nullopt;
  }
  target = trim_unicode(target);
  if (target.size() < 2 || target.front() != 'p') return std::nullopt;
  return parse_u64_digits(target.substr(1));
}

std::optional<uint64_t> xray_probe_failure(std::string_view line) {
  if (line.find(PROBE_MODULE) == std::string_view::npos) return std::nullopt;
  if (line.find(PROBE_ERROR) == std::string_view::npos) return std::nullopt;
  size_t at = line.rfind(PROBE_CHANNEL);
  if (at == std::string_view::npos) return std::nullopt;
  // Text after the number is cut off: " with p7: timeout" gives 7, while " with proxy" leaves no
  // digits and gives nothing.
  return parse_u64_digits(leading_digits(line.substr(at + PROBE_CHANNEL.size())));
}

bool is_xray_accepted_line(std::string_view line) {
  return line.find(ACCEPTED) != std::string_view::npos;
}

}  // namespace mirvel::service
