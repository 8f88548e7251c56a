/*
 * Translates between POSIX modes and Windows DACLs. Checks go through reach_of, which reads the
 * DACL once and yields both what others may do and a printable form; set_mode goes the other way
 * and builds a DACL from SDDL text.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/file_security_windows.h"
#include "platform/testing/file_modes.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform::testing {

namespace {

struct Reach {
  bool known = false;
  OthersAccess others;
  std::wstring sddl;
};

// When the DACL cannot be read, known stays false, and has_mode then fails for every mode.
Reach reach_of(const std::filesystem::path& path) {
  Reach reach;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return reach;
  }
  reach.known = true;
  // dacl points into sd, so it must be evaluated before sd is freed.
  reach.others = others_access(dacl);
  wchar_t* text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    reach.sddl = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return reach;
}

}  // namespace

// Group and other bits count together and execute bits are ignored: 0600 wants neither read nor
// write for others, 0755 wants read without write.
bool has_mode(const std::filesystem::path& path, unsigned mode) {
  Reach reach = reach_of(path);
  return reach.known && reach.others.read == ((mode & 044) != 0) && reach.others.write == ((mode & 022) != 0);
}

std::string access_text(const std::filesystem::path& path) {
  Reach reach = reach_of(path);
  return reach.known ? utf8_text(reach.sddl) : "<no DACL read>";
}

bool set_mode(const std::filesystem::path& path, unsigned mode) {
  // P keeps inherited entries out, and OICI passes these entries on to files and folders made
  // inside.
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + current_user_sid() + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // Write is tested first because its entry grants full access, reading included: 0666 takes this
  // branch, 0644 the next, 0600 neither.
  if (mode & 022) {
    sddl += L"(A;OICI;FA;;;WD)";
  } else if (mode & 044) {
    sddl += L"(A;OICI;FRFX;;;WD)";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // SetNamedSecurityInfoW takes a non-const name, hence the copy.
  std::wstring name = path.native();
  DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, dacl, nullptr);
  ::LocalFree(sd);
  return rc == ERROR_SUCCESS;
}

unsigned set_umask(unsigned) { return 0; }

std::string own_user_id() { return utf8_text(current_user_sid()); }

}  // namespace mirvel::platform::testing
