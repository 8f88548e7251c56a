// The head reader of the update downloads reads whatever a server or a proxy sends: it must
// never crash, it judges a download at most once, and a refusal is always one of the person's
// two texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/download_head.h"

namespace {

void check_refusal(const std::string& text) {
  const std::string_view prefix = "Сервер ответил ";
  const std::string_view suffix = " на запрос обновления";
  if (text == mirvel::desktop::UPDATE_TOO_BIG_TEXT) return;
  if (text.size() > prefix.size() + suffix.size() && text.starts_with(prefix) && text.ends_with(suffix)) return;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  mirvel::desktop::DownloadHeadReader head;
  int refusals = 0;
  while (!text.empty()) {
    // Lines as libcurl hands them over: each with its line feed.
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (auto refusal = head.read_line(line)) {
      check_refusal(*refusal);
      ++refusals;
    }
  }
  // What libcurl reports once the transfer ends.
  if (auto refusal = head.judge(200, std::nullopt)) {
    check_refusal(*refusal);
    ++refusals;
  }
  if (refusals > 1 || head.judge(0, 0)) std::abort();
  return 0;
}
