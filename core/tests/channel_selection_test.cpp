/*
 * Checks which nodes select_nodes picks, and in what order. The first test runs a table of
 * hand-made cases through make_nodes and compares the exact sequence of ids. The second sweeps
 * many list sizes and counters and checks only what must hold for each: no repeats, no unusable
 * node, and the expected length. A node's id is its index in the input, which lets both tests
 * trace a result back to its source.
 */
#include "core/channel_selection.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace mirvel {
namespace {

// Node i has id "i" and remark "n<i>" unless the case renames it.
struct Case {
  const char* name;
  size_t count;
  std::set<size_t> unusable;
  std::vector<std::string> seen;
  // Matched against remarks or channel names, not ids, so one entry can hit several nodes.
  std::vector<std::string> failed;
  uint64_t counter;
  std::vector<size_t> expected;  // ids in result order
  // Index and new remark; the default lets most rows leave it out.
  std::vector<std::pair<size_t, std::string>> remarks = {};
};

std::vector<ServerNode> make_nodes(const Case& c) {
  std::vector<ServerNode> nodes;
  for (size_t i = 0; i < c.count; ++i) {
    // The empty password is what makes a node unusable to select_nodes; the other fields are
    // filled alike for both kinds.
    const std::string password = c.unusable.contains(i) ? "" : "pw";
    nodes.push_back(ServerNode{std::to_string(i), "192.0.2.1", 443, "n" + std::to_string(i),
                               Trojan{password, ""}, ""});
  }
  // Runs after the loop because it indexes finished nodes; each index must be below count.
  for (const auto& [i, remark] : c.remarks) nodes[i].remark = remark;
  return nodes;
}

std::vector<std::string> names(const std::vector<size_t>& ids) {
  std::vector<std::string> out;
  for (size_t i : ids) out.push_back("n" + std::to_string(i));
  return out;
}

// The end is excluded: range(1, 24, 2) gives the 12 ids 1, 3, up to 23.
std::vector<size_t> range(size_t from, size_t to, size_t step = 1) {
  std::vector<size_t> out;
  for (size_t i = from; i < to; i += step) out.push_back(i);
  return out;
}

TEST(ChannelSelectionTest, Cases) {
  // Example of a long list: 24 candidates with 3, 10 and 20 seen, counter 4. The seen ones come
  // first, starting at 4 mod 3 = 1: 10, 20, 3. Nine places remain for the other 21, so the stride
  // is 21 / 9 = 2 and the start is 4 mod 2 = 0. Every second one of 0, 1, 2, 4, 5, 6 and so on
  // gives 0, 2, 5, 7, up to 18.
  const Case cases[] = {
      {"no nodes", 0, {}, {}, {}, 3, {}},
      {"no usable node", 3, {0, 1, 2}, {}, {}, 0, {}},
      {"unusable nodes are skipped", 4, {0, 2}, {}, {}, 9, {1, 3}},
      {"all usable failed: all candidates, nothing appended", 3, {}, {}, names({0, 1, 2}), 5,
       {0, 1, 2}},
      {"all of 14 failed: the second case runs over all", 14, {}, {}, names(range(0, 14)), 0,
       range(0, 12)},
      {"12 candidates and failed ones: the 12 only", 14, {}, {}, names({0, 13}), 1, range(1, 13)},
      {"11 candidates, 5 failed: one retried at counter mod 5", 16, {}, {}, names({0, 1, 2, 3, 4}), 7,
       {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2}},
      {"7 candidates, 3 failed: two retried", 10, {}, {}, names({7, 8, 9}), 4,
       {0, 1, 2, 3, 4, 5, 6, 8, 9}},
      {"7 candidates, 3 failed: the retried wrap", 10, {}, {}, names({9, 7, 8}), 2,
       {0, 1, 2, 3, 4, 5, 6, 9, 7}},
      {"counter 0 starts at the first failed", 10, {}, {}, names({7, 8, 9}), 0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"failed nodes ignored when not usable", 5, {4}, {}, names({3, 4}), 0, {0, 1, 2, 3}},
      {"13 candidates, none seen: stride 1", 13, {}, {}, {}, 5, range(0, 12)},
      {"13 candidates, 10 seen", 13, {}, names(range(0, 10)), {}, 13,
       {3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 10, 11}},
      {"30 candidates, none seen: stride 2", 30, {}, {}, {}, 3, range(1, 24, 2)},
      {"30 candidates, none seen, counter 0", 30, {}, {}, {}, 0, range(0, 24, 2)},
      {"24 candidates, 3 seen (worked by hand)", 24, {}, names({20, 3, 10}), {}, 4,
       {10, 20, 3, 0, 2, 5, 7, 9, 12, 14, 16, 18}},
      {"24 candidates, 3 seen, counter 5", 24, {}, names({3, 10, 20}), {}, 5,
       {20, 3, 10, 1, 4, 6, 8, 11, 13, 15, 17, 19}},
      // 2^32 + 1 is 2 mod 3 but would be 1 mod 3 if narrowed to 32 bits.
      {"the counter is not narrowed", 24, {}, names({3, 10, 20}), {}, (uint64_t(1) << 32) + 1,
       {20, 3, 10, 1, 4, 6, 8, 11, 13, 15, 17, 19}},
      {"the largest counter", 24, {}, names({3, 10, 20}), {}, UINT64_MAX,
       {3, 10, 20, 1, 4, 6, 8, 11, 13, 15, 17, 19}},
      {"failed and seen together: 16 nodes, 2 failed, 2 seen", 16, {}, names({5, 9}),
       names({0, 5}), 1,
       // candidates 1..15 without 5 (14); seen among them: 9 at position 7.
       {9, 1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 13}},
      {"equal remarks share the failed status and fall into rest together", 5, {}, {},
       {"dup"}, 1, {0, 2, 4, 3, 1}, {{1, "dup"}, {3, "dup"}}},
      // Statistics are keyed by channel name: a remark with " app_" is found by its cut form.
      {"failed by channel name", 3, {}, {}, {"Germany"}, 0, {0, 2, 1},
       {{1, "Germany app_tg"}}},
      {"failed by whole remark", 3, {}, {}, {"Germany app_tg"}, 0, {0, 2, 1},
       {{1, "Germany app_tg"}}},
      {"seen by channel name", 13, {}, {"Germany"}, {}, 0, {12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {{12, "Germany app_tg app_yt"}}},
      {"a mere prefix is no match", 3, {}, {}, {"Germ"}, 0, {0, 1, 2}, {{1, "Germany app_tg"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nodes = make_nodes(c);
    const auto result = select_nodes(nodes, c.counter, c.seen, c.failed);
    std::vector<size_t> ids;
    for (const auto& node : result) ids.push_back(std::stoul(node.id));
    // Compares as sequences, so the right nodes in another order fail too.
    EXPECT_EQ(ids, c.expected);
    for (const auto& node : result) EXPECT_EQ(node, nodes[std::stoul(node.id)]);  // whole copies
  }
}

// Whatever the lists and the counter, the result holds distinct usable nodes: every candidate up
// to MAX_CHANNELS, and at most MAX_RETRIED_FAILED failed ones behind a short list.
TEST(ChannelSelectionTest, PicksAreDistinctAndBounded) {
  // The sizes run from an empty list, through lists short enough to be taken whole, to ones that
  // must be thinned out.
  for (size_t count = 0; count <= 40; ++count) {
    for (uint64_t counter : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(1000003)}) {
      Case c{"", count, {}, {}, {}, counter, {}};
      for (size_t i = 0; i < count; ++i) {
        // The three patterns overlap on purpose-built indexes: 6 is both seen and failed, 31 both
        // unusable and failed.
        if (i % 7 == 3) c.unusable.insert(i);
        if (i % 3 == 0) c.seen.push_back("n" + std::to_string(i));
        if (i % 5 == 1) c.failed.push_back("n" + std::to_string(i));
      }
      const auto result = select_nodes(make_nodes(c), counter, c.seen, c.failed);
      std::set<std::string> ids;
      for (const auto& node : result) {
        // insert reports false for an id already present, which reveals a node picked twice.
        EXPECT_TRUE(ids.insert(node.id).second) << count << " " << counter;
        EXPECT_FALSE(c.unusable.contains(std::stoul(node.id)));
      }
      size_t usable = 0, failed = 0;
      for (size_t i = 0; i < count; ++i) {
        // An unusable node is counted nowhere, even if it is also listed as failed.
        if (c.unusable.contains(i)) continue;
        ++usable;
        failed += i % 5 == 1;
      }
      // When all usable nodes have failed they are the candidates themselves. Node 0 is usable and
      // not failed, so in this sweep that happens only for count 0.
      const size_t candidates = failed == usable ? usable : usable - failed;
      const size_t retried = failed == usable ? 0 : std::min(failed, MAX_RETRIED_FAILED);
      // For count 10, node 3 is unusable and 1 and 6 have failed: 7 candidates and 2 retried make
      // 9. The seen list has no part in this, as it affects which nodes are picked and their
      // order, not how many.
      const size_t expected =
          candidates > MAX_CHANNELS ? MAX_CHANNELS : std::min(MAX_CHANNELS, candidates + retried);
      EXPECT_EQ(result.size(), expected) << count << " " << counter;
    }
  }
}

}  // namespace
}  // namespace mirvel
