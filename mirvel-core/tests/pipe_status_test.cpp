/*
 * Checks the status lines byte for byte and the loop that writes them. ScriptedPipe stands in for
 * the pipe: it plays back prepared attempts, counts the calls and keeps the bytes it accepted, so
 * the tests can tell a repeated write from a lost or duplicated one.
 */
#include "core/pipe_status.h"

#include <gtest/gtest.h>

#include "core/pipe_error_codes.h"

namespace mirvel::pipe {
namespace {

TEST(PipeStatusTest, ReplyLines) {
  struct Case {
    Status status;
    std::string line;
  };
  // The pairs show the edges: a missing port drops the key while port 0 keeps it, an empty node is
  // still written, and 0x7f passes unescaped. Each expected line includes its closing LF.
  const Case cases[] = {
      {Disconnected{}, "{\"state\":\"disconnected\"}\n"},
      {Connecting{}, "{\"state\":\"connecting\"}\n"},
      {Connected{"Германия", std::nullopt}, "{\"state\":\"connected\",\"node\":\"Германия\"}\n"},
      {Connected{"nl", 10809}, "{\"state\":\"connected\",\"node\":\"nl\",\"proxy_port\":10809}\n"},
      {Connected{"", 0}, "{\"state\":\"connected\",\"node\":\"\",\"proxy_port\":0}\n"},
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

// 0xC0 can never occur in UTF-8. Here serializing fails, unlike JsonLineWriter, which puts U+FFFD
// in place of such a byte.
TEST(PipeStatusTest, TextThatIsNotUtf8CannotBeSerialized) {
  Result<std::string> line = status_line(Connected{"bad \xC0", std::nullopt});
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().outermost(), "ответ не сериализуется");
}

// A pipe that takes the bytes in the portions of a script.
struct ScriptedPipe {
  // One entry is used per call, in order; a call past the end accepts all the bytes it is offered.
  std::vector<Result<WriteAttempt>> script;
  size_t calls = 0;
  std::string taken;

  // The returned function holds a pointer to this object, so the pipe must outlive it.
  ReplyWriter writer() {
    return [this](std::string_view bytes) -> Result<WriteAttempt> {
      Result<WriteAttempt> step = calls < script.size() ? script[calls] : WriteAttempt{bytes.size()};
      ++calls;
      // Only a successful attempt that was not interrupted adds bytes, and no more than it reports
      // as written.
      if (step.ok() && !step->interrupted) taken.append(bytes.substr(0, step->written));
      return step;
    };
  }
};

TEST(PipeStatusTest, WriteStatusRepeatsPartialAndInterruptedWrites) {
  ScriptedPipe pipe;
  // The line is 25 bytes long: 3 are taken, an interruption takes none, 1 more is taken, another
  // interruption follows, and the fifth call, past the script, takes the remaining 21.
  pipe.script = {WriteAttempt{3}, WriteAttempt{0, true}, WriteAttempt{1}, WriteAttempt{0, true}};
  ASSERT_TRUE(write_status(pipe.writer(), Disconnected{}).ok());
  EXPECT_EQ(pipe.taken, "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(pipe.calls, 5u);
}

TEST(PipeStatusTest, WriteStatusFailures) {
  ScriptedPipe broken;
  // The error comes after 4 bytes were accepted. joined() puts the added context before the cause,
  // with a colon between them.
  broken.script = {WriteAttempt{4}, Result<WriteAttempt>(Error("Broken pipe (os error 32)"))};
  mirvel::Status st = write_status(broken.writer(), Connecting{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().joined(), "не удалось отправить ответ: Broken pipe (os error 32)");

  ScriptedPipe stuck;
  // Zero bytes without an interruption must end the loop at once, hence exactly one call.
  stuck.script = {WriteAttempt{0}};
  st = write_status(stuck.writer(), Connecting{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "не удалось отправить ответ");
  EXPECT_EQ(stuck.calls, 1u);

  // The message is not UTF-8, so serializing fails before the writer is called even once.
  ScriptedPipe unused;
  st = write_status(unused.writer(), status_error("core_start_failed", "\xFF"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "ответ не сериализуется");
  EXPECT_EQ(unused.calls, 0u);
}

}  // namespace
}  // namespace mirvel::pipe
