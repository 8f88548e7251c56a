#pragma once
// Splits a core's output stream into lines.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::service {

// Reads up to `capacity` bytes into `buf`; 0 means the stream has ended. Errors end the stream.
// Whatever the source holds (a pipe's read end) is released when the source is destroyed.
using ByteSource = std::function<Result<size_t>(char* buf, size_t capacity)>;

// Bytes per read of a core's output.
inline constexpr size_t CORE_READ_BUFFER = 8192;

// A line is the bytes up to a line feed, without it and without one carriage return right
// before it; the stream's last line may lack the line feed. Lines longer than the read buffer
// are assembled whole. Not thread-safe.
class LineReader {
public:
  explicit LineReader(ByteSource source);

  // The next line, valid until the next call; false at the end of the stream or after a read
  // error (a partly read line is then dropped).
  bool next(std::string_view& line);

  // As next(), but a line that is not UTF-8 text ends the reading: the rest is drained and
  // false returned, as at the end.
  bool next_text(std::string_view& line);

  // Reads and discards the rest of the stream until it ends or a read fails, so the writer at
  // its other end never waits on a full pipe.
  void drain();

  // Releases the source (closes the pipe's read end).
  void close() { source_ = nullptr; }

private:
  enum class Fill { data, end, failed };
  Fill fill();

  ByteSource source_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string carry_;  // the start of a line that crosses reads
  bool carrying_ = false;
  bool done_ = false;
};

}  // namespace mirvel::service
