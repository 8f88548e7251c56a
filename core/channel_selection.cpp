/*
 * Chooses a connect's nodes in one of two ways, by how many usable nodes remain once the failed
 * ones are set aside. If they fit, all are taken and a few failed ones fill free places; otherwise
 * seen nodes come first and the rest are spread over the list. The counter only shifts starting
 * points, so equal inputs give equal choices.
 */
#include "core/channel_selection.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/channel_name.h"
#include "core/xray_config.h"

namespace mirvel {

namespace {

// Keeps views, not copies: the strings passed in must outlive the set.
class NameSet {
public:
  explicit NameSet(std::span<const std::string> entries) {
    set_.reserve(entries.size());
    set_.insert(entries.begin(), entries.end());
  }

  // The statistics are keyed by channel name, so a remark with " app_" is found by its cut form.
  bool holds(const ServerNode& node) const {
    if (set_.empty()) return false;
    const std::string_view name = channel_name(node.remark);
    return set_.contains(node.remark) ||
           (name.size() != node.remark.size() && set_.contains(name));
  }

private:
  std::unordered_set<std::string_view> set_;
};

}  // namespace

std::vector<ServerNode> select_nodes(std::span<const ServerNode> nodes, uint64_t counter,
                                     std::span<const std::string> seen,
                                     std::span<const std::string> failed) {
  std::vector<const ServerNode*> usable;
  for (const auto& node : nodes) {
    if (is_usable_node(node)) usable.push_back(&node);
  }

  const NameSet failed_set(failed);
  std::vector<const ServerNode*> candidates;
  for (const auto* node : usable) {
    if (!failed_set.holds(*node)) candidates.push_back(node);
  }
  // When every usable node has failed, all of them get another chance rather than none.
  if (candidates.empty()) candidates = usable;

  std::vector<ServerNode> result;
  if (candidates.size() <= MAX_CHANNELS) {
    for (const auto* node : candidates) result.push_back(*node);
    if (result.size() == MAX_CHANNELS) return result;
    std::unordered_set<std::string_view> candidate_remarks;
    for (const auto* node : candidates) candidate_remarks.insert(node->remark);
    std::vector<const ServerNode*> rest;
    for (const auto* node : usable) {
      if (!candidate_remarks.contains(node->remark)) rest.push_back(node);
    }
    if (rest.empty()) return result;
    // With 11 candidates, 5 failed nodes and counter 7, k is min(1, 5, 2) = 1 and start is 2, so
    // rest[2] is added. As k never exceeds rest.size(), no position repeats.
    const size_t k = std::min({MAX_CHANNELS - result.size(), rest.size(), MAX_RETRIED_FAILED});
    const size_t start = size_t(counter % rest.size());
    for (size_t i = 0; i < k; ++i) result.push_back(*rest[(start + i) % rest.size()]);
    return result;
  }

  const NameSet seen_set(seen);
  std::vector<size_t> seen_positions;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (seen_set.holds(*candidates[i])) seen_positions.push_back(i);
  }
  std::vector<bool> taken(candidates.size(), false);
  if (!seen_positions.empty()) {
    const size_t t = size_t(counter % seen_positions.size());
    const size_t count = std::min(seen_positions.size(), MAX_SEEN_CHANNELS);
    for (size_t i = 0; i < count; ++i) {
      const size_t pos = seen_positions[(t + i) % seen_positions.size()];
      taken[pos] = true;
      result.push_back(*candidates[pos]);
    }
  }
  std::vector<size_t> untaken;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!taken[i]) untaken.push_back(i);
  }
  const size_t c = std::min(untaken.size(), MAX_CHANNELS - result.size());
  if (c == 0) return result;
  // With 22 untaken nodes and 4 places, the stride is 5; counter 7 gives u = 2 and picks 2, 7, 12
  // and 17. Since u is below the stride, the last index stays below stride * c and so inside the
  // list.
  const size_t stride = std::max<size_t>(1, untaken.size() / c);
  const size_t u = size_t(counter % stride);
  for (size_t i = 0; i < c; ++i) result.push_back(*candidates[untaken[u + stride * i]]);
  return result;
}

}  // namespace mirvel
