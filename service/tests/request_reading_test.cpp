#include "service/request_reading.h"

#include <gtest/gtest.h>

#include "service/tests/memory_source.h"

namespace mirvel::service {
namespace {

using testing::memory_source;

// The request's JSON text padded to exactly `size` bytes with an ignored key.
std::string status_json_of_size(size_t size) {
  std::string head = "{\"cmd\":\"status\",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string describe(const Result<ReadRequest>& r) {
  if (!r.ok()) return "failed: " + r.error().joined();
  if (auto* reply = std::get_if<PreparedReply>(&*r)) {
    if (auto* e = std::get_if<pipe::StatusError>(&reply->status)) return e->code + ": " + e->message;
    return "other";
  }
  const pipe::Request& request = std::get<pipe::Request>(*r);
  if (std::holds_alternative<pipe::StatusRequest>(request)) return "status";
  if (std::holds_alternative<pipe::DisconnectRequest>(request)) return "disconnect";
  return "other";
}

TEST(RequestReadingTest, ReadsOneTrimmedLine) {
  struct Case {
    std::string bytes;
    size_t chunk;
    std::string expect;
  } cases[] = {
      {"{\"cmd\":\"status\"}\n", 8192, "status"},
      {"  {\"cmd\":\"disconnect\"}\r\n", 3, "disconnect"},
      {"\u00a0{\"cmd\":\"status\"}\u3000", 8192, "status"},  // no line feed: the end of the data
      {"{\"cmd\":\"status\"}\n{\"cmd\":\"disconnect\"}\n", 8192, "status"},  // the rest dropped
      {"{\"cmd\":\"status\"}\nnot even \xff UTF-8", 8192, "status"},
      {"", 8192, "bad_request: EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf{\"cmd\":\"status\"}\n", 8192, "bad_request: expected value at line 1 column 0"},
      {"{\"cmd\":\"Status\"}\n", 8192,
       "bad_request: unknown variant `Status`, expected one of `status`, `connect`, `disconnect`, "
       "`update` at line 1 column 15"},
      {"{\"cmd\":\"status\"\xd0\n", 8192,
       "failed: не удалось прочитать сообщение канала: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = read_request(memory_source(c.bytes, c.chunk));
    std::string got = describe(r);
    if (c.bytes.rfind("\xef\xbb\xbf", 0) == 0) {
      EXPECT_EQ(got.rfind("bad_request: ", 0), 0u) << got;  // a byte-order mark is not trimmed
    } else {
      EXPECT_EQ(got, c.expect) << c.bytes;
    }
  }
}

TEST(RequestReadingTest, TheLimitCountsTheLineFeed) {
  const size_t limit = pipe::MAX_REQUEST_BYTES;
  // Exactly at the limit: read without its line feed and served.
  auto at = read_request(memory_source(status_json_of_size(limit) + "\n"));
  EXPECT_EQ(describe(at), "status");
  // One more: cut, and then no longer a request.
  auto over = read_request(memory_source(status_json_of_size(limit + 1) + "\n"));
  EXPECT_EQ(describe(over), "bad_request: EOF while parsing an object at line 1 column 262144");
  // A cut inside a two-byte character makes the line unreadable.
  std::string cyrillic = "{\"cmd\":\"status\",\"pad\":\"";
  cyrillic.append(limit - 1 - cyrillic.size(), 'x');
  cyrillic += "ж\"}";
  auto cut = read_request(memory_source(cyrillic + "\n"));
  EXPECT_EQ(describe(cut),
            "failed: не удалось прочитать сообщение канала: stream did not contain valid UTF-8");
}

TEST(RequestReadingTest, AReadErrorIsUnreadable) {
  auto r = read_request(memory_source("{\"cmd\":", 4, nullptr, true));
  EXPECT_EQ(describe(r), "failed: не удалось прочитать сообщение канала: Input/output error (os error 5)");
}

}  // namespace
}  // namespace mirvel::service
