#include "core/result.h"

#include <gtest/gtest.h>

namespace mirvel {
namespace {

Error chain(std::initializer_list<const char*> outer_first) {
  std::vector<const char*> v(outer_first);
  Error e(v.back());
  for (auto it = v.rbegin() + 1; it != v.rend(); ++it) e.context(*it);
  return e;
}

TEST(ErrorTest, ReportAndJoinedForms) {
  struct Case {
    Error error;
    std::string joined;
    std::string report;
  };
  const Case cases[] = {
      {chain({"only"}), "only", "Error: only\n"},
      {chain({"outer", "inner"}), "outer: inner", "Error: outer\n\nCaused by:\n    inner\n"},
      {chain({"a", "b", "c"}), "a: b: c", "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {chain({"a", "two\nlines"}), "a: two\nlines",
       "Error: a\n\nCaused by:\n    two\n    lines\n"},
      {chain({"a", "b", "x\ny"}), "a: b: x\ny",
       "Error: a\n\nCaused by:\n    0: b\n    1: x\n       y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.joined(), c.joined);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ResultTest, ContextWrapsOnlyFailures) {
  Result<int> good = 5;
  Result<int> bad = Error("root");
  auto g = std::move(good).context("ignored");
  auto b = std::move(bad).context("outer");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, 5);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().joined(), "outer: root");
}

}  // namespace
}  // namespace mirvel
