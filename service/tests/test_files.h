#pragma once
// Helpers of the service's tests: a scratch folder, in-memory core output streams, and waiting for
// what another process or thread does.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process_environment.h"
#include "platform/whole_file.h"
#include "service/line_reader.h"

namespace mirvel::service::testing {

// Polls `cond` until it holds or `limit` passes; the limit is generous for slow, loaded machines.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A fresh folder under the temporary folder, removed with the object.
class ScratchDir {
public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("mirvel-test-" + std::to_string(std::random_device{}()) + "-" +
               std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// The variables of a service whose every machine-wide and per-user path lies in `root`.
inline platform::ProcessEnvironment relocated_environment(const std::filesystem::path& root) {
  platform::ProcessEnvironment env;
  env.set("MIRVEL_ROOT", root.string())
      .set("TMPDIR", root.string())
      .set("HOME", root.string())
      .set("XDG_CONFIG_HOME", (root / "config").string());
  return env;
}

// The cores' test doubles are started with this process's environment: they record into
// `root`/records and run no script. Call before any thread starts.
inline void set_core_double_variables(const std::filesystem::path& root) {
  ::setenv("MIRVEL_FAKE_CORE_RECORDS", (root / "records").c_str(), 1);
  ::unsetenv("MIRVEL_FAKE_XRAY_SCRIPT");
  ::unsetenv("MIRVEL_FAKE_SING_BOX_SCRIPT");
}

inline std::string read_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path);
  return text.ok() ? *text : std::string("<missing>");
}

// What a stream source was asked: how many reads, and whether it reached its end.
struct SourceLog {
  size_t reads = 0;
  bool reached_end = false;
  bool released = false;
};

// Serves `bytes` in pieces of at most `chunk` bytes per read, then the end of the stream, or
// `fail_at_end` a read error instead.
inline ByteSource memory_source(std::string bytes, size_t chunk = CORE_READ_BUFFER,
                                std::shared_ptr<SourceLog> log = nullptr,
                                bool fail_at_end = false) {
  struct State {
    std::string bytes;
    size_t pos = 0;
    std::shared_ptr<SourceLog> log;
    ~State() {
      if (log) log->released = true;
    }
  };
  auto st = std::make_shared<State>();
  st->bytes = std::move(bytes);
  st->log = log ? log : std::make_shared<SourceLog>();
  return [st, chunk, fail_at_end](char* buf, size_t cap) -> Result<size_t> {
    st->log->reads++;
    size_t n = std::min({chunk, cap, st->bytes.size() - st->pos});
    if (n == 0) {
      if (fail_at_end) return Error("Input/output error (os error 5)");
      st->log->reached_end = true;
      return size_t{0};
    }
    std::memcpy(buf, st->bytes.data() + st->pos, n);
    st->pos += n;
    return n;
  };
}

// The system's processes, for the programs that tests start themselves.
inline platform::Processes& system_processes() {
  static const std::unique_ptr<platform::Env> env =
      platform::make_system_env(platform::ProcessEnvironment::of_this_process());
  return env->processes();
}

}  // namespace mirvel::service::testing
