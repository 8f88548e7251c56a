/*
 * Turns a status into one line of JSON and sends it through a caller's write function.
 * status_line() picks the members by the variant's alternative, and write_status() serializes the
 * whole line before the first write, so a status that cannot be serialized sends nothing.
 */
#include "core/pipe_status.h"

#include <algorithm>

#include "core/compact_json_writer.h"

namespace mirvel::pipe {

namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by the alternative's
// type and an alternative without a branch fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 14 does not deduce aggregates

}  // namespace

Status status_error(std::string_view code, std::string_view message) {
  return StatusError{std::string(code), std::string(message)};
}

Result<std::string> status_line(const Status& status) {
  CompactJsonWriter w;
  w.begin_object().key("state");
  std::visit(Overload{
                 [&](const Disconnected&) { w.string("disconnected"); },
                 [&](const Connecting&) { w.string("connecting"); },
                 [&](const Connected& s) {
                   w.string("connected").key("node").string(s.node);
                   // The key is left out when there is no port; a port of 0 is present and is
                   // written.
                   if (s.proxy_port) w.key("proxy_port").uint(*s.proxy_port);
                 },
                 [&](const StatusError& s) {
                   w.string("error").key("code").string(s.code).key("message").string(s.message);
                 },
                 [&](const Updating& s) {
                   w.string("updating").key("version").string(s.version);
                   w.key("tunnel_drops").boolean(s.tunnel_drops);
                 },
             },
             status);
  w.end_object();
  Result<std::string> text = std::move(w).finish();
  if (!text.ok()) return std::move(text).error().context("ответ не сериализуется");
  // The LF ends the reply line.
  text->push_back('\n');
  return text;
}

mirvel::Status write_status(const ReplyWriter& write, const Status& status) {
  Result<std::string> line = status_line(status);
  if (!line.ok()) return std::move(line).error();
  std::string_view rest = *line;
  while (!rest.empty()) {
    Result<WriteAttempt> attempt = write(rest);
    if (!attempt.ok()) return std::move(attempt).error().context("не удалось отправить ответ");
    // Checked before the zero test: an interrupted attempt may report 0 bytes and must be
    // repeated, not taken for a failure.
    if (attempt->interrupted) continue;
    // Without this, a writer that accepts nothing would keep the loop running forever.
    if (attempt->written == 0) {
      return Error("failed to write whole buffer").context("не удалось отправить ответ");
    }
    // The min keeps remove_prefix() within the view, since removing more than its size is
    // undefined.
    rest.remove_prefix(std::min(attempt->written, rest.size()));
  }
  return ok_status();
}

}  // namespace mirvel::pipe
