// The CPU time and memory of the desktop program's tree (the program and WebKit's helper
// processes) while it only sits there: the real page shown under Xvfb, signed in, home shown and
// focused, then connected through the real service with the test doubles of the cores; the page
// asks for the status every second and probes the connection every 15 s. Goals: resting, out of
// focus and in the tray under 1 % of one core over 60 s; under 250 MB PSS resting.
//
// One run of the program goes through the phases in turn and reports each as a counter:
//   cpu_playing      right after a pointer move over the window: the decorations play (for
//                    information);
//   cpu_rest         not connected, from 30 s after the last event;
//   cpu_rest_on      connected, from 30 s after the connect;
//   cpu_unfocused    another window has the keyboard focus;
//   cpu_tray         closed to the tray;
//   pss_mb           the tree's proportional memory resting (smaps_rollup, each process once);
//   rested_*         1 when the page had its decorations at rest at the start of that window;
//   floor_*          the floor in the same window (below);
//   ratio_*          the phase's figure over the floor's of the same window; the tray's over the
//                    floor's call-only figure.
// The floor runs beside the program all the time: the same program and engine in a window of
// the same size on an X server of its own, its page emptied down to one line of text, doing one
// bridge round trip a second and changing that text with the answer (for the tray's window it only
// calls, as a page in the tray draws nothing). Absolute figures move with the machine's load; the
// ratios, taken over the same seconds, much less.
// Three variants: the tests' engine variables (compositing off), none (as a person's machine runs
// the program), and none with the desktop asking for reduced motion (for information).
//
// The windows are MIRVEL_IDLE_CPU_SECONDS seconds (default 2, the brief run that keeps the
// benchmark working, which does not wait for the page to rest); take the figures
// with MIRVEL_IDLE_CPU_SECONDS=60. MIRVEL_IDLE_SCREENSHOTS=1 writes the screen of home before,
// during and after the rest to build/screenshots/. Needs Xvfb, dbus-run-session and node.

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
#include "harness/other_x_client.h"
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

// The desktop program below `session_root` and everything below it; empty when it is not found.
std::vector<int> desktop_tree(const std::map<int, ProcessTimes>& all, int session_root) {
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
  std::vector<int> tree;
  if (program <= 0) return tree;
  for (const auto& [pid, p] : all) {
    if (below(pid, program)) tree.push_back(pid);
  }
  return tree;
}

long long desktop_tree_ticks(int session_root) {
  auto all = processes();
  auto tree = desktop_tree(all, session_root);
  if (tree.empty()) return -1;
  long long ticks = 0;
  for (int pid : tree) ticks += all[pid].ticks;
  return ticks;
}

// The tree's PSS in MB: each process's smaps_rollup once, so shared libraries count by share.
double desktop_tree_pss_mb(int session_root) {
  auto tree = desktop_tree(processes(), session_root);
  if (tree.empty()) return -1;
  long long kb = 0;
  for (int pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) kb += std::atoll(line.c_str() + 4);
    }
  }
  return double(kb) / 1024.0;
}

enum class Variant { tests_engine, as_installed, as_installed_reduced_motion };

// The page of the floor: every timer and frame request of the real page cancelled, its document
// emptied to one line, then one call over the bridge a second whose answer becomes the line's text
// (while window.floorText holds).
const char* kFloorPage = R"js(
  for (let i = 1; i < 200000; i++) { clearTimeout(i); clearInterval(i); cancelAnimationFrame(i); }
  document.documentElement.className = '';
  document.head.replaceChildren();
  const line = document.createElement('p');
  line.textContent = '0';
  document.body.replaceChildren(line);
  window.floorText = true;
  let n = 0;
  setInterval(() => {
    window.mirvelShell.invoke('app_version', {}).then((v) => {
      n += 1;
      if (window.floorText) line.textContent = v + ' ' + n;
    });
  }, 1000);
  return null;
)js";

