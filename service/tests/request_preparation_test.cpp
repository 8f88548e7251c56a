/*
 * Checks how a request becomes a prepared one: a connect is validated, counted, resolved and built
 * into a plan with its core configs, while an update has its digests and then its sender checked.
 * Most tests call prepare_request with callbacks from Fakes, which supply channel history,
 * look-ups and the sender verdict and record what was asked. A refusal comes back as a ready reply
 * holding an error, so each test first finds out which kind of prepared request it got. Address
 * choice, parallel resolution, the digest format and the sender check are also called directly,
 * the last one against real files in a scratch directory.
 */
#include "service/request_preparation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "core/pipe_error_codes.h"
#include "platform/paths.h"
#include "platform/testing/fake_network.h"
#include "platform/testing/file_links.h"
#include "platform/testing/scratch_dir.h"
#include "platform/testing/test_env.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The remark doubles as the id, so it is copied there before being moved away. An empty password
// gives a node that passes the address and port checks but is not usable.
ServerNode trojan(std::string remark, std::string address = "203.0.113.5", uint16_t port = 443,
                  std::string password = "secret") {
  ServerNode n;
  n.id = remark;
  n.address = std::move(address);
  n.port = port;
  n.remark = std::move(remark);
  n.protocol = Trojan{std::move(password), "example.org"};
  return n;
}

// Records what preparation asked for; no resolver answers unless told.
struct Fakes {
  std::vector<std::string> seen, failed;
  std::vector<std::string> looked_up;
  std::map<std::string, std::string> answers;
  int sender_checks = 0;
  // The sender is refused by default; a test that wants an update accepted must set this.
  bool sender_ok = false;
  std::atomic<uint64_t> connects{0};

  // The callbacks capture this, and connects is counted in place, so the Fakes object must outlive
  // the returned deps.
  PrepareDeps deps() {
    return PrepareDeps{
        [this] { return seen; },
        [this] { return failed; },
        [this](const std::string& host, uint16_t) -> std::optional<std::string> {
          // Look-ups may arrive on several threads at once, and the lock keeps their writes to
          // looked_up from colliding.
          static std::mutex mu;
          std::lock_guard lock(mu);
          looked_up.push_back(host);
          auto it = answers.find(host);
          // A host without a planted answer counts as unresolved, not as an error.
          if (it == answers.end()) return std::nullopt;
          return it->second;
        },
        [this]() -> mirvel::Status {
          ++sender_checks;
          if (sender_ok) return ok_status();
          return Error("не тот отправитель");
        },
        connects,
    };
  }
};

pipe::ConnectRequest connect_of(std::vector<ServerNode> nodes, std::string country = "",
                                bool proxy_only = true) {
  pipe::ConnectRequest r;
  r.nodes = std::move(nodes);
  r.country = std::move(country);
  r.proxy_only = proxy_only;
  return r;
}

// Gives null when the request is not a ready reply or the reply is not an error. The pointer leads
// into p, so p must be kept in a variable for as long as the error is read.
const pipe::StatusError* reply_error(const PreparedRequest& p) {
  auto* r = std::get_if<PreparedReply>(&p);
  return r ? std::get_if<pipe::StatusError>(&r->status) : nullptr;
}

// A single node is named by its channel name even when a country is given: "Нидерланды app_x
// app_y" loses everything from the first blank followed by "app_". With several nodes the country
// is used as it stands, and only an empty one gives "Автовыбор".
TEST(ConnectPreparationTest, NamesTheConnection) {
  struct Case {
    std::vector<std::string> remarks;
    std::string country;
    std::string name;
  } cases[] = {
      {{"Нидерланды app_x app_y"}, "Страна", "Нидерланды"},  // one node: its channel name
      {{"Germany"}, "", "Germany"},
      {{"Germanyapp_1"}, "", "Germanyapp_1"},  // "app_" after no blank
      {{"a", "b"}, "", "Автовыбор"},
      {{"a", "b"}, " ", " "},  // not trimmed
      {{"a", "b"}, "Финляндия", "Финляндия"},
  };
  for (const auto& c : cases) {
    std::vector<ServerNode> nodes;
    for (const auto& r : c.remarks) nodes.push_back(trojan(r));
    Fakes f;
    auto p = prepare_request(connect_of(nodes, c.country), f.deps());
    auto* plan = std::get_if<PreparedConnect>(&p);
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->plan.display_name, c.name);
  }
}

