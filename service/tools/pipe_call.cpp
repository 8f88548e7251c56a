// pipe-call: sends one request line to the service's pipe and prints the reply line.
//
//   pipe-call [--path SOCKET] [--raw] LINE     LINE, or "-" for one line read from stdin
//
// A line feed is added unless --raw is given. The socket defaults to the service's own (under
// MIRVEL_ROOT when that is set). Exit codes: 0 a reply was printed; 1 the service closed the
// connection without a reply; 2 busy (another client is being served); 3 unreachable; 64 bad
// arguments.

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/pipes.h"
#include "platform/program_arguments.h"

namespace {

int usage() {
  std::cerr << "usage: pipe-call [--path SOCKET] [--raw] LINE|-\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirvel::platform;
  const auto env = make_system_env(ProcessEnvironment::of_this_process());
  std::filesystem::path path = env->paths().service_pipe_path();
  bool raw = false;
  std::string line;
  bool have_line = false;
  const std::vector<std::string> args = program_arguments(argc, argv);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--path" && i + 1 < args.size()) {
      path = text_path(args[++i]);
    } else if (a == "--raw") {
      raw = true;
    } else if (!have_line) {
      line = a;
      have_line = true;
      if (a == "-" && !std::getline(std::cin, line)) line.clear();
    } else {
      return usage();
    }
  }
  if (!have_line) return usage();
  if (!raw) line += '\n';

  PipeDial dial = env->pipes().dial(path);
  if (dial.outcome == PipeDialOutcome::busy) {
    std::cerr << "busy: " << dial.error << "\n";
    return 2;
  }
  if (dial.outcome == PipeDialOutcome::unreachable) {
    std::cerr << "unreachable: " << dial.error << "\n";
    return 3;
  }
  auto sent = dial.call.send(line);
  if (!sent.ok()) {
    std::cerr << "not sent: " << sent.error().joined() << "\n";
    return 1;
  }
  auto reply = dial.call.read_line(std::chrono::hours(1));
  if (!reply.ok() || reply->empty()) {
    std::cerr << "no reply\n";
    return 1;
  }
  std::cout << *reply << std::flush;
  return 0;
}
