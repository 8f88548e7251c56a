#pragma once
// A program run to its end for a test: its exit code and everything it wrote.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/testing/system_processes.h"

namespace mirvel::platform::testing {

struct ProgramOutcome {
  int code = -1;  // -1 when it did not start
  std::string out, err;
};

inline std::string read_to_end(PipeReadEnd end) {
  std::string all;
  char buf[4096];
  while (true) {
    auto n = end.read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    all.append(buf, *n);
  }
  return all;
}

// Standard input is the null device.
inline ProgramOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SpawnOptions o{Stdio::null_device, Stdio::pipe, Stdio::pipe};
  auto child = system_processes().spawn(program, args, o);
  ProgramOutcome r;
  if (!child.ok()) {
    r.err = child.error().joined();
    return r;
  }
  std::thread err_reader([&] { r.err = read_to_end(std::move(*child->take_stderr())); });
  r.out = read_to_end(std::move(*child->take_stdout()));
  err_reader.join();
  auto st = child->wait();
  r.code = st.ok() ? st->code : -1;
  return r;
}

}  // namespace mirvel::platform::testing
