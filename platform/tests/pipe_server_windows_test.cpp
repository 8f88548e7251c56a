// The Windows pipe's own rules: the pipe carries the access rule as its security descriptor, only
// a pipe name makes a pipe, and a client is known by its process. Who the system then lets in
// needs a real Windows machine: wine does not enforce pipe descriptors.

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/pipes.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/scripted_pipe_server.h"

namespace mirvel::platform {
namespace {

class PipeServerWindowsTest : public ::testing::Test {
protected:
  ScratchRoot root_;
  std::unique_ptr<Env> env_ = make_system_env(root_.environment());
  std::filesystem::path path_ = env_->paths().service_pipe_path();
};

bool is_sid(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

TEST_F(PipeServerWindowsTest, ThePipeCarriesTheRuleAsItsDescriptor) {
  auto server = env_->pipes().create_server(testing::service_pipe_options(path_));
  ASSERT_TRUE(server.ok()) << server.error().joined();
  HANDLE client = ::CreateFileW(path_.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD r = ::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor);
  ::CloseHandle(client);
  ASSERT_EQ(r, ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr) << "a pipe without a DACL is open to everyone";
  // Windows maps the generic rights to the pipe's own at creation; wine keeps them as given.
  const struct {
    WELL_KNOWN_SID_TYPE trustee;
    std::vector<ACCESS_MASK> masks;
  } expected[] = {
      {WinLocalSystemSid, {GENERIC_ALL, FILE_ALL_ACCESS}},
      {WinInteractiveSid, {GENERIC_READ | GENERIC_WRITE, FILE_GENERIC_READ | FILE_GENERIC_WRITE}},
  };
  ASSERT_EQ(dacl->AceCount, 2u);
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_TRUE(is_sid(&allowed->SidStart, expected[i].trustee)) << i;
    const auto& masks = expected[i].masks;
    EXPECT_TRUE(allowed->Mask == masks[0] || allowed->Mask == masks[1]) << i << ": " << std::hex << allowed->Mask;
  }
  ::LocalFree(descriptor);
}

TEST_F(PipeServerWindowsTest, OnlyAPipeNameMakesAPipe) {
  for (const std::filesystem::path& path : {root_.dir() / "MirvelService", std::filesystem::path(L"\\\\.\\pipe\\")}) {
    auto server = env_->pipes().create_server(testing::service_pipe_options(path));
    ASSERT_FALSE(server.ok()) << path;
    EXPECT_EQ(server.error().joined(), "не удалось создать канал " + path.string());
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

// Another process as the client: cmd opens the pipe for its output and keeps it while `find`
// reads the input we hold, so it ends when we close that.
class CmdClient {
public:
  explicit CmdClient(const std::filesystem::path& pipe) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    if (!::CreatePipe(&read_end, &input_, &inherit, 0)) return;
    ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_end;
    std::wstring command = L"cmd.exe /d /c find \"x\" > " + pipe.native();
    started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                &startup, &process_) != FALSE;
    ::CloseHandle(read_end);
    if (started_) ::CloseHandle(process_.hThread);
  }
  ~CmdClient() {
    end();
    if (started_) {
      if (::WaitForSingleObject(process_.hProcess, 5000) != WAIT_OBJECT_0) ::TerminateProcess(process_.hProcess, 1);
      ::CloseHandle(process_.hProcess);
    }
  }
  bool started() const { return started_; }
  void end() {
    if (input_) ::CloseHandle(input_);
    input_ = nullptr;
  }
  bool ended_within(DWORD ms) { return ::WaitForSingleObject(process_.hProcess, ms) == WAIT_OBJECT_0; }

private:
  HANDLE input_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

TEST_F(PipeServerWindowsTest, AClientIsKnownByItsProcessUntilItEnds) {
  auto server = env_->pipes().create_server(testing::service_pipe_options(path_));
  ASSERT_TRUE(server.ok()) << server.error().joined();
  CmdClient client(path_);
  ASSERT_TRUE(client.started()) << ::GetLastError();
  auto conn = (*server)->accept();
  ASSERT_TRUE(conn.ok()) << conn.error().joined();
  auto exe = conn->client_executable();
  ASSERT_TRUE(exe.ok()) << exe.error().joined();
  EXPECT_EQ(::CompareStringOrdinal(exe->filename().c_str(), -1, L"cmd.exe", -1, TRUE), CSTR_EQUAL) << *exe;

  client.end();
  ASSERT_TRUE(client.ended_within(10000));
  exe = conn->client_executable();
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().joined(), "не удалось узнать программу клиента: клиент уже завершился");
}

}  // namespace
}  // namespace mirvel::platform
