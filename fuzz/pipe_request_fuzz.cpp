// Request lines as the pipe server reads them. Whatever the bytes, the reader answers with a
// request or a message, and that message always makes a reply line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/pipe_error_codes.h"
#include "core/pipe_request.h"
#include "core/pipe_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  mirvel::Result<mirvel::pipe::Request> request = mirvel::pipe::deserialize_request(text);
  if (!request.ok()) {
    const std::string& message = request.error().joined();
    if (message.empty()) std::abort();
    auto line = mirvel::pipe::status_line(mirvel::pipe::status_error(mirvel::pipe::BAD_REQUEST, message));
    if (!line.ok()) std::abort();
  }
  return 0;
}
