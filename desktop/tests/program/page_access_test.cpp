// The page's permissions against the shared table of allowed and refused addresses and calls.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

#include "desktop/page_access.h"
#include "shell/access_list.h"

namespace mirvel::desktop {
namespace {

// Reads the table afresh for each test. If the file is missing or malformed, parse throws and the
// calling test fails instead of passing with no cases.
nlohmann::json cases() {
  std::ifstream in(MIRVEL_SOURCE_DIR "/ui/tests/access-cases.json");
  return nlohmann::json::parse(in);
}

TEST(PageAccess, TheListHoldsTheGrantsAndSixScopes) {
  shell::PageAccessList list = page_access_list("api.mirvel.one");
  EXPECT_EQ(list.allowed.size(), 99u);
  EXPECT_TRUE(list.denied.empty());
  std::set<std::string> names;
  for (const auto& g : list.allowed) {
    names.insert(g.operation);
    EXPECT_TRUE(g.local_only);
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
  }
  // The set is as large as the list, so no operation is granted twice.
  EXPECT_EQ(names.size(), 99u);
  ASSERT_EQ(list.scopes.size(), 6u);
  // Scopes are numbered from 1. The first five admit only the API host handed in above, while the
  // sixth, used for opening links, admits any https address.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(list.scope(i)->allow, std::vector<std::string>{"https://api.mirvel.one/*"});
  EXPECT_EQ(list.scope(6)->allow, std::vector<std::string>{"https://*"});
  EXPECT_EQ(list.grant("shell:http.open")->scope, 1);
  EXPECT_EQ(list.grant("shell:http.drop")->scope, 5);
  EXPECT_EQ(list.grant("shell:opener.openUrl")->scope, 6);
  // Being absent here does not mean being refused: routing has a separate kind for commands, which
  // the shared table of calls covers.
  EXPECT_FALSE(list.grant("vpn_status"));  // own commands are not in the list
}

TEST(PageAccess, OpenerAddresses) {
  auto c = cases();
  for (const auto& k : c["cases"]) {
    if (k["facility"] != "opener") continue;
    EXPECT_EQ(shell::opener_allows(k["url"].get<std::string>()), k["allowed"].get<bool>()) << k["url"];
  }
}

TEST(PageAccess, Calls) {
  auto c = cases();
  shell::PageAccessList list = page_access_list("api.mirvel.one");
  for (const auto& k : c["calls"]) {
    // The route depends on the window's label and on whether the call comes from the program's own
    // page, as well as on the name.
    shell::Route r = shell::route_call(list, k["name"].get<std::string>(), k["window"].get<std::string>(), k["ownPage"]);
    // Any kind other than the two named counts as refused.
    std::string got = r.kind == shell::Route::Kind::Facility  ? "facility"
                      : r.kind == shell::Route::Kind::Command ? "command"
                                                              : "refused";
    EXPECT_EQ(got, k["route"]) << k.dump();
    if (got == "refused") {
      EXPECT_NE(r.refusal.find("not allowed"), std::string::npos) << r.refusal;
    }
  }
}

}  // namespace
}  // namespace mirvel::desktop
