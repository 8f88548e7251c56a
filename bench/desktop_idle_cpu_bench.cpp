// The CPU time the desktop program's tree (the program and WebKit's helper processes) takes while
// it only sits there: the real page shown under Xvfb and connected through the real service with
// the test doubles of the cores, the page asking for the status every second and probing the
// connection every 15 s. Goal: under 1 % of one core over 60 s.
//
// Three cases: the window shown as drawn (the page's endless animations painted in software
// under Xvfb), shown with the desktop asking for reduced motion (the page's own work alone), and
// closed to the tray. The window is MIRVEL_IDLE_CPU_SECONDS seconds (default 8, for the brief
// run that keeps the benchmark working); take the figures with MIRVEL_IDLE_CPU_SECONDS=60, which
// holds four probes of the connection. Needs Xvfb, dbus-run-session and node.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/app_info.h"
#include "harness/program_session.h"

namespace {

using namespace std::chrono_literals;
using namespace mirvel::testing;

struct ProcessTimes {
  int ppid = -1;
  long long ticks = 0;  // user and system time
  std::string command;
};

std::map<int, ProcessTimes> processes() {
  std::map<int, ProcessTimes> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessTimes p;
    p.command = s.substr(open + 1, close - open - 1);
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    // Fields after the command: state, ppid, ..., utime (14th of the line), stime (15th).
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    p.ppid = std::atoi(fields[1].c_str());
    p.ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
    out[pid] = p;
  }
  closedir(d);
  return out;
}

// The CPU ticks of the desktop program below `session_root` and of everything below it.
long long desktop_tree_ticks(int session_root) {
  auto all = processes();
  auto below = [&all](int pid, int root) {
    for (int p = pid, hops = 0; p > 0 && hops < 64; ++hops) {
      if (p == root) return true;
      auto it = all.find(p);
      p = it == all.end() ? -1 : it->second.ppid;
    }
    return false;
  };
  int program = -1;
  for (const auto& [pid, p] : all) {
    if (below(pid, session_root) && p.command.rfind("mirvel-desktop", 0) == 0) program = pid;
  }
  long long ticks = 0;
  if (program <= 0) return -1;
  for (const auto& [pid, p] : all) {
    if (below(pid, program)) ticks += p.ticks;
  }
  return ticks;
}


enum class Idle { shown, shown_reduced_motion, in_tray };

void BM_DesktopIdleCpu(benchmark::State& state, Idle idle) {
  long seconds = 8;
  if (const char* s = std::getenv("MIRVEL_IDLE_CPU_SECONDS"); s && std::atol(s) > 0) seconds = std::atol(s);
  XServer x;
  ServiceRun service;
  ScratchFolder api_folder;
  ApiStandIn api(api_folder.path(), std::string(mirvel::app_info::API_HOST),
                 {"--account", "demo@mirvel.test", "--code", "246810"});
  if (!x.ok() || !service.ok() || !api.ok() || !api.set_state({{"profiles", loopback_server_profiles()}})) {
    state.SkipWithError("Xvfb, the service or the API stand-in did not start");
    return;
  }
  if (idle == Idle::shown_reduced_motion) {
    // The person's desktop asks for reduced motion (GTK's animations off), which the web view
    // hands to the page: its endless animations stop and only its own work is left.
    std::filesystem::create_directories(service.home() + "/config/gtk-3.0");
    std::ofstream(service.home() + "/config/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
  }
  std::vector<std::string> env = api.program_env();
  for (auto& e : service.program_env()) env.push_back(e);
  Program program(service.desktop(), x.display(), service.home(), env);
  if (program.wait_for("document.querySelector('#power') !== null && "
                       "document.querySelector('#stage-rest .status')?.textContent === 'Не подключено'",
                       60s) != true ||
      !sign_in_with_email_code(program, "demo@mirvel.test", "246810")) {
    state.SkipWithError("the page did not come up");
    return;
  }
  program.eval("document.querySelector('#power').click(); return null;");
  if (program.wait_for("document.querySelector('#stage-rest .status')?.textContent.startsWith('Защищено')", 30s) != true) {
    state.SkipWithError("the page did not connect");
    return;
  }
  const bool reduced = program.eval("return matchMedia('(prefers-reduced-motion: reduce)').matches;")["value"] == true;
  if (reduced != (idle == Idle::shown_reduced_motion)) {
    state.SkipWithError("the web view did not take the person's motion setting");
    return;
  }
  if (idle == Idle::in_tray) {
    // Closed to the tray as a person does: the close, the one-time notice and its button. The
    // page hears closes once its listener is in, so close until the notice shows.
    nlohmann::json notice;
    for (int i = 0; i < 20 && notice != true; ++i) {
      program.control({{"op", "close"}});
      notice = program.wait_for("document.querySelector('#tray-ok') !== null", 1500ms);
    }
    program.eval("document.querySelector('#tray-ok')?.click(); return null;");
    bool hidden = false;
    for (int i = 0; i < 200 && !hidden; ++i) {
      hidden = program.control({{"op", "window"}})["value"]["visible"] == false;
      if (!hidden) std::this_thread::sleep_for(50ms);
    }
    if (!hidden) {
      state.SkipWithError("the window did not close to the tray");
      return;
    }
  }
  // The start-up's own work (the latency probe, the first renders) settles first.
  std::this_thread::sleep_for(3s);

  const double tick = double(sysconf(_SC_CLK_TCK));
  double percent = 0;
  for (auto _ : state) {
    long long before = desktop_tree_ticks(program.pid());
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long after = desktop_tree_ticks(program.pid());
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(elapsed);
    if (before < 0 || after < 0) {
      state.SkipWithError("the program's process was not found");
      break;
    }
    percent = 100.0 * double(after - before) / tick / elapsed;
  }
  state.counters["cpu_percent_of_one_core"] = percent;
  state.counters["window_s"] = double(seconds);
  if (program.eval("return document.querySelector('#stage-rest .status')?.textContent.startsWith('Защищено');")["value"] != true) {
    state.SkipWithError("the tunnel went down during the window");
  }
  program.control({{"op", "tray-event"}, {"menu", "quit"}});
  program.wait(20s);
}
// As the page is drawn, its endless animations running; with the desktop asking for reduced
// motion; closed to the tray.
BENCHMARK_CAPTURE(BM_DesktopIdleCpu, shown, Idle::shown)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DesktopIdleCpu, shown_reduced_motion, Idle::shown_reduced_motion)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DesktopIdleCpu, in_tray, Idle::in_tray)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
