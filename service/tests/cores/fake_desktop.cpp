// A test double of the desktop program for the update road. Tests copy it into the install
// folder as mirvel-desktop. Each start leaves "<n>.start" (uid, cwd, exe) in
// $MIRVEL_ROOT/desktop-records; the one start that finds "request" there takes it, sends its
// one line to the service's pipe and leaves the reply in "<n>.reply". Then it lingers a moment,
// like a program that closes itself for the update, and leaves "<n>.end" as it exits. Times
// ("t=") are of the system-wide monotonic clock, comparable between processes.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/pipes.h"
#include "platform/testing/pipe_dial.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The first free start number in `dir`, claimed exclusively by "<n>.claim".
int claim(const fs::path& dir) {
  for (int n = 1; n < 1000; ++n) {
    fs::path p = dir / (std::to_string(n) + ".claim");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::close(fd);
      return n;
    }
  }
  return 0;
}

// Tests poll for these files, so each appears whole or not at all.
void write_text(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
}

std::string send_line(mirvel::platform::Pipes& pipes, const fs::path& pipe, const std::string& line) {
  auto d = mirvel::platform::testing::dial_when_up(pipes, pipe, 5s);
  if (d.outcome != mirvel::platform::PipeDialOutcome::connected) return "<unreachable>";
  if (!d.call.send(line)) return "<send failed>";
  auto reply = d.call.read_line(10s);
  return reply ? *reply : "<no reply>";
}

}  // namespace

int main() {
  const auto variables = mirvel::platform::ProcessEnvironment::of_this_process();
  const std::string root = variables.value("MIRVEL_ROOT");
  if (root.empty()) return 3;
  const auto env = mirvel::platform::make_system_env(variables);
  const fs::path dir = fs::path(root) / "desktop-records";
  std::error_code ec;
  const int n = claim(dir);
  if (n == 0) return 4;
  const fs::path start = dir / (std::to_string(n) + ".start");
  std::ostringstream rec;
  rec << "uid=" << ::getuid() << "\ncwd=" << fs::current_path(ec).string()
      << "\nexe=" << fs::read_symlink("/proc/self/exe", ec).string() << "\nt=" << monotonic_ns() << "\n";
  write_text(start, rec.str());

  // Taken by rename, so a second start never sends it again.
  const fs::path taken = dir / ("request." + std::to_string(n));
  fs::rename(dir / "request", taken, ec);
  if (!ec) {
    auto request = env->files().read_whole_file(taken);
    const std::string line = request.ok() ? *request : std::string();
    write_text(dir / (std::to_string(n) + ".reply"), send_line(env->pipes(), env->paths().service_pipe_path(), line));
  }
  std::this_thread::sleep_for(700ms);
  write_text(dir / (std::to_string(n) + ".end"), "t=" + std::to_string(monotonic_ns()) + "\n");
  return 0;
}
