/*
 * Turns a pipe's security text into an access rule, sets that rule against a peer's account, works
 * out when a request line must be complete, and forwards connection and call operations to a
 * platform backend. The rule passes from parse_pipe_security to pipe_access_allows as plain data.
 * PipeLineDeadline carries state between reads: got() records what arrived, and deadline() gives
 * the limit for the next wait. Connections and calls check for a backend before each use, so one
 * without a backend is never dereferenced.
 */
#include "platform/pipes.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

// Takes one right code ("GA", "GR", "GW") off the front of `rights`.
bool take_right(std::string_view& rights, bool& read, bool& write) {
  if (rights.size() < 2) return false;
  std::string_view code = rights.substr(0, 2);
  rights.remove_prefix(2);
  if (code == "GA") {
    read = write = true;
  } else if (code == "GR") {
    read = true;
  } else if (code == "GW") {
    write = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<PipeAccessRule> parse_pipe_security(std::string_view sddl) {
  const Error bad("не удалось разобрать дескриптор безопасности канала");
  // An owner, when named, can only be the service's own account; the system keeps it as the
  // pipe's owner, which clients read (Linux: the socket's owner is its server's user anyway).
  if (sddl.starts_with("O:")) {
    if (!sddl.starts_with("O:SY")) return bad;
    sddl.remove_prefix(4);
  }
  // A group part after the owner is refused here, and flags between "D:" and the first parenthesis
  // are refused in the loop.
  if (sddl.substr(0, 2) != "D:") return bad;
  sddl.remove_prefix(2);
  PipeAccessRule rule;
  while (!sddl.empty()) {
    if (sddl.front() != '(') return bad;
    size_t end = sddl.find(')');
    if (end == std::string_view::npos) return bad;
    std::string_view ace = sddl.substr(1, end - 1);
    sddl.remove_prefix(end + 1);
    // type;flags;rights;object;inherited object;trustee
    std::string_view f[6];
    for (int i = 0; i < 6; ++i) {
      size_t semi = ace.find(';');
      // The first five fields must end in a semicolon and the sixth must not, so exactly six pass:
      // "A;;GRGW;;;SY" gives "A", "GRGW" and "SY" at 0, 2 and 5.
      if ((i < 5) == (semi == std::string_view::npos)) return bad;
      f[i] = ace.substr(0, semi);
      ace = i < 5 ? ace.substr(semi + 1) : std::string_view();
    }
    if (f[0] != "A" || !f[1].empty() || !f[3].empty() || !f[4].empty() || f[2].empty()) return bad;
    bool read = false, write = false;
    std::string_view rights = f[2];
    while (!rights.empty()) {
      if (!take_right(rights, read, write)) return bad;
    }
    if (f[5] == "SY") {
      // Entries for one trustee add up: "(A;;GR;;;SY)(A;;GW;;;SY)" equals a single "GRGW".
      rule.own_user_read |= read;
      rule.own_user_write |= write;
    } else if (f[5] == "IU") {
      rule.signed_in_read |= read;
      rule.signed_in_write |= write;
    } else {
      return bad;
    }
  }
  return rule;
}

bool pipe_access_allows(const PipeAccessRule& rule, const PipePeerAccount& peer) {
  bool read = false, write = false;
  if (peer.own_user) {
    read |= rule.own_user_read;
    write |= rule.own_user_write;
  }
  if (peer.signed_in) {
    read |= rule.signed_in_read;
    write |= rule.signed_in_write;
  }
  // Either right alone is not enough, but the two may come from different accounts of the same
  // peer.
  return read && write;
}

PipeLineDeadline::PipeLineDeadline(const PipeServerOptions& options, TimePoint accepted)
    : line_limit_(options.line_time_limit),
      short_limit_(std::min(options.short_line_time_limit, options.line_time_limit)),
      short_bytes_(options.short_line_bytes),
      accepted_(accepted),
      last_byte_(accepted) {}

void PipeLineDeadline::got(size_t bytes, TimePoint now) {
  // An empty read must not move last_byte_, or it would extend the deadline.
  if (bytes == 0) return;
  bytes_ += bytes;
  last_byte_ = now;
}

PipeLineDeadline::TimePoint PipeLineDeadline::deadline() const {
  // With limits of 5 s short and 60 s whole, and 100 short bytes: 99 bytes leave the deadline at 5
  // s; from 100 on, a last byte at 20 s gives 25 s, and one at 58 s gives 60 s.
  if (bytes_ < short_bytes_) return accepted_ + short_limit_;
  return std::min(accepted_ + line_limit_, last_byte_ + short_limit_);
}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  // Without this test, a self-move would disconnect the very connection being kept.
  if (this != &other) {
    disconnect();
    backend_ = std::move(other.backend_);
  }
  return *this;
}

Result<size_t> PipeConnection::read(char* buffer, size_t size) {
  if (!backend_) return os_error(EBADF);
  return backend_->read(buffer, size);
}

Status PipeConnection::write_all(std::string_view data) {
  if (!backend_) return os_error(EBADF);
  return backend_->write_all(data);
}

Result<std::filesystem::path> PipeConnection::client_executable() const {
  if (!backend_) return Error("не удалось узнать программу клиента");
  return backend_->client_executable();
}

void PipeConnection::disconnect() {
  if (backend_) backend_->disconnect();
  backend_.reset();
}

Status PipeCall::send(std::string_view bytes) {
  if (!backend_) return os_error(EBADF);
  return backend_->send(bytes);
}

void PipeCall::finish_sending() {
  if (backend_) backend_->finish_sending();
}

Result<std::string> PipeCall::read_line(std::chrono::milliseconds limit) {
  if (!backend_) return os_error(EBADF);
  return backend_->read_line(limit);
}

}  // namespace mirvel::platform
