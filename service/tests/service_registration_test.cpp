/*
 * Pins how a program path is quoted for the command line of a service.
 */
#include "service/service_registration.h"

#include <gtest/gtest.h>

namespace mirvel::service {
namespace {

TEST(ServiceRegistrationTest, CommandLineQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/mirvel/mirvel-service", "/opt/mirvel/mirvel-service"},
      {"", "\"\""},
      {"/opt/my dir/svc", "\"/opt/my dir/svc\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "\"a\\\"b\""},
      {"a b\\", "\"a b\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\b c", "\"a\\b c\""},  // a backslash before no quote stays single
  };
  for (const auto& [path, line] : cases) EXPECT_EQ(quote_command_line(path), line) << path;
}

}  // namespace
}  // namespace mirvel::service
