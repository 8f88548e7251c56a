/*
 * Recognises a few kinds of xray output line by fixed marks and pulls channel numbers out of two
 * of them. The marks come from core_programs.h; the digits go through one overflow-checked parser.
 * A line that does not fit gives no value rather than an error.
 */
#include "service/xray_line.h"

#include "core/unicode_text.h"
#include "service/core_programs.h"

namespace mirvel::service {

namespace {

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
    // Tests before multiplying that v * 10 + d still fits. With v = 1844674407370955161, d = 5
    // passes and gives UINT64_MAX, while d = 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> xray_channel_mark(std::string_view line) {
  // Only the last opening mark counts; when no closing mark follows it, earlier brackets are not
  // tried.
  size_t open = line.rfind(ROUTE_NOTE_OPEN);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find(ROUTE_NOTE_CLOSE, open + ROUTE_NOTE_OPEN.size());
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view content =
      line.substr(open + ROUTE_NOTE_OPEN.size(), close - open - ROUTE_NOTE_OPEN.size());
  std::string_view target;
  // The main arrow wins wherever it stands: "a >> p1 -> p2" gives 2. Once it is found, the other
  // arrow is not tried, even if the target turns out unusable.
  if (size_t at = content.rfind(ROUTE_ARROW); at != std::string_view::npos) {
    target = content.substr(at + ROUTE_ARROW.size());
  } else if (size_t at2 = content.rfind(ROUTE_ARROW_ALT); at2 != std::string_view::npos) {
    target = content.substr(at2 + ROUTE_ARROW_ALT.size());
  } else {
    return std::nullopt;
  }
  target = trim_unicode(target);
  if (!target.starts_with(CHANNEL_TAG_PREFIX)) return std::nullopt;
  // The whole rest must be digits, so "p3" gives 3 and "p3x" gives none.
  return parse_u64_digits(target.substr(CHANNEL_TAG_PREFIX.size()));
}

std::optional<uint64_t> xray_probe_failure(std::string_view line) {
  if (line.find(PROBE_WORD_OBSERVATORY) == std::string_view::npos) return std::nullopt;
  if (line.find(PROBE_WORD_ERROR_PING) == std::string_view::npos) return std::nullopt;
  size_t at = line.rfind(PROBE_CHANNEL_MARK);
  if (at == std::string_view::npos) return std::nullopt;
  // Unlike in a routing line, text may follow the number here: "3: timeout" gives 3.
  return parse_u64_digits(leading_digits(line.substr(at + PROBE_CHANNEL_MARK.size())));
}

bool is_xray_accepted_line(std::string_view line) {
  return line.find(ACCESS_LINE_MARK) != std::string_view::npos;
}

}  // namespace mirvel::service
