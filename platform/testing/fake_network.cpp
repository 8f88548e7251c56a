/*
 * Answers lookups, connects and port queries from tables that a test fills, with one mutex over
 * all of them. A lookup or connect is logged before its answer is worked out, so failed ones show
 * up in the logs too. Open endpoints, scripted port holders and holds are separate tables; of
 * these, a hold checks the last two. The hold it gives out is an object whose destructor takes the
 * port out of the set again.
 */
#include "platform/testing/fake_network.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "platform/os_error.h"

namespace mirvel::platform::testing {

std::vector<ResolvedAddress> FakeNetwork::resolve(const std::string& host, uint16_t port) {
  std::lock_guard lock(mu_);
  lookups_.push_back({host, port});
  // Tested before the literal and the table, so even a name scripted with a NUL in it finds
  // nothing.
  if (host.find('\0') != std::string::npos) return {};
  if (auto literal = parse_ip_literal(host, port)) {
    return {ResolvedAddress{literal->family == IpEndpoint::Family::V6, literal->address, literal->scope_id}};
  }
  auto it = answers_.find(host);
  return it == answers_.end() ? std::vector<ResolvedAddress>{} : it->second;
}

bool FakeNetwork::connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  connects_.push_back({to, timeout});
  return listening_.contains(key(to));
}

namespace {

std::optional<ListenerOwner> held_in(const std::map<uint16_t, ListenerOwner>& holders, uint16_t port) {
  auto it = holders.find(port);
  if (it == holders.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The second argument is ignored: the map is searched by port alone.
Result<std::optional<ListenerOwner>> FakeNetwork::loopback_listener(uint16_t port, std::optional<uint32_t>) {
  std::lock_guard lock(mu_);
  return held_in(holders_, port);
}

Result<std::optional<ListenerOwner>> FakeNetwork::loopback_udp_socket(uint16_t port, std::optional<uint32_t>) {
  std::lock_guard lock(mu_);
  return held_in(udp_holders_, port);
}

namespace {

// Runs its callback when destroyed, which is how a hold ends. The callback locks the network's
// mutex, so a hold must not be destroyed by a thread that already has it.
class FakeHeldPort : public HeldPort {
public:
  FakeHeldPort(std::function<void()> release) : release_(std::move(release)) {}
  ~FakeHeldPort() override { release_(); }

private:
  std::function<void()> release_;
};

}  // namespace

Result<std::unique_ptr<HeldPort>> FakeNetwork::hold_loopback_port(uint16_t port, bool udp) {
  std::lock_guard lock(mu_);
  const auto& others = udp ? udp_holders_ : holders_;
  // The insert runs only if no scripted holder has the port, so a refusal leaves no entry behind.
  // It also detects an earlier hold: with {80, false} in the set, a second TCP hold of 80 fails,
  // while a UDP hold adds {80, true}.
  if (others.contains(port) || !held_.insert({port, udp}).second) return os_error(ErrorKind::in_use);
  return std::unique_ptr<HeldPort>(std::make_unique<FakeHeldPort>([this, port, udp] {
    std::lock_guard lock(mu_);
    held_.erase({port, udp});
  }));
}

bool FakeNetwork::held_here(uint16_t port, bool udp) const {
  std::lock_guard lock(mu_);
  return held_.contains({port, udp});
}

void FakeNetwork::hold_listener(uint16_t port, ListenerOwner owner) {
  std::lock_guard lock(mu_);
  holders_[port] = owner;
}

void FakeNetwork::release_listener(uint16_t port) {
  std::lock_guard lock(mu_);
  holders_.erase(port);
}

void FakeNetwork::hold_udp(uint16_t port, ListenerOwner owner) {
  std::lock_guard lock(mu_);
  udp_holders_[port] = owner;
}

void FakeNetwork::release_udp(uint16_t port) {
  std::lock_guard lock(mu_);
  udp_holders_.erase(port);
}

void FakeNetwork::answer(const std::string& host, std::vector<ResolvedAddress> addresses) {
  std::lock_guard lock(mu_);
  answers_[host] = std::move(addresses);
}

void FakeNetwork::listen(const IpEndpoint& at) {
  std::lock_guard lock(mu_);
  listening_.insert(key(at));
}

void FakeNetwork::close(const IpEndpoint& at) {
  std::lock_guard lock(mu_);
  listening_.erase(key(at));
}

std::vector<FakeNetwork::Lookup> FakeNetwork::lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

std::vector<FakeNetwork::Connect> FakeNetwork::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

// Reduces an endpoint to the parts that identify it, so that listen(), close() and connects agree.
// An IPv4 address uses the first 4 of the 16 bytes; the other 12 are zeroed and the scope dropped,
// or leftovers there would make equal endpoints differ. For IPv6 the scope counts: fe80::1 with
// scope 2 is not fe80::1 with scope 3.
FakeNetwork::Key FakeNetwork::key(const IpEndpoint& at) {
  std::array<uint8_t, 16> address = at.address;
  if (at.family == IpEndpoint::Family::V4) std::fill(address.begin() + 4, address.end(), 0);
  const bool v6 = at.family == IpEndpoint::Family::V6;
  return {v6, address, v6 ? at.scope_id : 0u, at.port};
}

// Ends the process on text that does not parse, so callers have no failure to check.
IpEndpoint endpoint(const std::string& literal, uint16_t port) {
  auto ep = parse_ip_literal(literal, port);
  if (!ep) std::abort();  // a test's own typo
  return *ep;
}

}  // namespace mirvel::platform::testing
