/*
 * Forwards the operations of a served connection and of a client call to the backend each object
 * holds. Without a backend, operations that return a result fail, and the others do nothing.
 */
#include "platform/pipes.h"

#include <cerrno>
#include <utility>

#include "platform/os_error.h"

namespace mirvel::platform {

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    // The connection held until now is ended before the other's backend replaces it; the self
    // check keeps a self-move from ending it.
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
  // Dropping the backend makes a repeated disconnect harmless and later reads and writes fail with
  // EBADF.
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
