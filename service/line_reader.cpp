/*
 * Cuts lines out of one read buffer, giving out views into it and copying to carry_ only a line
 * that crosses reads. Once done_ is set, the source is not read again.
 */
#include "service/line_reader.h"

#include <cstring>
#include <utility>

#include "core/unicode_text.h"

namespace mirvel::service {

LineReader::LineReader(ByteSource source)
    : source_(std::move(source)), buf_(CORE_READ_BUFFER, '\0') {}

// Overwrites the buffer from its start, so the unread bytes must already be used, carried or
// discarded.
LineReader::Fill LineReader::fill() {
  if (done_ || !source_) return Fill::failed;
  Result<size_t> n = source_(buf_.data(), buf_.size());
  if (!n.ok()) return Fill::failed;
  if (*n == 0) return Fill::end;
  pos_ = 0;
  len_ = *n;
  return Fill::data;
}

bool LineReader::next(std::string_view& line) {
  if (done_) return false;
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
        pos_ += n + 1;
        // Reads of "ab" and "c\n" give "abc": the first left "ab" in carry_, and this adds the
        // rest.
        if (carrying_) {
          carry_.append(start, n);
          carrying_ = false;
          line = carry_;
        } else {
          line = std::string_view(start, n);
        }
        // Checked after joining, so a CR that ended one read and an LF that starts the next still
        // count as one ending.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
      }
      if (!carrying_) {
        carry_.clear();
        carrying_ = true;
      }
      carry_.append(start, len_ - pos_);
      pos_ = len_;
    }
    Fill f = fill();
    if (f == Fill::data) continue;
    done_ = true;
    // A stream that ends right after a line feed carries nothing, so no extra empty line appears.
    if (f == Fill::end && carrying_) {
      // The last line without a line feed keeps a final carriage return: only CR LF is an ending.
      carrying_ = false;
      line = carry_;
      return true;
    }
    return false;
  }
}

bool LineReader::next_text(std::string_view& line) {
  if (!next(line)) return false;
  if (is_valid_utf8(line)) return true;
  drain();
  return false;
}

void LineReader::drain() {
  pos_ = len_ = 0;
  carrying_ = false;
  while (fill() == Fill::data) {
  }
  done_ = true;
}

}  // namespace mirvel::service
