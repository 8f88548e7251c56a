/*
 * Puts a fault gate in front of both ends of a pipe. Servers and dialled calls are wrapped when
 * they are made, and a wrapped server wraps in turn the connections it accepts, so one path is the
 * subject from creation to the last read. Calls that answer a Result fail with the plan's error; a
 * dial has its own result type and gets a made-up unreachable answer.
 */
#include "platform/testing/faulty_pipes.h"

#include <memory>
#include <string>
#include <utility>

namespace mirvel::platform::testing {

namespace {

class FaultyConnection : public GatedHandle<PipeConnectionBackend, PipeConnection> {
public:
  using GatedHandle::GatedHandle;
  Result<size_t> read(char* buffer, size_t size) override {
    return pass("read", [&] { return inner_.read(buffer, size); });
  }
  Status write_all(std::string_view data) override { return pass("write_all", [&] { return inner_.write_all(data); }); }
  Result<std::filesystem::path> client_executable() const override {
    return pass("client_executable", [&] { return inner_.client_executable(); });
  }
  // Answers nothing, so it could not report a fault; it always reaches the real connection.
  void disconnect() override { inner_.disconnect(); }
};

class FaultyServer : public GatedHandle<PipeServer, std::unique_ptr<PipeServer>> {
public:
  using GatedHandle::GatedHandle;
  Result<PipeConnection> accept() override {
    // The gate is asked before the blocking accept, so a fault answers at once, and a rule added
    // while accept is already waiting does not affect that wait.
    return pass("accept", [&] { return gated<FaultyConnection>(gate_, subject_, inner_->accept()); });
  }
  // Not gated, so a plan cannot keep a waiting accept from being interrupted.
  void interrupt() override { inner_->interrupt(); }
};

class FaultyCall : public GatedHandle<PipeCallBackend, PipeCall> {
public:
  using GatedHandle::GatedHandle;
  Status send(std::string_view bytes) override { return pass("send", [&] { return inner_.send(bytes); }); }
  void finish_sending() override { inner_.finish_sending(); }
  Result<std::string> read_line(std::chrono::milliseconds limit) override {
    return pass("read_line", [&] { return inner_.read_line(limit); });
  }
};

// A dial that failed before it reached the pipe, as an unreachable pipe answers it.
PipeDial unreachable(const Fault& fault) {
  PipeDial d;
  d.outcome = PipeDialOutcome::unreachable;
  d.error = fault.system_error().joined();
  return d;
}

}  // namespace

Result<std::unique_ptr<PipeServer>> FaultyPipes::create_server(PipeServerOptions options) {
  // Copied before options is moved into the target, because the path is still needed afterwards
  // for the wrapper.
  std::string subject = options.path.string();
  return gate_("create_server", subject, [&]() -> Result<std::unique_ptr<PipeServer>> {
    auto inner = target_.create_server(std::move(options));
    if (!inner) return std::move(inner).error();
    return std::unique_ptr<PipeServer>(std::make_unique<FaultyServer>(gate_, subject, std::move(inner).value()));
  });
}

PipeDial FaultyPipes::dial(const std::filesystem::path& path) {
  return gate_.pass_or("dial", path.string(), &unreachable, [&] {
    PipeDial d = target_.dial(path);
    // Only a connected call is wrapped. A dial that the target itself failed keeps its own outcome
    // and error.
    if (d.call.connected()) d.call = PipeCall(std::make_unique<FaultyCall>(gate_, path.string(), std::move(d.call)));
    return d;
  });
}

Result<std::string> FaultyPipes::exchange(const std::filesystem::path& path, std::string_view request,
                                          std::chrono::milliseconds timeout, const PipeServerCheck& check) {
  return gate_("exchange", path.string(), [&] { return target_.exchange(path, request, timeout, check); });
}

}  // namespace mirvel::platform::testing
