// Windows keeps a console's process groups out of reach, so a group here is what a test means by
// one: a process and everything it started, found by their parents' ids (each started after its
// parent, so a reused id does not adopt strangers).

#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <vector>

#include "platform/handle_windows.h"
#include "platform/testing/process_groups.h"

namespace mirvel::platform::testing {

namespace {

uint64_t start_time_of(uint32_t pid) {
  OwnedHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.is_open()) h = OwnedHandle(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  FILETIME created, exited, kernel, user;
  if (!h.is_open() || !::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// `root` and its descendants running now, the root first.
std::vector<uint32_t> tree_of(uint32_t root) {
  std::multimap<uint32_t, uint32_t> children;  // parent id → child id
  OwnedHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.is_open()) return {};
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool root_runs = false;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == root) root_runs = true;
    if (e.th32ProcessID != 0 && e.th32ProcessID != e.th32ParentProcessID) {
      children.emplace(e.th32ParentProcessID, e.th32ProcessID);
    }
  }
  if (!root_runs) return {};
  std::vector<uint32_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    const uint64_t parent_start = start_time_of(tree[i]);
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) {
      if (start_time_of(it->second) >= parent_start) tree.push_back(it->second);
    }
  }
  return tree;
}

}  // namespace

std::optional<uint32_t> process_group_of(uint32_t pid) {
  if (pid == 0 || tree_of(pid).empty()) return std::nullopt;
  return pid;
}

bool kill_process_group(uint32_t group) {
  if (group == 0 || group == ::GetCurrentProcessId()) return false;
  bool any = false;
  for (uint32_t pid : tree_of(group)) {
    if (pid == ::GetCurrentProcessId()) continue;
    OwnedHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (h.is_open() && ::TerminateProcess(h.get(), 1)) any = true;
  }
  return any;
}

}  // namespace mirvel::platform::testing
