// desktop-program-timing: the program with the real page and the control socket under Xvfb.
// Prints, against the goals:
//   - process start to the start page's DOMContentLoaded, median of 10 starts (goal < 1 s);
//   - the invoke round trip page -> program -> page for app_version (goal median < 1 ms);
//   - the resident memory of the program's whole process tree (the program and WebKit's
//     helpers) with the page shown (goal < 250 MB).
// Needs Xvfb and dbus-run-session. Run by hand from the release build; figures in README.md.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/program_session.h"

namespace {

using namespace std::chrono_literals;

// A figure of /proc/<pid>/<file> ("VmRSS:" of status, "Pss:" of smaps_rollup), in KiB.
long proc_kib(int pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

std::string command_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    int ppid = -1;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(d);
  return out;
}

struct Memory {
  long rss_kib = 0, pss_kib = 0;
  int processes = 0;
};

// The program below the session bus's runner, and every process below the program.
Memory program_tree(int session_root) {
  std::map<int, int> up = parents();
  auto below = [&up](int pid, int root) {
    for (int p = pid; p > 0; p = up.count(p) ? up[p] : -1) {
      if (p == root) return true;
    }
    return false;
  };
  int program = -1;
  for (auto [pid, ppid] : up) {
    if (below(pid, session_root) && command_of(pid).rfind("mirvel-desktop", 0) == 0) program = pid;
  }
  Memory m;
  if (program < 0) return m;
  for (auto [pid, ppid] : up) {
    if (!below(pid, program)) continue;
    m.rss_kib += proc_kib(pid, "status", "VmRSS:");
    m.pss_kib += proc_kib(pid, "smaps_rollup", "Pss:");
    ++m.processes;
  }
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Round trips in batches of ten, timed in the page: the per-call time of each batch.
constexpr const char* kRoundTrips = R"js(
  for (let i = 0; i < 50; i++) await mirvelShell.invoke('app_version');
  const perCall = [];
  const t0 = performance.now();
  for (let b = 0; b < 200; b++) {
    const s = performance.now();
    for (let i = 0; i < 10; i++) await mirvelShell.invoke('app_version');
    perCall.push((performance.now() - s) / 10);
  }
  return {perCall, total: performance.now() - t0, calls: 2000};
)js";

}  // namespace

int main() {
  mirvel::testing::XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "desktop-program-timing: Xvfb did not start\n");
    return 1;
  }
  std::vector<double> starts;
  Memory memory;
  nlohmann::json trips;
  for (int i = 0; i < 10; ++i) {
    mirvel::platform::testing::ScratchDir home;
    auto t0 = std::chrono::system_clock::now();
    mirvel::testing::Program p(mirvel::testing::program_path("mirvel-desktop-hooked"), x.display(), home.path());
    auto loaded = p.wait_for(
        "performance.timing.domContentLoadedEventStart > 0 && performance.timing.domContentLoadedEventStart", 60s);
    if (!loaded.is_number()) {
      std::fprintf(stderr, "desktop-program-timing: the page did not load: %s\n", p.standard_error().c_str());
      return 1;
    }
    double start_ms = std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
    starts.push_back(loaded.get<double>() - start_ms);
    if (i == 0) {
      std::this_thread::sleep_for(2s);
      memory = program_tree(p.pid());
      trips = p.eval(kRoundTrips);
    }
    (void)p.control({{"op", "exit"}, {"status", 0}});
    (void)p.wait(20s);
  }
  std::printf("start to DOMContentLoaded: median %.0f ms (min %.0f, max %.0f) over 10 starts; goal < 1000 ms\n",
              median(starts), *std::min_element(starts.begin(), starts.end()),
              *std::max_element(starts.begin(), starts.end()));
  if (trips.value("ok", false)) {
    std::vector<double> per_call = trips["value"]["perCall"].get<std::vector<double>>();
    double mean = trips["value"]["total"].get<double>() / trips["value"]["calls"].get<double>();
    std::printf("invoke round trip app_version: median %.3f ms (mean %.3f ms over %d calls); goal median < 1 ms\n",
                median(per_call), mean, trips["value"]["calls"].get<int>());
  } else {
    std::printf("invoke round trip: failed: %s\n", trips.dump().c_str());
  }
  std::printf("memory of the program's process tree with the page shown (%d processes): RSS %.1f MB, PSS %.1f MB;"
              " goal < 250 MB\n",
              memory.processes, memory.rss_kib / 1024.0, memory.pss_kib / 1024.0);
  return 0;
}