const char* kResting = "document.documentElement.classList.contains('motion-rest')";
const char* kHomeReady =
    "document.querySelector('#power') !== null && "
    "document.querySelector('#stage-rest .status')?.textContent === 'Не подключено'";
const char* kConnected = "document.querySelector('#stage-rest .status')?.textContent.startsWith('Защищено')";

void BM_DesktopIdle(benchmark::State& state, Variant variant) {
  long seconds = 2;
  const char* asked = std::getenv("MIRVEL_IDLE_CPU_SECONDS");
  if (asked && std::atol(asked) > 0) seconds = std::atol(asked);
  const bool full = asked && std::atol(asked) > 0;
  const bool screenshots = std::getenv("MIRVEL_IDLE_SCREENSHOTS") != nullptr;
  // The page rests 10 s after the last event and holds still within 7 s more; the brief run only
  // goes through the steps.
  const auto rest_wait = full ? 30s : 2s;

  XServer x;
  ServiceRun service;
  mirvel::platform::testing::ScratchDir api_folder;
  ApiStandIn api(api_folder.path(), std::string(mirvel::app_info::API_HOST),
                 {"--account", "demo@mirvel.test", "--code", "246810"});
  if (!x.ok() || !service.ok() || !api.ok() || !api.set_state({{"profiles", loopback_server_profiles()}})) {
    state.SkipWithError("Xvfb, the service or the API stand-in did not start");
    return;
  }
  OtherXClient other(x.display());
  if (!other.ok()) {
    state.SkipWithError("no second client on the display");
    return;
  }
  const bool reduced_motion = variant == Variant::as_installed_reduced_motion;
  if (reduced_motion) {
    // The person's desktop asks for reduced motion (GTK's animations off), which the web view
    // hands to the page: its decorations never start.
    std::filesystem::create_directories(service.home() + "/config/gtk-3.0");
    std::ofstream(service.home() + "/config/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
  }
  std::vector<std::string> env = api.program_env();
  for (auto& e : service.program_env()) env.push_back(e);
  Program program(service.desktop(), x.display(), service.home(), env,
                  variant == Variant::tests_engine ? WebEngine::tests : WebEngine::as_installed);
  if (program.wait_for(kHomeReady, 60s) != true || !sign_in_with_email_code(program, "demo@mirvel.test", "246810") ||
      program.wait_for(kHomeReady, 30s) != true) {
    state.SkipWithError("the page did not come up");
    return;
  }
  if ((program.eval("return matchMedia('(prefers-reduced-motion: reduce)').matches;")["value"] == true) !=
      reduced_motion) {
    state.SkipWithError("the web view did not take the person's motion setting");
    return;
  }
  if (program.wait_for("document.hasFocus()", 10s) != true) {
    state.SkipWithError("the window did not get the focus");
    return;
  }

  // The floor: the same program with the same engine settings, in a home and on a display of its
  // own; it reaches the same stand-ins, so its start-up asks nothing of the outside world.
  XServer floor_x;
  mirvel::platform::testing::ScratchDir floor_home;
  if (!floor_x.ok()) {
    state.SkipWithError("no X server for the floor");
    return;
  }
  Program floor(program_path("mirvel-desktop-hooked"), floor_x.display(), floor_home.path(), env,
                variant == Variant::tests_engine ? WebEngine::tests : WebEngine::as_installed);
  if (floor.wait_for("document.querySelector('#app') !== null && window.mirvelShell !== undefined", 60s) != true ||
      floor.eval(kFloorPage).value("ok", false) != true) {
    state.SkipWithError("the floor's page did not come up");
    return;
  }

  const double tick = double(sysconf(_SC_CLK_TCK));
  bool failed = false;
  // The tree's and the floor's shares of one core over the same window, in per cent; the counters
  // `name`, floor_`name` and ratio_`name`.
  auto measure = [&](const std::string& name, std::chrono::seconds window) {
    long long before = desktop_tree_ticks(program.pid()), floor_before = desktop_tree_ticks(floor.pid());
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    long long after = desktop_tree_ticks(program.pid()), floor_after = desktop_tree_ticks(floor.pid());
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (before < 0 || after < 0 || floor_before < 0 || floor_after < 0) failed = true;
    const double share = 100.0 * double(after - before) / tick / elapsed;
    const double floor_share = 100.0 * double(floor_after - floor_before) / tick / elapsed;
    state.counters[name] = share;
    state.counters["floor_" + name.substr(4)] = floor_share;
    state.counters["ratio_" + name.substr(4)] = floor_share > 0 ? share / floor_share : 0.0;
  };
  auto resting = [&] { return program.eval(std::string("return ") + kResting + ";")["value"] == true ? 1.0 : 0.0; };
  auto shot = [&](const std::string& name) {
    if (screenshots) x.screenshot(std::string("idle-") + (variant == Variant::tests_engine ? "tests-" : "installed-") + name);
  };

  for (auto _ : state) {
    // The start-up's own work (the latency probe, the first renders) settles first.
    std::this_thread::sleep_for(3s);
    other.move_pointer();
    shot("playing");
    measure("cpu_playing", std::min<std::chrono::seconds>(std::chrono::seconds(seconds), 8s));
    std::this_thread::sleep_for(std::max<std::chrono::seconds>(
        0s, rest_wait - std::min<std::chrono::seconds>(std::chrono::seconds(seconds), 8s)));
    shot("rested");
    state.counters["rested_off"] = resting();
    measure("cpu_rest", std::chrono::seconds(seconds));

    program.eval("document.querySelector('#power').click(); return null;");
    if (program.wait_for(kConnected, 30s) != true) {
      state.SkipWithError("the page did not connect");
      return;
    }
    shot("connected-playing");
    std::this_thread::sleep_for(rest_wait);
    shot("connected-rested");
    state.counters["rested_on"] = resting();
    state.counters["pss_mb"] = desktop_tree_pss_mb(program.pid());
    measure("cpu_rest_on", std::chrono::seconds(seconds));

    // Woken, then another window takes the focus: the decorations stop at once.
    other.move_pointer();
    std::this_thread::sleep_for(1s);
    other.take_focus();
    if (program.wait_for("!document.hasFocus()", 10s) != true) {
      state.SkipWithError("the page did not learn that the window lost the focus");
      return;
    }
    state.counters["rested_unfocused"] = resting();
    measure("cpu_unfocused", std::chrono::seconds(seconds));

    // Closed to the tray as a person does: the close, the one-time notice and its button. The
    // page hears closes once its listener is in, so close until the notice shows.
    program.close_until("document.querySelector('#tray-ok') !== null");
    program.eval("document.querySelector('#tray-ok')?.click(); return null;");
    if (program.visible_becomes(false) != false) {
      state.SkipWithError("the window did not close to the tray");
      return;
    }
    std::this_thread::sleep_for(1s);
    state.counters["rested_tray"] = resting();
    floor.eval("window.floorText = false; return null;");
    measure("cpu_tray", std::chrono::seconds(seconds));
    floor.eval("window.floorText = true; return null;");
    state.SetIterationTime(double(seconds));
  }
  state.counters["window_s"] = double(seconds);
  if (failed) state.SkipWithError("the program's process was not found");
  if (program.eval(std::string("return ") + kConnected + ";")["value"] != true) {
    state.SkipWithError("the tunnel went down during the run");
  }
  program.control({{"op", "tray-event"}, {"menu", "quit"}});
  program.wait(20s);
  floor.control({{"op", "tray-event"}, {"menu", "quit"}});
  floor.wait(20s);
}
BENCHMARK_CAPTURE(BM_DesktopIdle, tests_engine, Variant::tests_engine)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DesktopIdle, as_installed, Variant::as_installed)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DesktopIdle, as_installed_reduced_motion, Variant::as_installed_reduced_motion)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
