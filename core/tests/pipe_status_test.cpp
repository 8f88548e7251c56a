/*
 * Checks the service's side of the pipe replies: the exact JSON line status_line makes of each
 * state, the texts that go with error codes, and how write_status passes a line on. RecordingPipe
 * stands in for the pipe end, so the tests can see how often it was called and with which bytes.
 */
#include "core/pipe_status.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/pipe_error_codes.h"

namespace mirvel::pipe {
namespace {

// An absent port or pid leaves its key out, while a port of 0 is written. The line feed that ends
// the line is the only raw one, since one inside a message becomes \n; other controls below 0x20
// are escaped too, but 0x7f and the slash pass unchanged.
TEST(PipeStatusTest, ReplyLines) {
  struct Case {
    Status status;
    std::string line;
  };
  const Case cases[] = {
      {Disconnected{}, "{\"state\":\"disconnected\"}\n"},
      {Connecting{}, "{\"state\":\"connecting\"}\n"},
      {Connected{"Германия", std::nullopt}, "{\"state\":\"connected\",\"node\":\"Германия\"}\n"},
      {Connected{"nl", 10809}, "{\"state\":\"connected\",\"node\":\"nl\",\"proxy_port\":10809}\n"},
      {Connected{"", 0}, "{\"state\":\"connected\",\"node\":\"\",\"proxy_port\":0}\n"},
      {Connected{"nl", 10809, 4242}, "{\"state\":\"connected\",\"node\":\"nl\",\"proxy_port\":10809,\"proxy_pid\":4242}\n"},
      {status_error(NO_NODES, NO_NODES_MESSAGE),
       "{\"state\":\"error\",\"code\":\"no_nodes\",\"message\":\"список узлов пуст\"}\n"},
      {status_error("bad_request", "say \"hi\"\nback\\slash/\t\b\f\r\x01\x1f\x7f"),
       "{\"state\":\"error\",\"code\":\"bad_request\",\"message\":"
       "\"say \\\"hi\\\"\\nback\\\\slash/\\t\\b\\f\\r\\u0001\\u001f\x7f\"}\n"},
      {Updating{"2.4.1", true}, "{\"state\":\"updating\",\"version\":\"2.4.1\",\"tunnel_drops\":true}\n"},
      {Updating{"2.4.1", false}, "{\"state\":\"updating\",\"version\":\"2.4.1\",\"tunnel_drops\":false}\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> line = status_line(c.status);
    ASSERT_TRUE(line.ok()) << c.line;
    EXPECT_EQ(*line, c.line);
  }
}

TEST(PipeStatusTest, MessagesOfTheCodes) {
  EXPECT_EQ(bad_node_message("Германия app_x"), "негодный узел: Германия app_x");
  EXPECT_EQ(status_error(BAD_SHA256, BAD_SHA256_MESSAGE),
            Status(StatusError{"bad_sha256", "сумма не похожа на sha256"}));
  EXPECT_EQ(NO_USABLE_NODES_MESSAGE, "ни один узел не пригоден для подключения");
  EXPECT_EQ(ALREADY_CURRENT_MESSAGE, "эта версия уже установлена");
}

// Unlike serialize_request, which puts U+FFFD in place of broken bytes, status_line refuses them.
// The byte 0xC0 occurs in no valid UTF-8.
TEST(PipeStatusTest, TextThatIsNotUtf8CannotBeSerialized) {
  Result<std::string> line = status_line(Connected{"bad \xC0", std::nullopt});
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().outermost(), "ответ не сериализуется");
}

// A pipe end that takes whole writes, or fails them with a scripted error.
struct RecordingPipe {
  std::optional<Error> failure;
  size_t calls = 0;
  std::string taken;

  // The returned function keeps a pointer to this object, so the pipe must outlive it and stay
  // where it is.
  ReplyWriter writer() {
    return [this](std::string_view bytes) -> mirvel::Status {
      // Counted before the scripted failure, so a failed write shows in calls but leaves taken as
      // it was.
      ++calls;
      if (failure) return *failure;
      taken.append(bytes);
      return ok_status();
    };
  }
};

TEST(PipeStatusTest, WriteStatusHandsTheWholeLineToThePipeEndAtOnce) {
  RecordingPipe pipe;
  ASSERT_TRUE(write_status(pipe.writer(), Disconnected{}).ok());
  EXPECT_EQ(pipe.taken, "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(pipe.calls, 1u);
}

TEST(PipeStatusTest, WriteStatusFailures) {
  RecordingPipe broken;
  broken.failure = Error("Broken pipe (os error 32)");
  mirvel::Status st = write_status(broken.writer(), Connecting{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().joined(), "не удалось отправить ответ: Broken pipe (os error 32)");

  RecordingPipe unused;
  // The text fails before the pipe end is reached, hence no calls: a reply that cannot be
  // serialized sends no partial line.
  st = write_status(unused.writer(), status_error("core_start_failed", "\xFF"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "ответ не сериализуется");
  EXPECT_EQ(unused.calls, 0u);
}

}  // namespace
}  // namespace mirvel::pipe
