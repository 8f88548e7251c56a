/*
 * Checks how deserialize_request turns a JSON text into a Request or an exact error message. The
 * tests hand tables of Case rows to check, which parses each text and compares the request or the
 * joined message. The expected messages also fix which fault wins when a text has several: those
 * met while looking for the command carry line and column, those in the command's own fields carry
 * none, and characters after the value are reported last.
 */
#include "core/pipe_request.h"

#include <gtest/gtest.h>

namespace mirvel::pipe {
namespace {

// The two raw literals join into one JSON object that must describe the same node as node() below,
// because rows parse this text and compare with that value. Change both together.
const char* const NODE =
    R"({"id":"n1","address":"a.example","port":443,"remark":"Германия app_1",)"
    R"("protocol":{"Trojan":{"password":"pw","sni":"s.example"}},"raw":"trojan://pw@a.example:443"})";

ServerNode node() {
  return ServerNode{"n1", "a.example", 443, "Германия app_1", Trojan{"pw", "s.example"},
                    "trojan://pw@a.example:443"};
}

// The alternative held in expected also decides whether reading must succeed, so a row cannot ask
// for a request and an error at once.
struct Case {
  std::string text;
  std::variant<Request, std::string> expected;  // the request, or the reader's message
};

// A result of the wrong kind ends the table, as ASSERT returns from this function, though not from
// the calling test. A wrong request or message is only noted, and the next row still runs.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result<Request> r = deserialize_request(c.text);
    if (const Request* want = std::get_if<Request>(&c.expected)) {
      ASSERT_TRUE(r.ok()) << c.text << "\n -> " << r.error().joined();
      EXPECT_TRUE(*r == *want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().joined(), std::get<std::string>(c.expected)) << c.text;
    }
  }
}

