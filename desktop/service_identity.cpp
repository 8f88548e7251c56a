/*
 * Judges whether the pipe's server is the service and whether a port's listener is its proxy core,
 * from the facts handed in and from questions put to the service manager and the process list. For
 * the pipe, running_service_pid supplies the process id that check_service_pipe_server compares. A
 * missing process id never counts as a match.
 */
#include "desktop/service_identity.h"

#include <algorithm>

#include "core/service_name.h"
#include "platform/paths.h"

namespace mirvel::desktop {

namespace {

using Owner = platform::PipeServerFacts::Owner;

#ifdef MIRVEL_TEST_BUILD
constexpr ServiceTrust kBuildTrust = ServiceTrust::service_or_own_account;
#else
constexpr ServiceTrust kBuildTrust = ServiceTrust::service_only;
#endif

const std::string kNotTheService = "the pipe's server is not the service";

}  // namespace

ServiceTrust build_service_trust() { return kBuildTrust; }

std::optional<std::uint32_t> running_service_pid(platform::ServiceManager& manager) {
  auto scm = manager.open_manager(platform::scm::kManagerConnect);
  if (!scm) return std::nullopt;
  auto service = manager.open_service(*scm, SERVICE_NAME, platform::scm::kServiceQueryStatus);
  if (!service) return std::nullopt;
  auto status = manager.query_status(*service);
  // A stopped service keeps no process; any other state has the one that serves.
  if (!status || status->current_state == platform::scm::kStateStopped || status->process_id == 0) {
    return std::nullopt;
  }
  return status->process_id;
}

Status check_service_pipe_server(const platform::PipeServerFacts& facts, std::optional<std::uint32_t> service_pid,
                                 ServiceTrust trust) {
  // The wider rule's own account may be root's or the system's too (tests run as either).
  if (trust == ServiceTrust::service_or_own_account && facts.owner != Owner::other) return ok_status();
  // Under the wider rule only Owner::other gets this far and it fails here, so the process and
  // session checks below decide only under service_only.
  if (facts.owner != Owner::system) return Error("the pipe does not belong to the system's account").context(kNotTheService);
  if (!service_pid) return Error("the service manager names no running service").context(kNotTheService);
  if (facts.pid != *service_pid) {
    return Error("it is served by process " + std::to_string(facts.pid) + ", the service runs as process " +
                 std::to_string(*service_pid))
        .context(kNotTheService);
  }
  // An absent session passes, since not every system has sessions.
  if (facts.session && *facts.session != 0) {
    return Error("it is served from session " + std::to_string(*facts.session)).context(kNotTheService);
  }
  return ok_status();
}

bool is_service_core_listener(const platform::ListenerOwner& owner, std::optional<std::uint32_t> service_core_pid,
                              platform::Processes& processes, const Result<std::filesystem::path>& install_dir,
                              ServiceTrust trust) {
  using Account = platform::ListenerOwner::Account;
  if (trust == ServiceTrust::service_or_own_account && owner.account == Account::own) return true;
  if (owner.account == Account::system) return true;
  // No process runs as the idle process: a pid of 0 names no holder.
  if (service_core_pid && *service_core_pid != 0 && owner.pid == service_core_pid) return true;
  // Without a session of 0, an image path and a known install folder there is nothing to compare,
  // and the listener is refused.
  if (owner.session != 0u || owner.image.empty() || !install_dir) return false;
  auto running = processes.canonical_path(owner.image);
  auto core = processes.canonical_path(*install_dir / platform::exe_file_name("xray"));
  // Both paths went through the same call, so they are compared in one form. std::equal with both
  // ends given also refuses a path that is only the beginning of the other.
  return running && core && std::equal(running->begin(), running->end(), core->begin(), core->end());
}

}  // namespace mirvel::desktop
