/*
 * Builds and judges Windows access lists. protected_descriptor writes a list as SDDL text and has
 * the system convert it; others_access goes the other way and reports what a list allows beyond
 * the current user, SYSTEM and Administrators. narrow joins the two: it reads an open handle's
 * list and replaces it only when that allows more than asked. The user's SID is read from the
 * process token once and kept as text, which building, judging and the owner check all use.
 */
#include "platform/file_security_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/os_error.h"

namespace mirvel::platform {

namespace {

// A token's SID of the given class (TokenUser or TokenOwner), as text; empty on failure.
std::wstring token_sid(TOKEN_INFORMATION_CLASS what) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // The first query has no buffer and fails, but leaves the needed length in `size` for the
  // second.
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  std::wstring text;
  if (::GetTokenInformation(token, what, buf.data(), size, &size)) {
    // The SID lies inside `buf`, so it is turned into text before the buffer goes.
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    wchar_t* s = nullptr;
    if (::ConvertSidToStringSidW(sid, &s)) {
      text = s;
      ::LocalFree(s);
    }
  }
  ::CloseHandle(token);
  return text;
}

// Compares the binary SIDs; an empty text, as a failed token_sid gives, matches nobody.
bool same_sid(PSID sid, const std::wstring& text) {
  PSID other = nullptr;
  if (text.empty() || !::ConvertStringSidToSidW(text.c_str(), &other)) return false;
  bool same = ::EqualSid(sid, other);
  ::LocalFree(other);
  return same;
}

}  // namespace

PACL SecurityDescriptor::dacl() const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!sd_ || !::GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
  // Points into sd_, so it is good only while this object holds the descriptor.
  return acl;
}

const std::wstring& current_user_sid() {
  static const std::wstring sid = token_sid(TokenUser);
  return sid;
}

Result<SecurityDescriptor> protected_descriptor(Reach reach, bool folder) {
  const std::wstring& me = current_user_sid();
  if (me.empty()) return os_error(ErrorKind::access_denied).context("the process's user cannot be read");
  const std::wstring flags = folder ? L"OICI" : L"";
  auto ace = [&](const wchar_t* rights, const std::wstring& who) {
    return L"(A;" + flags + L";" + rights + L";;;" + who + L")";
  };
  // "P" shuts out the parent's entries. A file for owner_only and user S-1-5-21-7 gets
  // D:P(A;;FA;;;S-1-5-21-7)(A;;FA;;;SY)(A;;FA;;;BA); for a folder each entry carries OICI, which
  // passes it on to files and subfolders.
  std::wstring sddl = L"D:P" + ace(L"FA", me) + ace(L"FA", L"SY") + ace(L"FA", L"BA");
  if (reach == Reach::others_read) sddl += ace(L"FRFX", L"WD");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return last_os_error();
  }
  return SecurityDescriptor(sd);
}

OthersAccess others_access(PACL dacl) {
  if (!dacl) return {true, true};
  PSID system = nullptr, admins = nullptr;
  ::ConvertStringSidToSidW(L"S-1-5-18", &system);
  ::ConvertStringSidToSidW(L"S-1-5-32-544", &admins);
  OthersAccess others;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Inherit-only entries act on children, not on this object. Deny entries are skipped too, so a
    // right both denied and granted counts as granted.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID who = &allowed->SidStart;
    if (same_sid(who, current_user_sid()) || (system && ::EqualSid(who, system)) || (admins && ::EqualSid(who, admins))) {
      continue;
    }
    const ACCESS_MASK mask = allowed->Mask;
    if (mask & (FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL)) others.read = true;
    // WRITE_DAC and WRITE_OWNER count as writing because their holder can give itself the rest.
    if (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
                DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL)) {
      others.write = true;
    }
  }
  if (system) ::LocalFree(system);
  if (admins) ::LocalFree(admins);
  return others;
}

Status narrow(HANDLE h, Reach reach, bool folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &current);
  if (rc != ERROR_SUCCESS) return os_error(static_cast<int>(rc));
  // `dacl` points into `current`, so it is judged before that is freed.
  const OthersAccess others = others_access(dacl);
  ::LocalFree(current);
  // A list giving others read alone stays as it is for others_read, but is replaced for
  // owner_only.
  if (!others.write && (reach == Reach::others_read || !others.read)) return ok_status();
  auto sd = protected_descriptor(reach, folder);
  if (!sd) return std::move(sd).error();
  // The PROTECTED flag keeps the parent folder's inheritable entries from being merged in again.
  rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, sd->dacl(), nullptr);
  if (rc != ERROR_SUCCESS) return os_error(static_cast<int>(rc));
  return ok_status();
}

Status check_owned_by_me(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return os_error(static_cast<int>(rc));
  // New objects get the token's default owner, which can differ from its user.
  static const std::wstring default_owner = token_sid(TokenOwner);
  bool mine = owner && (same_sid(owner, current_user_sid()) || same_sid(owner, default_owner) ||
                        same_sid(owner, L"S-1-5-18") || same_sid(owner, L"S-1-5-32-544"));
  ::LocalFree(sd);
  if (!mine) return os_error(static_cast<int>(ERROR_ACCESS_DENIED));
  return ok_status();
}

}  // namespace mirvel::platform
