// The open key's handle, the same for every backend.

#include <cstring>
#include <utility>

#include "platform/registry.h"

namespace mirvel::platform {

RegistryKey::RegistryKey(std::unique_ptr<RegistryKeyBackend> backend) : backend_(std::move(backend)) {}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept : backend_(std::move(other.backend_)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  // Moving a key onto itself must leave it open; without the test, close() would destroy the very
  // backend about to be kept.
  if (this != &other) {
    close();
    backend_ = std::move(other.backend_);
  }
  return *this;
}

RegistryKey::~RegistryKey() { close(); }

uint32_t RegistryKey::query_value(std::string_view name, uint32_t* type, uint8_t* data,
                                  uint32_t* size) const {
  if (!backend_) return kErrorInvalidHandle;
  return backend_->query_value(name, type, data, size);
}

uint32_t RegistryKey::set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) {
  if (!backend_) return kErrorInvalidHandle;
  return backend_->set_value(name, type, data);
}

uint32_t RegistryKey::delete_value(std::string_view name) {
  if (!backend_) return kErrorInvalidHandle;
  return backend_->delete_value(name);
}

void RegistryKey::close() {
  if (!backend_) return;
  // The member is emptied before the backend closes, so a later close() or the destructor finds
  // nothing left to do. The backend is destroyed on return.
  std::unique_ptr<RegistryKeyBackend> backend = std::move(backend_);
  backend->close();
}

uint32_t answer_query(uint32_t value_type, std::span<const uint8_t> value, uint32_t* type, uint8_t* data,
                      uint32_t* size) {
  // The type is reported even when the data turns out not to fit.
  if (type) *type = value_type;
  uint32_t needed = static_cast<uint32_t>(value.size());
  if (!data) {
    if (size) *size = needed;
    return kErrorSuccess;
  }
  if (!size) return kErrorInvalidParameter;
  // A 10-byte value asked for with *size 4 copies nothing, sets *size to 10 and answers
  // kErrorMoreData; a second call with 10 bytes succeeds.
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  // An empty value may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (needed) std::memcpy(data, value.data(), needed);
  *size = needed;
  return kErrorSuccess;
}

}  // namespace mirvel::platform
