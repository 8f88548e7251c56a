/*
 * Turns the lines of HTTP answer heads into at most one refusal text. A status line clears what
 * the previous head left, header lines record the length and whether a Location came, and the
 * blank line either passes the head over or hands code and length to judge(). A caller may also
 * use judge() directly; the first call to reach it decides, and later ones give nullopt.
 */
#include "desktop/download_head.h"

#include <charconv>
#include <system_error>

#include "core/ascii_text.h"
#include "core/update_file_limit.h"
#include "desktop/update_download.h"

namespace mirvel::desktop {

std::optional<std::string> DownloadHeadReader::read_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    code_ = 0;
    has_location_ = false;
    length_.reset();
    size_t sp = line.find(' ');
    std::string_view rest = line.substr(sp == std::string_view::npos ? line.size() : sp + 1);
    // Parsing stops at the first non-digit, so "HTTP/1.1 404 Not Found" gives 404; without a
    // number code_ stays 0, which judge() refuses.
    std::from_chars(rest.data(), rest.data() + rest.size(), code_);
    return std::nullopt;
  }
  if (trim_blanks(line).empty()) {
    const bool informational = code_ >= 100 && code_ < 200;
    const bool followed = has_location_ && (code_ == 300 || code_ == 301 || code_ == 302 || code_ == 303 ||
                                            code_ == 307 || code_ == 308);
    if (informational || followed) return std::nullopt;
    final_head_ = true;
    return judge(code_, length_);
  }
  if (starts_with_ignoring_ascii_case(line, "location:")) {
    has_location_ = true;
  } else if (starts_with_ignoring_ascii_case(line, "content-length:")) {
    std::string_view v = trim_blanks(line.substr(15));
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A length beyond 64 bits counts as the largest value rather than as missing; text such as
    // "12abc" leaves length_ untouched.
    if (ec == std::errc::result_out_of_range) {
      length_ = UINT64_MAX;
    } else if (ec == std::errc() && ptr == v.data() + v.size()) {
      length_ = n;
    }
  }
  return std::nullopt;
}

std::optional<std::string> DownloadHeadReader::judge(long code, std::optional<std::uint64_t> declared_length) {
  if (judged_) return std::nullopt;
  judged_ = true;
  if (code < 200 || code > 299) return "Сервер ответил " + status_line_text(code) + " на запрос обновления";
  if (declared_length && *declared_length > UPDATE_FILE_LIMIT) return std::string(UPDATE_TOO_BIG_TEXT);
  return std::nullopt;
}

}  // namespace mirvel::desktop
