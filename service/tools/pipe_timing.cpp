// pipe-timing: the status round trip over the service's pipe, for the figures of a build.
//
//   pipe-timing [--path PIPE] [--resident-of NAME] COUNT
//
// Sends COUNT status requests, each on a connection of its own as the desktop program does (a busy
// pipe dialled again at once), and
// prints "round trip over N calls: p50 X us, p90 Y us". The pipe defaults to the service's own
// (under MIRVEL_ROOT when that is set). With --resident-of it then prints the resident memory
// of each process whose executable is named NAME, as the system counts it (Windows: the working
// set). Exit codes: 0 done; 1 a call failed; 64 bad arguments.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/pipes.h"
#include "platform/processes.h"

int main(int argc, char** argv) {
  using namespace mirvel::platform;
  using Clock = std::chrono::steady_clock;
  const auto env = make_system_env(ProcessEnvironment::of_this_process());
  std::filesystem::path path = env->paths().service_pipe_path();
  long count = 0;
  std::string resident_of;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--path" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--resident-of" && i + 1 < argc) {
      resident_of = argv[++i];
    } else {
      count = std::strtol(a.c_str(), nullptr, 10);
    }
  }
  if (count <= 0) {
    std::fputs("usage: pipe-timing [--path PIPE] COUNT\n", stderr);
    return 64;
  }
  std::vector<double> micros;
  for (long i = 0; i < count; ++i) {
    const auto start = Clock::now();
    PipeDial dial = env->pipes().dial(path);
    // The server takes one client at a time; the moment until it waits again is part of the trip.
    for (int tries = 0; dial.outcome == PipeDialOutcome::busy && tries < 10'000; ++tries) dial = env->pipes().dial(path);
    if (dial.outcome != PipeDialOutcome::connected) {
      std::fprintf(stderr, "call %ld: not connected: %s\n", i, dial.error.c_str());
      return 1;
    }
    auto sent = dial.call.send("{\"cmd\":\"status\"}\n");
    auto reply = sent.ok() ? dial.call.read_line(std::chrono::seconds(10)) : mirvel::Result<std::string>(sent.error());
    if (!reply.ok() || reply->empty()) {
      std::fprintf(stderr, "call %ld: no reply\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
  std::printf("round trip over %ld calls: p50 %.0f us, p90 %.0f us\n", count, at(0.5), at(0.9));
  if (resident_of.empty()) return 0;
  auto processes = env->processes().snapshot(SnapshotDetail::names);
  if (!processes.ok()) {
    std::fprintf(stderr, "no process list: %s\n", processes.error().joined().c_str());
    return 1;
  }
  for (const ProcessInfo& p : *processes) {
    if (p.name != resident_of) continue;
    auto usage = env->processes().usage(p.pid);
    if (usage.ok()) std::printf("%s (pid %u): resident %llu KiB\n", p.name.c_str(), p.pid,
                                static_cast<unsigned long long>(usage->resident_bytes / 1024));
  }
  return 0;
}