// nest(2) gives "[[]]". A negative count would become a huge length in the cast.
std::string nest(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// The column is that of the last character read, counted from 1: in {"cmd":1} the digit is column
// 8, and the bad "Status" is reported at its closing quote, column 15. A newline restarts the
// count. A second cmd is refused at the end of its key, column 21, short of its value.
TEST(PipeRequestTest, TheScanPhaseCarriesPositions) {
  check({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `cmd` at line 1 column 2"},
      {"[]", "missing field `cmd` at line 1 column 2"},
      {R"({"CMD":"status"})", "missing field `cmd` at line 1 column 16"},
      {R"({"cmd":"Status"})",
       "unknown variant `Status`, expected one of `status`, `connect`, `disconnect`, `update` at "
       "line 1 column 15"},
      {"{\n\"cmd\":\n \"nope\"}",
       "unknown variant `nope`, expected one of `status`, `connect`, `disconnect`, `update` at "
       "line 3 column 7"},
      {R"(["stat"])",
       "unknown variant `stat`, expected one of `status`, `connect`, `disconnect`, `update` at "
       "line 1 column 7"},
      {R"({"cmd":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 8"},
      {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
      {R"([["status"]])", "invalid type: sequence, expected variant identifier at line 1 column 11"},
      {R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd` at line 1 column 21"},
      {R"({"cmd":"connect","nodes":[],"cmd":"status"})", "duplicate field `cmd` at line 1 column 33"},
      {R"("status")",
       "invalid type: string \"status\", expected internally tagged enum Request at line 1 column 8"},
      {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {"-1.5", "invalid type: floating point `-1.5`, expected internally tagged enum Request at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Request at line 1 column 4"},
      // The command is judged as soon as its value is read, before later syntax faults.
      {R"({"cmd":"bad", x)",
       "unknown variant `bad`, expected one of `status`, `connect`, `disconnect`, `update` at "
       "line 1 column 12"},
      {R"({"cmd":"status","x":tru})", "expected ident at line 1 column 24"},
      {R"({"x":1,)", "EOF while parsing a value at line 1 column 7"},
  });
}

// The outer object is a level too, so 126 arrays inside it make 127 and pass. With 127 arrays, 20
// characters stand before the first bracket, and the one at column 20 + 127 = 147 would open level
// 128. Depth counts even under a key that the command ignores.
TEST(PipeRequestTest, NestingIsLimitedTo127Levels) {
  check({
      {R"({"cmd":"status","x":)" + nest(126) + "}", Request(StatusRequest{})},
      {R"({"cmd":"status","x":)" + nest(127) + "}",
       "recursion limit exceeded at line 1 column 147"},
  });
}

// A missing nodes or a surplus array element wins over the x behind the value, so the fields are
// judged before the rest of the text.
TEST(PipeRequestTest, TrailingCharactersComeLast) {
  check({
      {R"({"cmd":"status"})" " \t\r\n", Request(StatusRequest{})},
      {R"({"cmd":"status"}x)", "trailing characters at line 1 column 17"},
      {R"({"cmd":"status"} {})", "trailing characters at line 1 column 18"},
      {R"({"cmd":"connect"}x)", "missing field `nodes`"},
      {R"(["status",1] x)", "invalid length 1, expected 0 elements in sequence"},
  });
}

// The command may come after its fields, so these cannot be judged until cmd is known. Keys the
// command does not use are ignored, even when repeated or of an odd type: status accepts nodes of
// 5.
TEST(PipeRequestTest, ObjectForm) {
  ConnectRequest full{{node()}, "Германия", true, {"C:\\a.exe", "b"}, {"x.example"}, true};
  check({
      {R"({"cmd":"status","nodes":5,"cmd2":{"a":[null]}})", Request(StatusRequest{})},
      {R"({"proxy_pid":true,"cmd":"status"})", Request(StatusRequest{true})},
      {R"({"cmd":"status","proxy_pid":false})", Request(StatusRequest{false})},
      {R"({"cmd":"disconnect","x":1,"x":2,"nodes":1,"nodes":2})", Request(DisconnectRequest{})},
      {R"({"nodes":[],"cmd":"connect"})", Request(ConnectRequest{})},
      {std::string(R"({"only_listed":true,"sites":["x.example"],"nodes":[)") + NODE +
           R"(],"bypass_apps":["C:\\a.exe","b"],"country":"Германия","proxy_only":true,"Country":1,"cmd":"connect"})",
       Request(full)},
      {R"({"cmd":"update","version":"2.0","app_path":"/t/a","app_sha256":"aa","service_path":"/t/s","service_sha256":"bb","x":null})",
       Request(UpdateRequest{"2.0", "/t/a", "aa", "/t/s", "bb"})},
  });
}

// Missing fields are looked for after the given ones are read, in the request's own order: with
// only service_sha256 present, version is named. A null is a wrong type, not an absent field.
TEST(PipeRequestTest, FieldFaultsHaveNoPosition) {
  check({
      {R"({"cmd":"connect"})", "missing field `nodes`"},
      {R"({"cmd":"connect","nodes":[],"country":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"connect","nodes":null})", "invalid type: null, expected a sequence"},
      {R"({"cmd":"connect","nodes":{}})", "invalid type: map, expected a sequence"},
      {R"({"cmd":"connect","nodes":[],"nodes":[]})", "duplicate field `nodes`"},
      // A repeated field fails before its value is looked at; a bad value before a missing field.
      {R"({"cmd":"connect","country":1,"country":"x","nodes":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"cmd":"connect","country":"x","country":1})", "duplicate field `country`"},
      {R"({"cmd":"connect","proxy_only":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"cmd":"status","proxy_pid":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"cmd":"status","proxy_pid":true,"proxy_pid":true})", "duplicate field `proxy_pid`"},
      {R"({"cmd":"connect","nodes":[],"only_listed":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"cmd":"connect","nodes":[],"bypass_apps":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"cmd":"connect","nodes":[],"sites":["a",2.5]})", "invalid type: floating point `2.5`, expected a string"},
      {R"({"cmd":"connect","nodes":[1]})", "invalid type: integer `1`, expected struct ServerNode"},
      {R"({"cmd":"connect","nodes":[{}]})", "missing field `id`"},
      {R"({"cmd":"update","version":"1"})", "missing field `app_path`"},
      {R"({"cmd":"update","service_sha256":"x"})", "missing field `version`"},
      {R"({"cmd":"update","version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"cmd":"update","app_path":5})", "invalid type: integer `5`, expected a string"},
  });
}

// Fields follow the command by position, and lengths leave the command out: ["status",1] has
// length 1. After nodes, connect fills what is cut off with defaults, while update needs all five.
// A wrong type is reported before a surplus, as in the row with 1 for proxy_only and seven
// elements.
TEST(PipeRequestTest, ArrayForm) {
  check({
      {R"(["status"])", Request(StatusRequest{})},
      {R"(["disconnect"])", Request(DisconnectRequest{})},
      {R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["disconnect",null,null])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["connect",[]])", Request(ConnectRequest{})},
      {std::string(R"(["connect",[)") + NODE + R"(],"de",true,["a"],["b"],true])",
       Request(ConnectRequest{{node()}, "de", true, {"a"}, {"b"}, true})},
      {R"(["connect",[],"de"])", Request(ConnectRequest{{}, "de", false, {}, {}, false})},
      {R"(["connect"])", "invalid length 0, expected struct variant Request::Connect with 6 elements"},
      {R"(["connect",[],null])", "invalid type: null, expected a string"},
      {R"(["connect",[],"de",true,[],[],true,1])", "invalid length 7, expected 6 elements in sequence"},
      {R"(["connect",[],"de",1,[],[],true,1])", "invalid type: integer `1`, expected a boolean"},
      {R"(["update","1","/a","aa","/s","bb"])", Request(UpdateRequest{"1", "/a", "aa", "/s", "bb"})},
      {R"(["update","1","/a","aa","/s"])", "invalid length 4, expected struct variant Request::Update with 5 elements"},
      {R"(["update","1",2])", "invalid type: integer `2`, expected a string"},
      {R"(["update","1","/a","aa","/s","bb",""])", "invalid length 6, expected 5 elements in sequence"},
  });
}

}  // namespace
}  // namespace mirvel::pipe