// One bad node refuses the whole request, even after a good one, and the message names the first
// bad node by its remark. Port 0 is bad, and so is an address made only of blanks, where a
// no-break space counts as a blank. The counter is compared to show that a refused request leaves
// it alone.
TEST(ConnectPreparationTest, RejectsBadNodesBeforeCountingTheConnect) {
  struct Case {
    std::vector<ServerNode> nodes;
    std::string code, message;
  } cases[] = {
      {{}, "no_nodes", "список узлов пуст"},
      {{trojan("ok"), trojan("второй", "203.0.113.6", 0)}, "bad_node", "негодный узел: второй"},
      {{trojan("пустой", " \u00a0\t")}, "bad_node", "негодный узел: пустой"},
      // The port is looked at first, so a node with both faults is named for either.
      {{trojan("both", "", 0), trojan("later", "")}, "bad_node", "негодный узел: both"},
  };
  for (const auto& c : cases) {
    Fakes f;
    uint64_t before = f.connects.load();
    auto p = prepare_request(connect_of(c.nodes), f.deps());
    auto* e = reply_error(p);
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(f.connects.load(), before);
  }
  // Blanks around a host name leave it non-empty.
  Fakes f;
  EXPECT_TRUE(std::holds_alternative<PreparedConnect>(
      prepare_request(connect_of({trojan("x", " host.example ")}), f.deps())));
}

// Both nodes have a good address and port, so the request passes the first checks and is counted;
// the empty passwords are found only after that. This is the opposite of a bad node, which leaves
// the counter as it was.
TEST(ConnectPreparationTest, NoUsableNodeIsAnswerButStillCounts) {
  Fakes f;
  uint64_t before = f.connects.load();
  auto p = prepare_request(connect_of({trojan("a", "203.0.113.1", 443, ""), trojan("b", "h", 1, "")}),
                           f.deps());
  auto* e = reply_error(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "no_usable_nodes");
  EXPECT_EQ(e->message, "ни один узел не пригоден для подключения");
  EXPECT_EQ(f.connects.load(), before + 1);
}

TEST(ConnectPreparationTest, BuildsThePlanForEitherMode) {
  Fakes f;
  f.answers["de.example"] = "198.51.100.7";
  // The failed list holds channel names, so "a" matches the node whose remark is "a app_1".
  f.failed = {"a"};  // avoided while others remain
  auto nodes = std::vector<ServerNode>{trojan("a app_1"), trojan("b app_2", "de.example"),
                                       trojan("c", "2001:DB8::1")};

  auto proxy = prepare_request(connect_of(nodes, "", true), f.deps());
  auto* plan = std::get_if<PreparedConnect>(&proxy);
  ASSERT_TRUE(plan);
  // The failed channel is moved to the end and not dropped, while the others keep their order: a,
  // b, c becomes b, c, a.
  EXPECT_EQ(plan->plan.channel_names, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(plan->plan.proxy_only);
  // The plan's port is 10808 in both modes; what changes is the port written into the xray config,
  // 10809 for the proxy and 10820 for the tunnel.
  EXPECT_EQ(plan->plan.port, 10808);
  EXPECT_FALSE(plan->plan.singbox_config);
  EXPECT_NE(plan->plan.xray_config.find("\"port\": 10809"), std::string::npos);
  EXPECT_NE(plan->plan.xray_config.find("198.51.100.7"), std::string::npos);
  EXPECT_EQ(f.looked_up, (std::vector<std::string>{"de.example"}));  // literals never

  pipe::ConnectRequest tunnel = connect_of(nodes, "", false);
  // A full address is given on purpose: only its host, in lower case, may reach the sing-box
  // config.
  tunnel.sites = {"https://Site.example/path"};
  auto t = prepare_request(tunnel, f.deps());
  plan = std::get_if<PreparedConnect>(&t);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->plan.proxy_only);
  EXPECT_EQ(plan->plan.port, 10808);
  EXPECT_NE(plan->plan.xray_config.find("\"port\": 10820"), std::string::npos);
  EXPECT_EQ(plan->plan.xray_config.find("10809"), std::string::npos);
  ASSERT_TRUE(plan->plan.singbox_config);
  const std::string& sb = *plan->plan.singbox_config;
  // Each server address is written as a single-host prefix, /32 for IPv4 and /128 for IPv6. The
  // resolved address stands in for de.example, and 2001:DB8::1 is written in lower case.
  EXPECT_NE(sb.find("\"198.51.100.7/32\""), std::string::npos);
  EXPECT_NE(sb.find("\"2001:db8::1/128\""), std::string::npos);
  EXPECT_NE(sb.find("\"site.example\""), std::string::npos);
}

