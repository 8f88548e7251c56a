#include "platform/testing/faulty_pipes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mirvel::platform::testing {

namespace {

// The error of a failing call, or nullopt for one that goes through.
std::optional<Error> fails(FaultPlan& plan, std::string_view operation, const std::filesystem::path& subject) {
  return plan.check_system_error(kPipesFacility, operation, subject.string());
}

class FaultyConnection : public PipeConnectionBackend {
public:
  FaultyConnection(FaultPlan& plan, std::filesystem::path subject, PipeConnection inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}
  Result<size_t> read(char* buffer, size_t size) override {
    if (auto e = fails(plan_, "read", subject_)) return std::move(*e);
    return inner_.read(buffer, size);
  }
  Status write_all(std::string_view data) override {
    if (auto e = fails(plan_, "write_all", subject_)) return std::move(*e);
    return inner_.write_all(data);
  }
  Result<std::filesystem::path> client_executable() const override {
    if (auto e = fails(plan_, "client_executable", subject_)) return std::move(*e);
    return inner_.client_executable();
  }
  void disconnect() override { inner_.disconnect(); }

private:
  FaultPlan& plan_;
  std::filesystem::path subject_;
  PipeConnection inner_;
};

class FaultyServer : public PipeServer {
public:
  FaultyServer(FaultPlan& plan, std::filesystem::path subject, std::unique_ptr<PipeServer> inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}
  Result<PipeConnection> accept() override {
    if (auto e = fails(plan_, "accept", subject_)) return std::move(*e);
    auto conn = inner_->accept();
    if (!conn) return std::move(conn).error();
    return PipeConnection(std::make_unique<FaultyConnection>(plan_, subject_, std::move(conn).value()));
  }
  void interrupt() override { inner_->interrupt(); }

private:
  FaultPlan& plan_;
  std::filesystem::path subject_;
  std::unique_ptr<PipeServer> inner_;
};

class FaultyCall : public PipeCallBackend {
public:
  FaultyCall(FaultPlan& plan, std::filesystem::path subject, PipeCall inner)
      : plan_(plan), subject_(std::move(subject)), inner_(std::move(inner)) {}
  Status send(std::string_view bytes) override {
    if (auto e = fails(plan_, "send", subject_)) return std::move(*e);
    return inner_.send(bytes);
  }
  void finish_sending() override { inner_.finish_sending(); }
  Result<std::string> read_line(std::chrono::milliseconds limit) override {
    if (auto e = fails(plan_, "read_line", subject_)) return std::move(*e);
    return inner_.read_line(limit);
  }

private:
  FaultPlan& plan_;
  std::filesystem::path subject_;
  PipeCall inner_;
};

}  // namespace

Result<std::unique_ptr<PipeServer>> FaultyPipes::create_server(PipeServerOptions options) {
  if (auto e = fails(plan_, "create_server", options.path)) return std::move(*e);
  std::filesystem::path subject = options.path;
  auto inner = target_.create_server(std::move(options));
  if (!inner) return std::move(inner).error();
  return std::unique_ptr<PipeServer>(std::make_unique<FaultyServer>(plan_, subject, std::move(inner).value()));
}

PipeDial FaultyPipes::dial(const std::filesystem::path& path) {
  if (auto e = fails(plan_, "dial", path)) {
    PipeDial d;
    d.outcome = PipeDialOutcome::unreachable;
    d.error = e->joined();
    return d;
  }
  PipeDial d = target_.dial(path);
  if (d.call.connected()) d.call = PipeCall(std::make_unique<FaultyCall>(plan_, path, std::move(d.call)));
  return d;
}

Result<std::string> FaultyPipes::exchange(const std::filesystem::path& path, std::string_view request,
                                          std::chrono::milliseconds timeout, const PipeServerCheck& check) {
  if (auto e = fails(plan_, "exchange", path)) return std::move(*e);
  return target_.exchange(path, request, timeout, check);
}

}  // namespace mirvel::platform::testing
