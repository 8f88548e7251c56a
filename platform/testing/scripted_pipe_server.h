#pragma once
// A scripted stand-in for the service's pipe server, for tests of the pipe's client side, on any
// Pipes (the in-memory one or the system's). Each accepted connection takes the next step of the
// script: it reads the request line, then writes the step's reply (nothing when the step has
// none) and disconnects. When the script is used up the server ends, so further clients find no
// server.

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
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPipeServer() {
    // A test that failed early leaves steps unserved: end the accept.
    if (server_) server_->interrupt();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return server_ != nullptr; }

  // Waits until every step has been served.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

private:
  void serve() {
    for (const Step& step : script_) {
      auto conn = server_->accept();
      if (!conn) {
        if (conn.error().kind() == ErrorKind::cancelled) break;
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
    server_.reset();
  }

  std::vector<Step> script_;
  std::unique_ptr<PipeServer> server_;
  std::thread thread_;
  std::mutex mu_;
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