// The first IPv4 in the order of the answer wins, not the lowest: {v6a, v4b, v4a} gives 192.0.2.2.
// IPv6 is used only when there is no IPv4, and an empty answer gives no address.
TEST(HostResolutionTest, PicksTheFirstIpv4ElseTheFirstIpv6) {
  platform::ResolvedAddress v6a{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  // Bytes left out are zero, so this one is printed as "fe80::".
  platform::ResolvedAddress v6b{true, {0xfe, 0x80}};
  platform::ResolvedAddress v4a{false, {192, 0, 2, 1}};
  platform::ResolvedAddress v4b{false, {192, 0, 2, 2}};
  EXPECT_EQ(pick_host_address({v6a, v4a, v4b}), "192.0.2.1");
  EXPECT_EQ(pick_host_address({v6a, v6b}), "2001:db8::1");
  EXPECT_EQ(pick_host_address({}), std::nullopt);

  platform::testing::FakeNetwork network;
  network.answer("site.example", {v6a, v4b, v4a});
  network.answer("six.example", {v6b, v6a});
  EXPECT_EQ(resolve_host_ip(network, "site.example", 80), "192.0.2.2");
  EXPECT_EQ(resolve_host_ip(network, "six.example", 80), "fe80::");
  EXPECT_EQ(resolve_host_ip(network, "no-such-host.example", 80), std::nullopt);
  // Each call makes one look-up and passes its port on, also when the host is unknown.
  EXPECT_EQ(network.lookups(), (std::vector<platform::testing::FakeNetwork::Lookup>{
                                   {"site.example", 80}, {"six.example", 80}, {"no-such-host.example", 80}}));
}

TEST(HostResolutionTest, LiteralsStayAsWrittenAndHostsResolveTogether) {
  std::vector<ServerNode> nodes = {trojan("1", "one.example"), trojan("2", "10.0.0.1"),
                                   trojan("3", "two.example"), trojan("4", "::FFFF:1.2.3.4"),
                                   trojan("5", "unknown.example"), trojan("6", "one.example")};
  // Every look-up waits until all four have begun: done one by one, they would time out.
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  HostResolver together = [&](const std::string& host, uint16_t) -> std::optional<std::string> {
    std::unique_lock lock(mu);
    ++begun;
    cv.notify_all();
    // Four is reached only if one.example is looked up for both of its nodes and no literal is
    // looked up. On a timeout the returned text lands among the addresses and fails the comparison
    // below.
    if (!cv.wait_for(lock, 5s, [&] { return begun == 4; })) return "timed-out";
    if (host == "one.example") return "192.0.2.10";
    if (host == "two.example") return "2001:db8::2";
    return std::nullopt;
  };
  auto resolved = resolve_node_addresses(nodes, together);
  EXPECT_EQ(node_addresses(resolved),
            (std::vector<std::string>{"192.0.2.10", "10.0.0.1", "2001:db8::2", "::FFFF:1.2.3.4",
                                      "unknown.example", "192.0.2.10"}));
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(resolved[i].remark, nodes[i].remark);
}

// Either letter case is accepted, but the length must be exactly 64. The last case ends in a
// letter of two bytes, so 62 + 2 makes 64 bytes and only the check of the digits can refuse it.
TEST(UpdatePreparationTest, DigestsMustBeSixtyFourHexDigits) {
  const std::string good(64, 'a');
  struct Case {
    std::string digest;
    bool ok;
  } cases[] = {
      {good, true},
      {std::string(64, 'F'), true},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {" " + std::string(63, 'a'), false},  // nothing trimmed
      {std::string(62, 'a') + "\u00e9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sha256_text(c.digest), c.ok) << c.digest;
    // The digest under test goes once into the first digest field and once into the second, with a
    // good one in the other, so that checking just one of them would be noticed.
    for (bool app : {true, false}) {
      Fakes f;
      f.sender_ok = true;
      pipe::UpdateRequest u{"2.0", "/a", app ? c.digest : good, "/s", app ? good : c.digest};
      auto p = prepare_request(u, f.deps());
      if (c.ok) {
        EXPECT_TRUE(std::holds_alternative<PreparedUpdate>(p));
      } else {
        auto* e = reply_error(p);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, "bad_sha256");
        EXPECT_EQ(e->message, "сумма не похожа на sha256");
        EXPECT_EQ(f.sender_checks, 0);  // the digests come first
      }
    }
  }
}

// The error from the sender check reaches the client word for word under the code update_failed.
// Once the sender is accepted, the same request goes through with its texts unchanged.
TEST(UpdatePreparationTest, ARefusedSenderFailsTheUpdate) {
  Fakes f;
  pipe::UpdateRequest u{"2.0", "/a", std::string(64, 'a'), "/s", std::string(64, 'b')};
  auto p = prepare_request(u, f.deps());
  auto* e = reply_error(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "update_failed");
  EXPECT_EQ(e->message, "не тот отправитель");
  f.sender_ok = true;
  auto ok = prepare_request(u, f.deps());
  ASSERT_TRUE(std::holds_alternative<PreparedUpdate>(ok));
  EXPECT_EQ(std::get<PreparedUpdate>(ok).texts, u);
}

// The sender is judged by which file its path leads to, not by how the path is spelled. A path
// through "sub/.." and a link both lead to the installed program and are accepted.
TEST(UpdatePreparationTest, TheSenderMustBeTheInstalledDesktopProgram) {
  platform::testing::TestEnv env;
  platform::testing::ScratchDir dir;
  // "sub" has to exist for the path that goes through it and back to be resolved.
  fs::create_directories(dir.path() / "install" / "sub");
  const std::string desktop_name = platform::exe_file_name("mirvel-desktop");
  fs::path desktop = dir.path() / "install" / desktop_name;
  std::ofstream(desktop) << "program";
  // Has the same content as the desktop program and is still refused, so equal bytes are not
  // enough.
  std::ofstream(dir.path() / "other") << "program";
  // Where no link can be made, the path names nothing and a refusal is expected instead.
  const bool linked = platform::testing::make_file_link(desktop, dir.path() / "link");  // wine makes none
  // Another letter case names the same file where the file system folds case (Windows).
  const fs::path shouting = dir.path() / "INSTALL" / platform::exe_file_name("MIRVEL-DESKTOP");
  // Asks the file system itself, so the expected result fits the disk the test runs on and not
  // just the platform.
  const bool folds_case = fs::exists(shouting);

  const std::string refused = "запрос на обновление пришёл не от установленного приложения Mirvel";
  Result<fs::path> install = dir.path() / "install";
  struct Case {
    Result<fs::path> client;
    bool ok;
  } cases[] = {
      {desktop, true},
      {dir.path() / "install" / "sub" / ".." / desktop_name, true},
      {dir.path() / "link", linked},
      {dir.path() / "other", false},
      {dir.path() / "install" / platform::exe_file_name("mirvel-desktop2"), false},
      {shouting, folds_case},
      {Error("клиент уже завершился"), false},
  };
  for (const auto& c : cases) {
    auto r = check_update_sender(env.processes(), c.client, install);
    EXPECT_EQ(r.ok(), c.ok) << (c.client.ok() ? c.client->string() : "error");
    if (!r.ok()) {
      // Whatever the cause, even a client that has already exited, the outermost error is this one
      // text.
      EXPECT_EQ(r.error().outermost(), refused);
    }
  }
  // If the install folder is unknown, even the right program is refused.
  EXPECT_FALSE(check_update_sender(env.processes(), desktop, Error("нет папки")).ok());
}

}  // namespace
}  // namespace mirvel::service
