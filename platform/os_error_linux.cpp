/*
 * Maps errno values to messages and ErrorKinds, and each kind back to one errno. The overloads
 * taking a kind pass through code_of to those taking a code, so both give the same text. The way
 * back loses detail: EPERM becomes access_denied, which becomes EACCES.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace mirvel::platform {

namespace {

int code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found: return ENOENT;
    case ErrorKind::exists: return EEXIST;
    case ErrorKind::access_denied: return EACCES;
    case ErrorKind::timed_out: return ETIMEDOUT;
    case ErrorKind::cancelled: return ECANCELED;
    case ErrorKind::busy: return EAGAIN;
    case ErrorKind::in_use: return EADDRINUSE;
    case ErrorKind::other: break;
  }
  // EIO has no case in os_error_kind, so it maps back to other.
  return EIO;
}

}  // namespace

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

// Reads errno as it stands, so call it directly after the failing call, before another can
// overwrite it.
Error last_os_error() { return os_error(errno); }

ErrorKind os_error_kind(int code) {
  switch (code) {
    // A process that is gone is not found either.
    case ENOENT: case ESRCH: return ErrorKind::not_found;
    case EEXIST: return ErrorKind::exists;
    case EACCES: case EPERM: return ErrorKind::access_denied;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case ECANCELED: return ErrorKind::cancelled;
    case EAGAIN: case EBUSY: return ErrorKind::busy;
    case EADDRINUSE: return ErrorKind::in_use;
    default: return ErrorKind::other;
  }
}

Error os_error(ErrorKind kind) { return os_error(code_of(kind)); }

std::string os_error_text(ErrorKind kind) { return os_error_text(code_of(kind)); }

}  // namespace mirvel::platform
