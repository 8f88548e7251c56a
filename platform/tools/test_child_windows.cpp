// A child program of the process tests on Windows, which has none of the small tools the Linux
// tests start (cat, printf, env, sleep, sh). The first argument names what it does:
//   cat                 standard input to standard output
//   args A...           each argument as it arrived, followed by "|"
//   env                 each environment variable, one "NAME=value" a line
//   exit N              ends with exit code N
//   sleep S             sleeps S seconds, then ends with 0
//   err TEXT            TEXT to standard error, ends with 0
//   grandchild          starts "sleep 30" of itself, prints its id, sleeps 30 seconds
//   stop-watch          prints "started", and on a console stop request "asked", then ends with 7
//   watch-ended         starts and ends a stop watch, prints "started", sleeps 30 seconds
// Under a file name that starts with "recorder" it takes no command: it writes its arguments, its
// working folder and MIRVEL_ROOT ("A|B|\ncwd\nroot\n") to the file MIRVEL_TEST_RECORD names, then
// makes that file's ".done" beside it, for the starts that pass one argument or none.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_stop.h"
#include "platform/program_arguments.h"
#include "platform/wide_text_windows.h"

using namespace mirvel::platform;

namespace {

void put(HANDLE h, const std::string& text) {
  DWORD done = 0;
  for (size_t at = 0; at < text.size(); at += done) {
    if (!::WriteFile(h, text.data() + at, static_cast<DWORD>(text.size() - at), &done, nullptr) || done == 0) return;
  }
}

void out(const std::string& text) { put(::GetStdHandle(STD_OUTPUT_HANDLE), text); }

std::string self_path() {
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return utf8_text(std::wstring_view(buf, n));
}

int start_grandchild() {
  std::wstring self = wide_text(self_path());
  std::wstring line = L"\"" + self + L"\" sleep 30";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  out(std::to_string(pi.dwProcessId) + "\n");
  ::Sleep(30000);
  return 0;
}

std::wstring variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(n < value.size() ? n : 0);
  return value;
}

int record(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 1; i < args.size(); ++i) text += args[i] + "|";
  std::wstring cwd(32768, L'\0');
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  text += "\n" + utf8_text(cwd) + "\n" + utf8_text(variable(L"MIRVEL_ROOT")) + "\n";
  const std::filesystem::path file(variable(L"MIRVEL_TEST_RECORD"));
  if (file.empty()) return 4;
  std::ofstream(file, std::ios::binary) << text;
  std::ofstream(std::filesystem::path(file.native() + L".done"), std::ios::binary) << "";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = program_arguments(argc, argv);
  if (std::filesystem::path(wide_text(self_path())).filename().wstring().starts_with(L"recorder")) return record(args);
  if (args.size() < 2) return 100;
  const std::string& what = args[1];

  if (what == "cat") {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
      out(std::string(buf, got));
    }
    return 0;
  }
  if (what == "args") {
    for (size_t i = 2; i < args.size(); ++i) out(args[i] + "|");
    return 0;
  }
  if (what == "env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      if (*e != L'=') out(utf8_text(e) + "\n");
    }
    ::FreeEnvironmentStringsW(block);
    return 0;
  }
  if (what == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
  if (what == "sleep" && args.size() > 2) {
    ::Sleep(static_cast<DWORD>(std::atoi(args[2].c_str())) * 1000);
    return 0;
  }
  if (what == "err" && args.size() > 2) {
    put(::GetStdHandle(STD_ERROR_HANDLE), args[2]);
    return 0;
  }
  if (what == "grandchild") return start_grandchild();
  if (what == "watch-ended") {
    if (!ConsoleStopWatch::start([] { ::ExitProcess(3); })) return 3;
    out("started\n");
    ::Sleep(30000);
    return 0;
  }
  if (what == "stop-watch") {
    auto watch = ConsoleStopWatch::start([] {
      out("asked\n");
      ::ExitProcess(7);
    });
    if (!watch) return 3;
    out("started\n");
    ::Sleep(30000);
    return 0;
  }
  return 100;
}
