#pragma once
// Who the desktop program believes to be the service: the pipe's server before a request goes
// to it, and the listener on the local proxy port before the person's proxy settings are pointed
// at it. The platform only tells what the system shows a program of the person's account (the
// pipe's facts, the service manager's answer, the listener's holder); which of those make the
// service is decided here, the same on every system.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "platform/network.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/service_manager.h"

namespace mirvel::desktop {

enum class ServiceTrust {
  service_only,            // the service and nothing else
  service_or_own_account,  // also a server or listener of this program's own account
};

// The rule of this build: the product believes the service alone. Only a build made with its
// tests or benchmarks (the console `run` of the service and the tests serve as the person) has
// the wider rule; it is fixed when the program is compiled, and nothing can give it to another.
ServiceTrust build_service_trust();

// The process the service manager runs as the service, none when the service is not running or
// the manager cannot tell.
std::optional<std::uint32_t> running_service_pid(platform::ServiceManager& manager);

// Whether the pipe's server is the service: the pipe belongs to the system's account (only the
// system can name it the pipe's owner), it is served by the process the service manager runs as
// the service, and, where the system has sessions, from the services' session 0. A program that
// took the pipe's name first fails all three. With the wider rule a server of our own account
// passes as well.
Status check_service_pipe_server(const platform::PipeServerFacts& facts, std::optional<std::uint32_t> service_pid,
                                 ServiceTrust trust);

// Whether the listener on a local proxy port is the service's proxy core: the process the service
// itself named as its core over the pipe it was believed on (`service_core_pid`), which the
// system's table of listeners names as the port's holder to anyone; on Linux also a socket of
// root's; on Windows also a process in the services' session 0 running xray of the install
// folder, where its session and image can be read (a person's unelevated program cannot read
// them of the system's processes). With the wider rule a listener of our own account passes as
// well.
bool is_service_core_listener(const platform::ListenerOwner& owner, std::optional<std::uint32_t> service_core_pid,
                              platform::Processes& processes, const Result<std::filesystem::path>& install_dir,
                              ServiceTrust trust);

}  // namespace mirvel::desktop
