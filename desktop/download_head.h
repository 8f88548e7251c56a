#pragma once
// The answer heads of an update download, read line by line as the HTTP client hands them over (status
// line, header lines, the blank line that ends a head). Heads of 1xx answers and of redirects
// that the client follows are passed over; the final head is judged once: a status outside 200-299
// or a declared length over the update file limit refuses the download with the person's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvel::desktop {

inline constexpr std::string_view UPDATE_TOO_BIG_TEXT = "Файл обновления неправдоподобно велик";

class DownloadHeadReader {
public:
  // One line, its line break included or not. Gives the refusal when this line ends a final
  // head that is refused; nullopt otherwise.
  std::optional<std::string> read_line(std::string_view line);

  // Judges the final head from what the client saw (a body came, or the transfer ended) unless a
  // line has judged it already. Gives the refusal the first time only.
  std::optional<std::string> judge(long code, std::optional<std::uint64_t> declared_length);

  // A final head has begun: its blank line was read, or a body came.
  bool final_head() const { return final_head_; }
  void body_started() { final_head_ = true; }

private:
  long code_ = 0;
  bool has_location_ = false;
  std::optional<std::uint64_t> length_;
  bool final_head_ = false;
  bool judged_ = false;
};

}  // namespace mirvel::desktop
