/*
 * Turns a Status into its one-line JSON reply and reads such a line back into a ClientStatus. On
 * writing, one visitor fixes the key order by the order of its calls. On reading, "state" is
 * looked up by itself, and a second pass over the same object then gathers the keys that this
 * state names. A change to a state's keys has to be made in both directions, or a written line no
 * longer reads back as the same value.
 */
#include "core/pipe_status.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/compact_json_writer.h"
#include "core/json_reader.h"
#include "core/overload.h"

namespace mirvel::pipe {

namespace {

// The members of a reply object that a state names; each may occur at most once.
struct NamedMembers {
  // keys[i] and values[i] belong together. The pointers refer into the parsed document, so they
  // are valid while it lives; a null pointer means the key did not occur.
  std::vector<std::string_view> keys;
  std::vector<const json::Value*> values;

  explicit NamedMembers(std::initializer_list<std::string_view> names)
      : keys(names), values(names.size(), nullptr) {}

  // False when a named key is repeated.
  bool collect(const json::Value& object) {
    // Keys that are not named are passed over, even when repeated. A JSON null still sets the
    // pointer, so "node": null followed by "node": "a" counts as a repeat and gives false.
    for (const json::Member& m : object.members()) {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (m.key != keys[i]) continue;
        if (values[i]) return false;
        values[i] = &m.value;
      }
    }
    return true;
  }
};

// An absent member and one of another type give the same nothing; an empty string is accepted.
std::optional<std::string> text_of(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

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
                   // Presence is tested, not the value, so a port of 0 is written.
                   if (s.proxy_port) w.key("proxy_port").uint(*s.proxy_port);
                   if (s.proxy_pid) w.key("proxy_pid").uint(*s.proxy_pid);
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
  // Failures of the writer calls above are looked at here, once, before the line feed is added.
  if (!text.ok()) return std::move(text).error().context("ответ не сериализуется");
  text->push_back('\n');
  return text;
}

std::optional<ClientStatus> deserialize_status(std::string_view line) {
  json::ParseResult<json::Document> doc = json::parse(line);
  if (!doc) return std::nullopt;
  const json::Value& root = doc.value().root();
  if (!root.is_object()) return std::nullopt;

  // Which other keys matter depends on the state, so a repeated "node" spoils "connected" but is
  // ignored under "connecting".
  NamedMembers state({"state"});
  if (!state.collect(root)) return std::nullopt;
  std::optional<std::string> name = text_of(state.values[0]);
  if (!name) return std::nullopt;

  if (*name == "disconnected") return Disconnected{};
  if (*name == "connecting") return Connecting{};
  if (*name == "service-down") return ServiceDown{};
  if (*name == "connected") {
    NamedMembers m({"node", "proxy_port", "proxy_pid"});
    if (!m.collect(root)) return std::nullopt;
    std::optional<std::string> node = text_of(m.values[0]);
    if (!node) return std::nullopt;
    Connected c{std::move(*node), std::nullopt};
    if (const json::Value* port = m.values[1]; port && !port->is_null()) {
      // The range is checked before the cast, which would turn 65536 into 0. A bad port rejects
      // the whole line instead of counting as absent.
      if (port->kind() != json::Kind::UInt || port->as_uint() > 65535) return std::nullopt;
      c.proxy_port = static_cast<uint16_t>(port->as_uint());
    }
    if (const json::Value* pid = m.values[2]; pid && !pid->is_null()) {
      if (pid->kind() != json::Kind::UInt || pid->as_uint() > 0xFFFFFFFFu) return std::nullopt;
      c.proxy_pid = static_cast<uint32_t>(pid->as_uint());
    }
    return c;
  }
  if (*name == "error") {
    NamedMembers m({"code", "message"});
    if (!m.collect(root)) return std::nullopt;
    std::optional<std::string> code = text_of(m.values[0]);
    std::optional<std::string> message = text_of(m.values[1]);
    if (!code || !message) return std::nullopt;
    return StatusError{std::move(*code), std::move(*message)};
  }
  if (*name == "updating") {
    NamedMembers m({"version", "tunnel_drops"});
    if (!m.collect(root)) return std::nullopt;
    std::optional<std::string> version = text_of(m.values[0]);
    const json::Value* drops = m.values[1];
    // The key is required here, although the struct has a default for it.
    if (!version || !drops || !drops->is_bool()) return std::nullopt;
    return Updating{std::move(*version), drops->as_bool()};
  }
  return std::nullopt;
}

mirvel::Status write_status(const ReplyWriter& write, const Status& status) {
  Result<std::string> line = status_line(status);
  // When the text cannot be built, `write` is not called and the error passes on without the
  // sending context.
  if (!line.ok()) return std::move(line).error();
  if (mirvel::Status sent = write(*line); !sent) return std::move(sent).error().context("не удалось отправить ответ");
  return ok_status();
}

}  // namespace mirvel::pipe
