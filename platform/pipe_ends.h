#pragma once
// The two ends of an anonymous pipe as owned values, made by Processes::make_pipe or handed out
// by a child process. Both ends are kept from children started later; a child gets an end only
// as one of its standard streams. An end is used by one thread at a time; moving it hands it to
// another thread. Closing an end (or dropping it) is what a reader on the other side sees as the
// end of the data.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace mirvel::platform {

using Deadline = std::chrono::steady_clock::time_point;

// What a backend's open end does; the end forwards to it and destroys it to close.
class PipeReadBackend {
public:
  virtual ~PipeReadBackend() = default;
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

class PipeWriteBackend {
public:
  virtual ~PipeWriteBackend() = default;
  virtual Status write_all(std::string_view data, std::optional<Deadline> deadline) = 0;
};

class PipeReadEnd {
public:
  PipeReadEnd() = default;
  explicit PipeReadEnd(std::unique_ptr<PipeReadBackend> backend) : backend_(std::move(backend)) {}

  bool is_open() const { return backend_ != nullptr; }
  void close() { backend_.reset(); }

  // Reads what is there, blocking until at least one byte or the end arrives. 0 means the write
  // end is closed everywhere. Fails with the system's error ("(os error N)"); a closed end gives
  // EBADF.
  Result<size_t> read(std::span<char> buf);

private:
  std::unique_ptr<PipeReadBackend> backend_;
};

class PipeWriteEnd {
public:
  PipeWriteEnd() = default;
  explicit PipeWriteEnd(std::unique_ptr<PipeWriteBackend> backend) : backend_(std::move(backend)) {}

  bool is_open() const { return backend_ != nullptr; }
  void close() { backend_.reset(); }

  // Writes every byte, blocking while the pipe is full, but never past `deadline` when one is
  // given (ETIMEDOUT: "Connection timed out (os error 110)"). A reader that has gone gives EPIPE
  // ("Broken pipe (os error 32)"); the process must ignore SIGPIPE (ignore_sigpipe in
  // process.h). A closed end gives EBADF.
  Status write_all(std::string_view data, std::optional<Deadline> deadline = std::nullopt);

private:
  std::unique_ptr<PipeWriteBackend> backend_;
};

struct Pipe {
  PipeReadEnd read;
  PipeWriteEnd write;
};

}  // namespace mirvel::platform
