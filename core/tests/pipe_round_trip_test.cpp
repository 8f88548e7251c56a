// Both directions of the pipe protocol meet: what the desktop program writes, the service reads
// back to the same request, and what the service answers, the desktop program reads back to the
// same status.

#include <gtest/gtest.h>

#include "core/pipe_request.h"
#include "core/pipe_status.h"
#include "core/unicode_text.h"

namespace mirvel::pipe {
namespace {

// Texts that test the escapes: quotes, backslashes, every kind of control, a slash, Cyrillic,
// characters beyond the Basic Multilingual Plane, and the empty text.
const std::string kTricky = "\"q\" \\b/ \t\n\r\b\f\x01\x1f\x7f Германия 😀";

ServerNode vless_node() {
  return ServerNode{"id-1", "vless.example", 443, "Нидерланды 1 app_x",
                    Vless{"uuid", "sni.example", "pk", "ab", "xtls-rprx-vision", "chrome", "grpc", "svc",
                          "auth", "host", "/path?x=1"},
                    "vless://uuid@vless.example:443?type=grpc#Нидерланды"};
}

TEST(PipeRoundTripTest, EveryRequestReadsBackAsWritten) {
  const Request cases[] = {
      StatusRequest{},
      StatusRequest{true},
      DisconnectRequest{},
      ConnectRequest{},  // no nodes, every default
      ConnectRequest{{vless_node(),
                      ServerNode{"", "", 0, "", Trojan{"", ""}, ""},
                      ServerNode{kTricky, "2001:db8::1", 65535, kTricky, Hysteria2{kTricky, kTricky, true, kTricky},
                                 kTricky}},
                     kTricky,
                     true,
                     {"tg.exe", "", kTricky, "tg.exe"},
                     {"site.example", kTricky},
                     true},
      UpdateRequest{"2.4.1", "/tmp/mirvel/mirvel-desktop", std::string(64, 'A'), kTricky, ""},
      UpdateRequest{"", "", "", "", ""},
  };
  for (const Request& r : cases) {
    const std::string text = serialize_request(r);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    Result<Request> back = deserialize_request(text);
    ASSERT_TRUE(back.ok()) << text << "\n -> " << back.error().joined();
    EXPECT_TRUE(*back == r) << text;
  }
}

TEST(PipeRoundTripTest, RequestTextsHaveAscendingKeysAndReplaceBrokenText) {
  EXPECT_EQ(serialize_request(StatusRequest{}), R"({"cmd":"status"})");
  EXPECT_EQ(serialize_request(StatusRequest{true}), R"({"cmd":"status","proxy_pid":true})");
  EXPECT_EQ(serialize_request(ConnectRequest{}),
            R"({"bypass_apps":[],"cmd":"connect","country":"","nodes":[],"only_listed":false,)"
            R"("proxy_only":false,"sites":[]})");
  EXPECT_EQ(serialize_request(UpdateRequest{"1", "a", "b", "c", "d"}),
            R"({"app_path":"a","app_sha256":"b","cmd":"update","service_path":"c","service_sha256":"d","version":"1"})");
  // A text that is no UTF-8 cannot cross as it is: it arrives with U+FFFD in place.
  Result<Request> back = deserialize_request(serialize_request(UpdateRequest{"v\xFF", "", "", "", ""}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<UpdateRequest>(*back).version, utf8_lossy("v\xFF"));
}

TEST(PipeRoundTripTest, EveryStatusReadsBackAsWritten) {
  const Status cases[] = {
      Disconnected{},
      Connecting{},
      Connected{"Германия", std::nullopt},
      Connected{kTricky, 0},
      Connected{"", 65535},
      Connected{"nl", 10809, 0xFFFFFFFFu},
      StatusError{"bad_request", kTricky},
      StatusError{"", ""},
      Updating{"2.4.1", true},
      Updating{kTricky, false},
  };
  for (const Status& s : cases) {
    Result<std::string> line = status_line(s);
    ASSERT_TRUE(line.ok());
    std::optional<ClientStatus> back = deserialize_status(trim_unicode(*line));
    ASSERT_TRUE(back.has_value()) << *line;
    EXPECT_TRUE(std::visit([](const auto& v) { return ClientStatus(v); }, s) == *back) << *line;
  }
  // The state the service never sends, which only the client makes.
  EXPECT_EQ(deserialize_status(R"({"state":"service-down","x":1})"), ClientStatus(ServiceDown{}));
}

}  // namespace
}  // namespace mirvel::pipe
