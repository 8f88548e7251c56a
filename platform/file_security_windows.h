#pragma once
// Who may reach the files and folders the Windows backend makes: protected DACLs (nothing
// inherited from the folder above), and the owner check of a folder that is already there.

#include <windows.h>

#include <filesystem>
#include <string>

#include "core/result.h"

namespace mirvel::platform {

enum class Reach {
  owner_only,   // this user, the system account and administrators; nobody else at all
  others_read,  // as owner_only, and everyone may read and run, not write
};

// A self-relative security descriptor made from SDDL, freed with the object.
class SecurityDescriptor {
public:
  SecurityDescriptor() = default;
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  ~SecurityDescriptor() { if (sd_) ::LocalFree(sd_); }
  SecurityDescriptor(SecurityDescriptor&& o) noexcept : sd_(o.sd_) { o.sd_ = nullptr; }
  SecurityDescriptor& operator=(SecurityDescriptor&& o) noexcept {
    std::swap(sd_, o.sd_);
    return *this;
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  PSECURITY_DESCRIPTOR get() const { return sd_; }
  // For CreateFileW and CreateDirectoryW: never inherited by child processes.
  SECURITY_ATTRIBUTES attributes() const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
  }
  // The DACL inside; null when it has none.
  PACL dacl() const;

private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// This process's user as a SID string ("S-1-5-21-..."); empty when the token cannot be read.
const std::wstring& current_user_sid();

// A protected DACL of `reach` for a file, or for a folder whose files and subfolders inherit it.
Result<SecurityDescriptor> protected_descriptor(Reach reach, bool folder);

// What a DACL lets users other than this one, the system account and administrators do; a
// missing DACL lets everyone do everything.
struct OthersAccess {
  bool read = false;
  bool write = false;
};
OthersAccess others_access(PACL dacl);

// Puts `reach`'s DACL on the opened file or folder when its own lets others further in than
// `reach` does (others who may write; for owner_only, others at all), as a POSIX program takes
// away mode bits. The handle has READ_CONTROL and WRITE_DAC.
Status narrow(HANDLE h, Reach reach, bool folder);

// Whether the opened object's owner is this process's user, the token's default owner, the
// system account or the Administrators group (who own what an installer makes, and may change
// any DACL anyway); the handle has READ_CONTROL. Fails with the system's error when the owner
// cannot be read, and with ERROR_ACCESS_DENIED for another owner.
Status check_owned_by_me(HANDLE h);

}  // namespace mirvel::platform
