#pragma once
// Reading one request line from a connected client.

#include "core/result.h"
#include "service/line_reader.h"
#include "service/prepared_request.h"

namespace mirvel::service {

// Bytes per read of a request line.
inline constexpr size_t REQUEST_READ_BUFFER = 8192;

// The bytes up to and including the first line feed, or up to pipe::MAX_REQUEST_BYTES, or to
// the end of the data, whichever comes first; they must be UTF-8. Bytes after the line feed are
// dropped. Fails with "не удалось прочитать сообщение канала" around the read error, or around
// "stream did not contain valid UTF-8".
Result<std::string> read_request_line(const ByteSource& read);

// One request: the line, trimmed of Unicode white space, read as a Request. A line that does not
// read as a Request is a ready "bad_request" reply; only an unreadable line fails.
Result<ReadRequest> read_request(const ByteSource& read);

}  // namespace mirvel::service
