#include "core/server_node_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/server_node_json.h"

namespace mirvel {
namespace {

const std::string kTrojan = R"({"Trojan":{"password":"pw","sni":"s.example"}})";

ServerNode trojan_node() {
  return ServerNode{"n1", "example.com", 443, "DE 1", Trojan{"pw", "s.example"}, "trojan://x"};
}

ServerNode vless_node() {
  return ServerNode{"v", "10.0.0.1", 8443, "  NL app_x  ",
                    Vless{"u", "sni", "pk", "sid", "xtls-rprx-vision", "chrome", "grpc", "svc",
                          "auth", "h", "/p"},
                    "vless://y"};
}

ServerNode hysteria_node() {
  return ServerNode{"h", "::1", 0, "", Hysteria2{"pw", "", true, "ob\"s"}, ""};
}

// A node object around the given members; `port` and the protocol are the usual ones unless
// the members name them.
std::string node(const std::string& members) {
  return "{" + members + "}";
}

const std::string kFields = R"("id":"n1","address":"example.com","port":443,"remark":"DE 1",)"
                            R"("protocol":)" + kTrojan + R"(,"raw":"trojan://x")";

// Each record either reads to the given node or fails with exactly the given message.
TEST(ServerNodeReaderTest, RecordsToNodeOrMessage) {
  struct Case {
    std::string json;
    std::variant<ServerNode, std::string> expected;
  };
  const std::string vless_fields =
      R"("uuid":"u","sni":"sni","public_key":"pk","short_id":"sid","flow":"xtls-rprx-vision",)"
      R"("fingerprint":"chrome","network":"grpc","service_name":"svc","authority":"auth","host":"h")";
  const std::string vless = R"({"Vless":{)" + vless_fields + R"(,"path":"/p"}})";
  const std::string vless_head = R"("id":"v","address":"10.0.0.1","port":8443,"remark":"  NL app_x  ",)";
  auto with_port = [](const std::string& port) {
    return node(R"("id":"n1","address":"example.com","port":)" + port +
                R"(,"remark":"DE 1","protocol":)" + kTrojan + R"(,"raw":"trojan://x")");
  };
  auto with_protocol = [](const std::string& protocol) {
    return node(R"("id":"n1","address":"example.com","port":443,"remark":"DE 1","protocol":)" +
                protocol + R"(,"raw":"trojan://x")");
  };
  const std::vector<Case> cases = {
      // object form, any order, unknown keys skipped (also repeated and inside a record)
      {node(kFields), trojan_node()},
      {node(R"("raw":"trojan://x","flag":[1,{"a":2}],"protocol":{"Trojan":{"sni":"s.example",)"
            R"("x":null,"password":"pw"}},"remark":"DE 1","port":443,"flag":0,"Port":"no",)"
            R"("address":"example.com","\u0069d":"n1")"),
       trojan_node()},
      {node(vless_head + R"("protocol":)" + vless + R"(,"raw":"vless://y")"), vless_node()},
      {node(R"("id":"h","address":"::1","port":0,"remark":"","protocol":{"Hysteria2":)"
            R"({"password":"pw","sni":"","insecure":true,"obfs_password":"ob\"s"}},"raw":"")"),
       hysteria_node()},
      {node(R"("id":"","address":"","port":0,"remark":"","protocol":{"Trojan":{"password":"","sni":""}},"raw":"")"),
       ServerNode{"", "", 0, "", Trojan{}, ""}},
      // array forms, of the node and of a kind's record
      {R"(["n1","example.com",443,"DE 1",{"Trojan":["pw","s.example"]},"trojan://x"])", trojan_node()},
      {R"(["h","::1",0,"",{"Hysteria2":["pw","",true,"ob\"s"]},""])", hysteria_node()},
      {R"(["n1","example.com",443,"DE 1",)" + kTrojan + "]",
       "invalid length 5, expected struct ServerNode with 6 elements"},
      {R"(["n1","example.com",443,"DE 1",)" + kTrojan + R"(,"trojan://x",null])",
       "invalid length 7, expected 6 elements in sequence"},
      {R"(["n1","example.com","443"])", "invalid type: string \"443\", expected u16"},
      {"[]", "invalid length 0, expected struct ServerNode with 6 elements"},
      {with_protocol(R"({"Trojan":["pw"]})"), "invalid length 1, expected struct Trojan with 2 elements"},
      {with_protocol(R"({"Hysteria2":["pw","",false,"",1]})"), "invalid length 5, expected 4 elements in sequence"},
      {with_protocol(R"({"Vless":[]})"), "invalid length 0, expected struct Vless with 11 elements"},
      // neither object nor array
      {"\"node\"", "invalid type: string \"node\", expected struct ServerNode"},
      {"null", "invalid type: null, expected struct ServerNode"},
      {"7", "invalid type: integer `7`, expected struct ServerNode"},
      // port
      {with_port("65535"), [] { auto n = trojan_node(); n.port = 65535; return n; }()},
      {with_port("65536"), "invalid value: integer `65536`, expected u16"},
      {with_port("-1"), "invalid value: integer `-1`, expected u16"},
      {with_port("443.0"), "invalid type: floating point `443.0`, expected u16"},
      {with_port("4.43e2"), "invalid type: floating point `443.0`, expected u16"},
      {with_port("-0"), "invalid type: floating point `-0.0`, expected u16"},
      {with_port("18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u16"},
      {with_port("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected u16"},
      {with_port("\"443\""), "invalid type: string \"443\", expected u16"},
      {with_port("true"), "invalid type: boolean `true`, expected u16"},
      // text fields and insecure
      {node(R"("id":5)"), "invalid type: integer `5`, expected a string"},
      {node(R"("id":"a","address":{"x":1})"), "invalid type: map, expected a string"},
      {node(R"("id":"a\"\\\n\u0001"," id":1,"address":[])"), "invalid type: sequence, expected a string"},
      {with_protocol(R"({"Hysteria2":{"password":"p","sni":"s","insecure":"1","obfs_password":""}})"),
       "invalid type: string \"1\", expected a boolean"},
      {with_protocol(R"({"Hysteria2":{"password":"p","sni":"s","insecure":0,"obfs_password":""}})"),
       "invalid type: integer `0`, expected a boolean"},
      {with_protocol(R"({"Hysteria2":{"insecure":null}})"), "invalid type: null, expected a boolean"},
      // missing and repeated fields, and their precedence
      {node(R"("address":"a","port":1,"remark":"r","protocol":)" + kTrojan), "missing field `id`"},
      {node(R"("id":"i","address":"a","port":1,"remark":"r","protocol":)" + kTrojan), "missing field `raw`"},
      {node(R"("id":"i","remark":"r","remark":"r")"), "duplicate field `remark`"},
      {node(R"("port":"x","port":1)"), "invalid type: string \"x\", expected u16"},
      {node(R"("port":1,"port":"x")"), "duplicate field `port`"},
      {node(R"("id":"i","address":"a","port":"443","remark":"r","protocol":)" + kTrojan),
       "invalid type: string \"443\", expected u16"},
      {node(R"("id":"i","address":"a","port":1,"remark":"r","protocol":{"Trojan":{"sni":""}},"raw":"")"),
       "missing field `password`"},
      {with_protocol(R"({"Vless":{)" + vless_fields + "}}"), "missing field `path`"},
      {with_protocol(R"({"Trojan":{"sni":"a","sni":"a","password":5}})"), "duplicate field `sni`"},
      // protocol
      {with_protocol("{}"), "invalid value: map, expected map with a single key"},
      {with_protocol(R"({"Vless":{},"Trojan":{}})"), "invalid value: map, expected map with a single key"},
      {with_protocol(R"({"Trojan":{},"Trojan":{}})"), "invalid value: map, expected map with a single key"},
      {with_protocol(R"({"vless":{}})"), "unknown variant `vless`, expected one of `Vless`, `Trojan`, `Hysteria2`"},
      {with_protocol(R"({"Wire\"guard":null})"),
       "unknown variant `Wire\"guard`, expected one of `Vless`, `Trojan`, `Hysteria2`"},
      {with_protocol(R"("Vless")"), "invalid type: unit variant, expected newtype variant"},
      {with_protocol(R"("Hysteria2")"), "invalid type: unit variant, expected newtype variant"},
      {with_protocol(R"("Other")"), "unknown variant `Other`, expected one of `Vless`, `Trojan`, `Hysteria2`"},
      {with_protocol("null"), "invalid type: null, expected string or map"},
      {with_protocol("[]"), "invalid type: sequence, expected string or map"},
      {with_protocol("1.5"), "invalid type: floating point `1.5`, expected string or map"},
      {with_protocol(R"({"Vless":null})"), "invalid type: null, expected struct Vless"},
      {with_protocol(R"({"Trojan":"pw"})"), "invalid type: string \"pw\", expected struct Trojan"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.json);
    ASSERT_TRUE(doc) << c.json << ": " << doc.error().text();
    auto r = read_server_node(doc.value().root());
    if (const auto* want = std::get_if<ServerNode>(&c.expected)) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().joined();
      EXPECT_EQ(r.value(), *want) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().joined(), std::get<std::string>(c.expected)) << c.json;
    }
  }
}

TEST(ServerNodeJsonTest, WritesEveryKeyInByteOrder) {
  ServerNode n{"", "a", 0, "", Hysteria2{"", "", false, ""}, ""};
  EXPECT_EQ(server_node_json(n).dump(),
            R"({"address":"a","id":"","port":0,"protocol":{"Hysteria2":{"insecure":false,)"
            R"("obfs_password":"","password":"","sni":""}},"raw":"","remark":""})");
  ServerNode v = vless_node();
  EXPECT_EQ(node_protocol_json(v.protocol).dump(),
            R"({"Vless":{"authority":"auth","fingerprint":"chrome","flow":"xtls-rprx-vision",)"
            R"("host":"h","network":"grpc","path":"/p","public_key":"pk","service_name":"svc",)"
            R"("short_id":"sid","sni":"sni","uuid":"u"}})");
}

TEST(ServerNodeJsonTest, WrittenRecordsReadBackUnchanged) {
  ServerNode cyrillic = trojan_node();
  cyrillic.remark = "Германия \"1\"\n";
  for (const ServerNode& n : {trojan_node(), vless_node(), hysteria_node(), cyrillic}) {
    nlohmann::json j = n;
    auto doc = json::parse(j.dump());
    ASSERT_TRUE(doc);
    auto r = read_server_node(doc.value().root());
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(r.value(), n);
  }
}

}  // namespace
}  // namespace mirvel
