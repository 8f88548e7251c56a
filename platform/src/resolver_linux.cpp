/*
 * Turns a host and port into a list of addresses with one blocking getaddrinfo call, copying each
 * IPv4 or IPv6 result out of the system's linked list before that list is freed.
 */
#include "platform/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace mirvel::platform {

std::vector<ResolvedAddress> resolve_host(const std::string& host, uint16_t port) {
  if (host.find('\0') != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return {};
  std::vector<ResolvedAddress> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    ResolvedAddress r;
    if (a->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // The other twelve bytes stay zero, so the defaulted comparison finds equal IPv4 addresses
      // equal.
      std::memcpy(r.bytes.data(), &sa->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      r.ipv6 = true;
      std::memcpy(r.bytes.data(), &sa->sin6_addr, 16);
      r.scope_id = sa->sin6_scope_id;
    } else {
      continue;
    }
    // A linear search keeps the resolver's order: answers A, B, A give A, B.
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace mirvel::platform
