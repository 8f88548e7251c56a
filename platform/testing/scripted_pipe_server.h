#pragma once
// A scripted stand-in for the service's pipe server, for tests of the pipe's client side, on any
// Pipes (the in-memory one or the system's). Each accepted connection takes the next step of the
// script: it reads the request line, then writes the step's reply (nothing when the step has
// none) and disconnects. When the script is used up the server ends, so further clients find no
// server.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/pipes.h"

namespace mirvel::platform::testing {

// The service's own rule: its user and signed-in people.
inline constexpr char kServicePipeSecurity[] = "D:(A;;GA;;;SY)(A;;GRGW;;;IU)";

// Reads up to and including the first line feed, or to the end of the data or a failed read.
inline PipeServerOptions service_pipe_options(const std::filesystem::path& path) {
  PipeServerOptions o;
  o.path = path;
  o.security = kServicePipeSecurity;
  return o;
}

// A client's check that believes every server, for tests of the exchange itself.
inline Status any_pipe_server(const PipeServerFacts&) { return ok_status(); }

inline std::string read_request_line(PipeConnection& conn) {
  std::string line;
  char c;
  for (;;) {
    auto n = conn.read(&c, 1);
    if (!n || *n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

class ScriptedPipeServer {
public:
  struct Step {
    std::optional<std::string> reply;  // bytes written after the request, as they are
    bool read_request = true;          // false: disconnect at once, reading nothing
  };

  ScriptedPipeServer(Pipes& pipes, const std::filesystem::path& path, std::vector<Step> script)
      : script_(std::move(script)) {
    auto server = pipes.create_server(service_pipe_options(path));
    if (!server) return;
    server_ = std::move(server).value();
    listening_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPipeServer() {
    // A test that failed early leaves steps unserved: end the accept.
    stop();
  }
  bool listening() const { return listening_; }

  // Waits until the script has run to its end, for at most `limit`: a client that never came (a
  // request refused as busy, say) fails the test on the requests it finds instead of hanging it.
  // Whether the script ran to its end; the server has ended either way.
  [[nodiscard]] bool finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool served = false;
    {
      std::unique_lock lock(mu_);
      served = ended_.wait_for(lock, limit, [this] { return served_all_; });
    }
    stop();
    return served;
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

private:
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (server_) server_->interrupt();
    }
    if (thread_.joinable()) thread_.join();
  }

  void serve() {
    bool cancelled = false;
    for (const Step& step : script_) {
      auto conn = server_->accept();
      if (!conn) {
        cancelled = conn.error().kind() == ErrorKind::cancelled;
        if (cancelled) break;
        continue;
      }
      if (step.read_request) {
        std::string request = read_request_line(*conn);
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
      }
      if (step.reply) (void)conn->write_all(*step.reply);
      conn->disconnect();
    }
    std::lock_guard lock(mu_);
    server_.reset();
    served_all_ = !cancelled;
    ended_.notify_all();
  }

  std::vector<Step> script_;
  std::unique_ptr<PipeServer> server_;  // the serving thread's; reset and interrupted under mu_
  bool listening_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool served_all_ = false;
  std::vector<std::string> requests_;
};

// A server that has taken one client and holds it: the next client finds it busy.
class BusyPipeServer {
public:
  BusyPipeServer(Pipes& pipes, const std::filesystem::path& path) {
    auto server = pipes.create_server(service_pipe_options(path));
    if (!server) return;
    server_ = std::move(server).value();
    PipeDial d = pipes.dial(path);
    if (d.outcome != PipeDialOutcome::connected) return;
    holder_ = std::move(d.call);
    auto conn = server_->accept();
    if (conn) held_ = std::move(conn).value();
  }
  bool ready() const { return server_ != nullptr && holder_.connected(); }

private:
  std::unique_ptr<PipeServer> server_;
  PipeCall holder_;
  PipeConnection held_;
};

}  // namespace mirvel::platform::testing
