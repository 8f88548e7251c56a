#include "platform/listener_table_linux.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"

namespace mirvel::platform::linux_backend {

namespace {

constexpr char kListenState[] = "0A";

struct Listening {
  std::array<std::uint8_t, 16> address{};  // IPv4 as ::ffff:a.b.c.d
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  unsigned long long inode = 0;
};

// The kernel prints each 32-bit word of the address as it lies in memory, in the machine's
// byte order; reading the word back and storing it gives the address's bytes again.
bool parse_address(const std::string& hex, bool v6, std::array<std::uint8_t, 16>& out) {
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  std::array<std::uint8_t, 16> bytes{};
  for (size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    for (size_t i = 0; i < 8; ++i) {
      const char c = hex[w * 8 + i];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      word = word << 4 | static_cast<std::uint32_t>(digit);
    }
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  if (v6) {
    out = bytes;
  } else {
    out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, bytes[0], bytes[1], bytes[2], bytes[3]};
  }
  return true;
}

// How surely a listener on `address` takes connections to 127.0.0.1: 2 for the address itself,
// 1 for a wildcard (a dual-stack "::" included), 0 for none.
int reach(const std::array<std::uint8_t, 16>& address) {
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 16> kMappedAny{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  static constexpr std::array<std::uint8_t, 16> kAny{};
  if (address == kLoopback) return 2;
  if (address == kMappedAny || address == kAny) return 1;
  return 0;
}

// The kernel's tables of one protocol, IPv4 then IPv6.
struct Tables {
  const char* v4;
  const char* v6;
  bool listeners_only;  // TCP: only sockets that listen; UDP: every bound socket holds its port
};
constexpr Tables kTcp{"/proc/net/tcp", "/proc/net/tcp6", true};
constexpr Tables kUdp{"/proc/net/udp", "/proc/net/udp6", false};

// The listening sockets of one table, or an error when it cannot be read. A machine without
// IPv6 has no tcp6 table: that is an empty one.
Result<std::vector<Listening>> read_table(const char* path, bool v6, bool listeners_only) {
  std::ifstream in(path);
  if (!in) {
    const int code = errno;
    if (v6 && code == ENOENT) return std::vector<Listening>{};
    return os_error(code).context(std::string("cannot read ") + path);
  }
  std::vector<Listening> out;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (listeners_only && state != kListenState) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    Listening l;
    if (!parse_address(local.substr(0, colon), v6, l.address)) continue;
    try {
      l.port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      l.uid = static_cast<std::uint32_t>(std::stoul(uid));
      l.inode = std::stoull(inode);
    } catch (const std::exception&) {
      continue;
    }
    out.push_back(l);
  }
  if (in.bad()) return last_os_error().context(std::string("cannot read ") + path);
  return out;
}

// Whether process `pid` has a descriptor on the socket named `wanted` ("socket:[inode]").
bool holds_socket(const std::string& pid, const std::string& wanted) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(fd_dir.c_str());
  if (!fds) return false;  // gone, or another account's
  bool found = false;
  while (dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fd_dir + "/" + fd->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) == wanted.size() && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The first process with a descriptor on socket `inode`, `look_first` before the others; none
// when no process this program may look into holds it.
std::optional<std::uint32_t> socket_holder(unsigned long long inode, std::optional<std::uint32_t> look_first) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  if (look_first && holds_socket(std::to_string(*look_first), wanted)) return look_first;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    if (holds_socket(name, wanted)) {
      found = static_cast<std::uint32_t>(std::stoul(name));
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// The socket that takes what is sent to 127.0.0.1:port, or none; fails as read_table does.
Result<std::optional<Listening>> best_listener(const Tables& tables, std::uint16_t port) {
  std::optional<Listening> best;
  int best_reach = 0;
  for (const auto& [path, v6] : {std::pair{tables.v4, false}, std::pair{tables.v6, true}}) {
    auto table = read_table(path, v6, tables.listeners_only);
    if (!table) return std::move(table).error();
    for (const Listening& l : *table) {
      if (l.port != port) continue;
      const int r = reach(l.address);
      if (r > best_reach) {
        best = l;
        best_reach = r;
      }
    }
  }
  return best;
}

Result<std::optional<ListenerOwner>> owner_of(const Tables& tables, std::uint16_t port,
                                              std::optional<std::uint32_t> look_first) {
  auto best = best_listener(tables, port);
  if (!best) return std::move(best).error();
  if (!*best) return std::optional<ListenerOwner>{};
  ListenerOwner owner;
  const std::uint32_t uid = (*best)->uid;
  owner.account = uid == 0              ? ListenerOwner::Account::system
                  : uid == ::geteuid() ? ListenerOwner::Account::own
                                       : ListenerOwner::Account::other;
  owner.pid = socket_holder((*best)->inode, look_first);
  if (!owner.pid) {
    // A holder that closed the socket during the search is nobody, not someone unseen.
    auto again = best_listener(tables, port);
    if (!again) return std::move(again).error();
    if (!*again || (*again)->inode != (*best)->inode) return std::optional<ListenerOwner>{};
  }
  return std::optional<ListenerOwner>{owner};
}

}  // namespace

Result<std::optional<ListenerOwner>> loopback_listener_owner(std::uint16_t port,
                                                             std::optional<std::uint32_t> look_first) {
  return owner_of(kTcp, port, look_first);
}

Result<std::optional<ListenerOwner>> loopback_udp_owner(std::uint16_t port, std::optional<std::uint32_t> look_first) {
  return owner_of(kUdp, port, look_first);
}

}  // namespace mirvel::platform::linux_backend
