#pragma once
// In-memory output streams of a core for the readers of its lines.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "service/line_reader.h"

namespace mirvel::service::testing {

// What a stream source was asked: how many reads, and whether it reached its end.
struct SourceLog {
  size_t reads = 0;
  bool reached_end = false;
  bool released = false;
};

// Serves `bytes` in pieces of at most `chunk` bytes per read, then the end of the stream, or
// `fail_at_end` a read error instead.
inline ByteSource memory_source(std::string bytes, size_t chunk = CORE_READ_BUFFER,
                                std::shared_ptr<SourceLog> log = nullptr,
                                bool fail_at_end = false) {
  struct State {
    std::string bytes;
    size_t pos = 0;
    std::shared_ptr<SourceLog> log;
    ~State() {
      if (log) log->released = true;
    }
  };
  auto st = std::make_shared<State>();
  st->bytes = std::move(bytes);
  st->log = log ? log : std::make_shared<SourceLog>();
  return [st, chunk, fail_at_end](char* buf, size_t cap) -> Result<size_t> {
    st->log->reads++;
    size_t n = std::min({chunk, cap, st->bytes.size() - st->pos});
    if (n == 0) {
      if (fail_at_end) return Error("Input/output error (os error 5)");
      st->log->reached_end = true;
      return size_t{0};
    }
    std::memcpy(buf, st->bytes.data() + st->pos, n);
    st->pos += n;
    return n;
  };
}

}  // namespace mirvel::service::testing
