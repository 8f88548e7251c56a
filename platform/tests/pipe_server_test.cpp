// The pipe server on the system's backend, where the system's own answers matter; the behaviours
// shared with the in-memory pipe are in pipe_contract_test.cpp.

#include "platform/pipes.h"

#include <gtest/gtest.h>

#include <string>

#include <memory>

#include "platform/env.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/scripted_pipe_server.h"

namespace mirvel::platform {
namespace {

// The SY entry fills the parsed rule's own_user flags and the IU entry its signed_in flags; GA
// sets both read and write, and GRGW is two rights in one field.
constexpr const char* kRule = "D:(A;;GA;;;SY)(A;;GRGW;;;IU)";

TEST(PipeSecurityTest, ReadsTheRuleAndRefusesOtherForms) {
  auto rule = parse_pipe_security(kRule);
  ASSERT_TRUE(rule.ok());
  EXPECT_TRUE(rule->own_user_read && rule->own_user_write);
  EXPECT_TRUE(rule->signed_in_read && rule->signed_in_write);

  // Rights are granted only by an entry that names them: GR alone leaves write off, and with no SY
  // entry the own user gets nothing.
  auto read_only = parse_pipe_security("D:(A;;GR;;;IU)");
  ASSERT_TRUE(read_only.ok());
  EXPECT_TRUE(read_only->signed_in_read);
  EXPECT_FALSE(read_only->signed_in_write || read_only->own_user_read);
  EXPECT_TRUE(parse_pipe_security("D:").ok());  // nobody at all
  // The owner, when named, is the service's own account.
  auto owned = parse_pipe_security(std::string("O:SY") + kRule);
  ASSERT_TRUE(owned.ok());
  EXPECT_TRUE(owned->own_user_read && owned->signed_in_write);

  // Each string breaks the accepted form: no D: part, an unknown owner or trustee, a deny entry,
  // an unknown, empty or half right (GZ, then nothing, then G), a missing field, an unclosed
  // bracket, inheritance flags, or text after the last entry.
  for (const char* bad : {"", "O:SY", "O:BAD:(A;;GA;;;SY)", "O:D:(A;;GA;;;SY)", "D:(A;;GA;;;XX)", "D:(D;;GA;;;SY)", "D:(A;;GZ;;;SY)",
                          "D:(A;;;;;SY)", "D:(A;;GA;;SY)", "D:(A;;GA;;;SY", "D:(A;OI;GA;;;SY)",
                          "D:(A;;GA;;;SY);", "D:(A;;G;;;SY)"}) {
    auto r = parse_pipe_security(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().joined(), "не удалось разобрать дескриптор безопасности канала");
  }
}

TEST(SystemPipeServerTest, TheClientIsKnownByItsExecutable) {
  ScratchRoot root;
  std::unique_ptr<Env> env = make_system_env(root.environment());
  const std::filesystem::path path = env->paths().service_pipe_path();
  auto server = env->pipes().create_server(testing::service_pipe_options(path));
  ASSERT_TRUE(server.ok()) << server.error().joined();
  // One thread can play both ends because the first dial connects before accept() is called. The
  // client stays open to the end of the test, so its process can still be looked up.
  PipeDial self = env->pipes().dial(path);
  ASSERT_EQ(self.outcome, PipeDialOutcome::connected) << self.error;
  auto conn = (*server)->accept();
  ASSERT_TRUE(conn.ok()) << conn.error().joined();
  auto exe = conn->client_executable();
  ASSERT_TRUE(exe.ok()) << exe.error().joined();
  auto own = env->paths().current_exe();
  ASSERT_TRUE(own.ok()) << own.error().joined();
  EXPECT_EQ(*exe, *own);
}

}  // namespace
}  // namespace mirvel::platform
