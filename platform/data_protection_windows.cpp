#include <windows.h>
#include <dpapi.h>

#include "platform/backend_windows.h"
#include "platform/data_protection.h"
#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

// The current user's DPAPI, as the Windows program has always called it: no entropy (blobs it
// stored must still open) and never a prompt, which a service could not answer.
class WindowsDataProtection : public DataProtection {
public:
  Result<std::vector<uint8_t>> protect(std::span<const uint8_t> data) override {
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return last_os_error().context("шифрование не удалось");
    }
    return taken(out);
  }

  Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return last_os_error().context("защищённые данные не подходят к ключу");
    }
    // The clear text is wiped before the system's copy is freed.
    auto data = taken(out, true);
    return data;
  }

private:
  static std::vector<uint8_t> taken(DATA_BLOB& blob, bool wipe = false) {
    std::vector<uint8_t> out(blob.pbData, blob.pbData + blob.cbData);
    if (wipe) ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
    return out;
  }
};

}  // namespace

std::unique_ptr<DataProtection> windows_backend::make_data_protection() {
  return std::make_unique<WindowsDataProtection>();
}

}  // namespace mirvel::platform
