/*
 * Reads one line from a byte source and parses it; a failed read or bad UTF-8 is an error, an
 * unparsable request a ready reply.
 */
#include "service/request_reading.h"

#include <cstring>

#include "core/pipe_error_codes.h"
#include "core/unicode_text.h"

namespace mirvel::service {

namespace {
const char* const kUnreadable = "не удалось прочитать сообщение канала";
}

Result<std::string> read_request_line(const ByteSource& read) {
  std::string line;
  char buf[REQUEST_READ_BUFFER];
  while (line.size() < pipe::MAX_REQUEST_BYTES) {
    // Never asks for more than the room left, so the line cannot exceed MAX_REQUEST_BYTES.
    size_t want = std::min(sizeof buf, pipe::MAX_REQUEST_BYTES - line.size());
    auto n = read(buf, want);
    if (!n) return std::move(n).error().context(kUnreadable);
    // End of input without a newline still yields what was read as the line.
    if (*n == 0) break;
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', *n));
    if (lf) {
      line.append(buf, static_cast<size_t>(lf - buf) + 1);
      break;
    }
    line.append(buf, *n);
  }
  // Checked on the whole line, since one character may be split between two reads.
  if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8").context(kUnreadable);
  return line;
}

Result<ReadRequest> read_request(const ByteSource& read) {
  auto line = read_request_line(read);
  if (!line) return std::move(line).error();
  auto request = pipe::deserialize_request(trim_unicode(*line));
  if (!request) return ReadRequest{PreparedReply{pipe::status_error(pipe::BAD_REQUEST, request.error().joined())}};
  return ReadRequest{std::move(*request)};
}

}  // namespace mirvel::service
