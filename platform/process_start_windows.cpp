/*
 * Builds the command line and environment block that a Windows process start takes, then starts
 * the process so that it inherits at most its three standard handles. A caller puts both texts and
 * its handles into a StartPlan and passes it to start_process, or to start_outside_job, which
 * first tries to leave the current job. The functions at the end make inheritable handles, as the
 * start can pass on no others. Errors come back as the system's own code, except that
 * inheritable_std_handle answers a failure with an empty handle.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/os_error.h"
#include "platform/processes_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: backslashes are literal
// unless they come before a quote, so those are doubled and the quote escaped.
void append_quoted(std::wstring& out, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    out += arg;
    return;
  }
  out += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // For one backslash before a quote this writes 1 * 2 + 1 = 3: two read back as the one, and
      // the third escapes the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

// The attribute list that limits what a child inherits to its standard handles.
class HandleList {
public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    // The first call is meant to fail and only reports the size needed, so its result is not
    // checked.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_os_error();
    // Set only once the list is initialised, since the destructor deletes whatever is here, and
    // before the update, so that a failed update still gets cleaned up.
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_os_error();
    }
    return list_;
  }

private:
  // The attribute list keeps a pointer to this array, not a copy, so the object must live until
  // the process has been created.
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<std::wstring> command_line_of(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::wstring& path = program.native();
  // The explicit length 2 makes the NUL part of the search set. A quote would end the name early
  // and a NUL would cut off the line.
  if (path.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring::npos) {
    return os_error(ERROR_INVALID_NAME);
  }
  // The program's own name ends at the next quote, with no escapes, so it is quoted plainly.
  std::wstring line = L"\"" + path + L"\"";
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return os_error(ERROR_INVALID_PARAMETER);
    line += L' ';
    append_quoted(line, wide_text(arg));
  }
  return line;
}

Result<std::wstring> environment_block_of(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const auto& e : entries) {
    if (e.find('\0') != std::string::npos) return os_error(ERROR_INVALID_PARAMETER);
    block += wide_text(e);
    block += L'\0';
  }
  // An empty block still needs its two ends.
  if (entries.empty()) block += L'\0';
  // Each entry has its own NUL and one more ends the block: A=1 and B=2 give A=1, NUL, B=2, NUL,
  // NUL.
  block += L'\0';
  return block;
}

Result<StartedProcess> start_process(const StartPlan& plan) {
  std::vector<HANDLE> inherited;
  // Streams without a handle are left out, and one shared by output and errors is listed once.
  for (HANDLE h : {plan.std_in, plan.std_out, plan.std_err}) {
    if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  HandleList list(inherited);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = plan.std_in;
  si.StartupInfo.hStdOutput = plan.std_out;
  si.StartupInfo.hStdError = plan.std_err;
  DWORD flags = plan.flags | CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) {
    auto attrs = list.build();
    if (!attrs) return std::move(attrs).error();
    si.lpAttributeList = *attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // A start under another token names the interactive desktop explicitly. The field takes a
  // writable pointer, hence the local string.
  std::wstring desktop = L"winsta0\\default";
  if (plan.token) si.StartupInfo.lpDesktop = desktop.data();
  std::wstring command_line = plan.command_line;  // the call may write to it
  std::wstring environment = plan.environment.value_or(L"");
  std::wstring cwd = plan.working_dir ? plan.working_dir->native() : L"";
  // Null gives the child this process's environment, while a block without entries gives it an
  // empty one.
  void* env = plan.environment ? environment.data() : nullptr;
  const wchar_t* dir = plan.working_dir ? cwd.c_str() : nullptr;
  const BOOL inherit = inherited.empty() ? FALSE : TRUE;
  PROCESS_INFORMATION pi{};
  BOOL ok = plan.token ? ::CreateProcessAsUserW(plan.token, plan.program.c_str(), command_line.data(), nullptr,
                                                nullptr, inherit, flags, env, dir, &si.StartupInfo, &pi)
                       : ::CreateProcessW(plan.program.c_str(), command_line.data(), nullptr, nullptr, inherit,
                                          flags, env, dir, &si.StartupInfo, &pi);
  if (!ok) return last_os_error();
  StartedProcess started;
  started.process = OwnedHandle(pi.hProcess);
  started.thread = OwnedHandle(pi.hThread);
  started.pid = pi.dwProcessId;
  return started;
}

Result<StartedProcess> start_outside_job(StartPlan plan) {
  plan.flags |= CREATE_BREAKAWAY_FROM_JOB;
  auto started = start_process(plan);
  // A job that forbids leaving it refuses the flag; the program then runs in it.
  if (started || os_error_code(started.error()) != ERROR_ACCESS_DENIED) return started;
  // Access may also be denied for the program itself; the second start then reports that.
  plan.flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
  return start_process(plan);
}

Result<OwnedHandle> open_null_device(bool for_reading) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_os_error();
  return OwnedHandle(h);
}

Result<OwnedHandle> open_append_file(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Append access without general write access puts every write at the file's current end, so
  // several writers do not overwrite each other. Existing content is kept.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_os_error();
  return OwnedHandle(h);
}

OwnedHandle inheritable_std_handle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE) return OwnedHandle();
  HANDLE copy = nullptr;
  // The copy is inheritable whatever the original is, and closing it leaves this process's own
  // stream open.
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return OwnedHandle();
  }
  return OwnedHandle(copy);
}

}  // namespace mirvel::platform
