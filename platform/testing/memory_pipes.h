#pragma once
// The pipe in memory: server, client and raw call in one object, for tests of the programs' logic
// without a socket. It keeps the behaviours the programs rely on (see pipe_contract_test.cpp):
// as many clients at a time as the pipe has instances, an instance taken from an accept until
// that thread's next accept and others busy meanwhile; the time limits of one request line
// (PipeLineDeadline); a reply that the client does not take within the reply's limit
// (each direction holds kBufferBytes) is given up; interrupt() ends accept and reads with
// ECANCELED; a closed end reads as the end of the data. A test can also make a path
// unreachable or busy, name the peer that the following dials come from (refused by the access
// rule, or of an executable that cannot be told), say who serves a path as exchange() tells its
// check, and read back every connection. A client that stays silent is a dial that sends
// nothing.
//
// Thread-safe. Servers, connections and calls it made may outlive it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipes.h"

namespace mirvel::platform::testing {

// Who a dial comes from.
struct MemoryPipePeer {
  PipePeerAccount account{false, true};  // a signed-in person
  std::string user = "1000";             // as a refusal names it
  std::optional<std::filesystem::path> executable = std::filesystem::path("/usr/bin/mirvel-desktop");
};

// Who serves a path unless set_server_facts() says otherwise: a server of our own account.
inline constexpr PipeServerFacts kMemoryServerFacts{PipeServerFacts::Owner::own, 4242, std::nullopt};

// One connection as the fake saw it.
struct MemoryPipeConnection {
  std::filesystem::path path;
  std::string sent;     // every byte the client sent
  std::string replied;  // every byte the server wrote
  bool accepted = false;
  bool refused = false;  // by the access rule
};

class MemoryPipes : public Pipes {
public:
  static constexpr size_t kBufferBytes = 256 * 1024;

  MemoryPipes();
  ~MemoryPipes() override;

  Result<std::unique_ptr<PipeServer>> create_server(PipeServerOptions options) override;
  PipeDial dial(const std::filesystem::path& path) override;
  Result<std::string> exchange(const std::filesystem::path& path, std::string_view request,
                               std::chrono::milliseconds timeout, const PipeServerCheck& check) override;

  // Dials of `path` find no server, even where one listens.
  void set_unreachable(const std::filesystem::path& path, bool unreachable);
  // Dials of `path` find it busy, as when another client is served.
  void set_busy(const std::filesystem::path& path, bool busy);
  // What exchange() on `path` tells its check of the server from now on.
  void set_server_facts(const std::filesystem::path& path, PipeServerFacts facts);
  // The peer of the dials from now on.
  void set_peer(MemoryPipePeer peer);

  // Every connection so far, in the order of the dials.
  std::vector<MemoryPipeConnection> connections() const;
  // Whether a thread of the server on `path` waits in accept for its next client: only then does
  // a dial that must not meet a busy pipe find an instance free.
  bool accepting(const std::filesystem::path& path) const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace mirvel::platform::testing
