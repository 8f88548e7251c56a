/*
 * Builds the JSON of a server node, whose "protocol" is an object with one key, the kind's name,
 * over that kind's record: {"Trojan": {"password": ..., "sni": ...}}.
 */
#include "core/server_node_json.h"

namespace mirvel {
namespace {

nlohmann::json record_json(const Vless& v) {
  // nlohmann makes an object, not an array, of a list of pairs that each begin with a string.
  return {{"uuid", v.uuid},       {"sni", v.sni},
          {"public_key", v.public_key}, {"short_id", v.short_id},
          {"flow", v.flow},       {"fingerprint", v.fingerprint},
          {"network", v.network}, {"service_name", v.service_name},
          {"authority", v.authority}, {"host", v.host},
          {"path", v.path}};
}

nlohmann::json record_json(const Trojan& t) {
  return {{"password", t.password}, {"sni", t.sni}};
}

nlohmann::json record_json(const Hysteria2& h) {
  return {{"password", h.password},
          {"sni", h.sni},
          {"insecure", h.insecure},
          {"obfs_password", h.obfs_password}};
}

// Looked up by the variant's index, so the order must stay that of NodeProtocol.
constexpr const char* kKindNames[] = {"Vless", "Trojan", "Hysteria2"};

}  // namespace

nlohmann::json node_protocol_json(const NodeProtocol& protocol) {
  nlohmann::json j = nlohmann::json::object();
  // The held type picks the record_json overload; a new kind needs an overload and a name.
  j[kKindNames[protocol.index()]] =
      std::visit([](const auto& record) { return record_json(record); }, protocol);
  return j;
}

nlohmann::json server_node_json(const ServerNode& node) {
  return {{"id", node.id},
          {"address", node.address},
          {"port", node.port},
          {"remark", node.remark},
          {"protocol", node_protocol_json(node.protocol)},
          {"raw", node.raw}};
}

}  // namespace mirvel
