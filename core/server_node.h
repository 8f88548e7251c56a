#pragma once
// One server of a subscription: one channel. Plain values, copied whole wherever handed on.

#include <cstdint>
#include <string>
#include <variant>

namespace mirvel {

struct Vless {
  std::string uuid;
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::string flow;
  std::string fingerprint;
  std::string network;
  std::string service_name;
  std::string authority;
  std::string host;
  std::string path;
  bool operator==(const Vless&) const = default;
};

struct Trojan {
  std::string password;
  std::string sni;
  bool operator==(const Trojan&) const = default;
};

struct Hysteria2 {
  std::string password;
  std::string sni;
  bool insecure = false;
  std::string obfs_password;
  bool operator==(const Hysteria2&) const = default;
};

// Exactly one kind, in this order.
using NodeProtocol = std::variant<Vless, Trojan, Hysteria2>;

struct ServerNode {
  std::string id;
  std::string address;
  uint16_t port = 0;
  std::string remark;
  NodeProtocol protocol;
  std::string raw;
  bool operator==(const ServerNode&) const = default;
};

}  // namespace mirvel
