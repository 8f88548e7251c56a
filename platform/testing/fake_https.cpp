/*
 * Answers HTTPS requests from a table of scripted answers by URL and records each request, with no
 * network. A get delivers the head line by line, then the body in pieces, and looks for a stop
 * along the way. Either receiver callback can end the transfer by returning false.
 */
#include "platform/testing/fake_https.h"

#include <algorithm>
#include <string_view>

namespace mirvel::platform::testing {

namespace {

Error stopped() { return Error("The transfer was stopped", ErrorKind::cancelled); }
Error ended_by_receiver() { return Error("The receiver ended the transfer", ErrorKind::cancelled); }

}  // namespace

Result<HttpsHead> FakeHttps::get(const HttpsGet& request, HttpsReceiver& receiver) {
  // Copied out under the lock, so the callbacks below run without it and may call answer() or
  // requests() without deadlock.
  std::optional<Answer> scripted;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({request.url, request.proxy, request.extra_root_pem, request.connect_timeout,
                         request.stall_timeout});
    if (auto it = answers_.find(request.url); it != answers_.end()) scripted = it->second;
  }
  if (request.stop.stop_requested()) return stopped();
  if (!scripted) return Error(kRefused);
  Answer& a = *scripted;
  // Status 0 means failure before any head line, as fail() sets it up.
  if (a.status == 0) return a.error.value_or(Error(kRefused));

  HttpsHead head;
  head.status = a.status;
  if (a.declare_length) head.length = a.length.value_or(a.body.size());
  std::vector<std::string> lines{"HTTP/1.1 " + std::to_string(a.status) + "\r\n"};
  if (head.length) lines.push_back("Content-Length: " + std::to_string(*head.length) + "\r\n");
  for (const std::string& h : a.headers) lines.push_back(h + "\r\n");
  lines.push_back("\r\n");
  for (const std::string& line : lines) {
    if (!receiver.head_line(line)) return ended_by_receiver();
  }

  std::string_view body = a.body;
  // A declared length shorter than the body cuts it: 3 declared for 10 bytes delivers 3.
  if (head.length && *head.length < body.size()) body = body.substr(0, static_cast<std::size_t>(*head.length));
  // A piece of 0 would never move the loop forward.
  const std::size_t piece = std::max<std::size_t>(1, a.piece);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (at > 0 && request.stop.stop_requested()) return stopped();
    if (!receiver.body(head, body.substr(at, piece))) return ended_by_receiver();
    // Runs once, after the first piece; an empty body never reaches it.
    if (at == 0 && a.midway) a.midway();
  }
  if (request.stop.stop_requested()) return stopped();
  // With a nonzero status, the error comes only after the head and body were delivered.
  if (a.error) return *a.error;
  // With 10 declared and 4 in the body, the message reports 6 bytes remaining.
  if (head.length && body.size() < *head.length) {
    return Error("transfer closed with " + std::to_string(*head.length - body.size()) + " bytes remaining to read");
  }
  return head;
}

void FakeHttps::answer(const std::string& url, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[url] = std::move(answer);
}

void FakeHttps::fail(const std::string& url, Error error) {
  Answer a;
  a.status = 0;
  a.error = std::move(error);
  // answer() takes the lock itself, so it must not be held here.
  answer(url, std::move(a));
}

std::vector<FakeHttps::Request> FakeHttps::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace mirvel::platform::testing
