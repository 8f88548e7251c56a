/*
 * Turns a request line into a typed Request, and a Request back into one line of JSON. Reading has
 * two stages: a hook picks out the command while the text is parsed, then a field table guides the
 * reading of the finished value, object or array, into that command's record. Text after the value
 * is checked last, so this order decides which of several faults is reported. Writing does not use
 * the tables, so a new field must be added on both sides.
 */
#include "core/pipe_request.h"

#include <array>
#include <optional>

#include "core/json_messages.h"
#include "core/json_reader.h"
#include "core/overload.h"
#include "core/server_node_json.h"
#include "core/server_node_reader.h"

namespace mirvel::pipe {

namespace {

using json::invalid_type;
using json::Kind;
using json::Value;

// The values index COMMAND_NAMES, so both lists must keep the same order.
enum class Command { status, connect, disconnect, update };

constexpr std::array<std::string_view, 4> COMMAND_NAMES = {"status", "connect", "disconnect",
                                                           "update"};

std::string field_message(std::string_view what, std::string_view field) {
  return std::string(what) + " field `" + std::string(field) + "`";
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Checks the command while the text is scanned, so its faults carry the reader's position.
class CommandHook : public json::TopLevelHook {
public:
  // Stays empty when the top-level value is a scalar, because the hook is not called then.
  std::optional<Command> command;

  std::optional<std::string> on_key(std::string_view key) override {
    // Stops at the second key, before its value is read: {"cmd":"status","cmd":5} fails as a
    // duplicate, not as a wrong type.
    if (key == "cmd" && seen_cmd_) return field_message("duplicate", "cmd");
    if (key == "cmd") seen_cmd_ = true;
    return std::nullopt;
  }
  std::optional<std::string> on_member(std::string_view key, const Value& value) override {
    if (key != "cmd") return std::nullopt;
    return take_command(value);
  }
  std::optional<std::string> on_element(size_t index, const Value& value) override {
    // In the array form element 0 is the command name; later elements are fields and wait for
    // read_elements.
    if (index != 0) return std::nullopt;
    return take_command(value);
  }
  std::optional<std::string> on_end(Kind, size_t) override {
    // Catches {} and [] as well as an object without the key. Once parsing of a container has
    // succeeded, the command is therefore set.
    if (!command) return field_message("missing", "cmd");
    return std::nullopt;
  }

private:
  std::optional<std::string> take_command(const Value& value) {
    if (!value.is_string()) return invalid_type(value, "variant identifier");
    for (size_t i = 0; i < COMMAND_NAMES.size(); ++i) {
      if (value.as_string() == COMMAND_NAMES[i]) {
        // The index of the matching name becomes the enum value: "connect" is found at 1, which is
        // Command::connect. The match is exact, including case.
        command = static_cast<Command>(i);
        return std::nullopt;
      }
    }
    // The list of names is written out here, so a new command has to be added to this text too.
    return "unknown variant `" + std::string(value.as_string()) +
           "`, expected one of `status`, `connect`, `disconnect`, `update`";
  }

  bool seen_cmd_ = false;
};

Status read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return Error(invalid_type(v, "a string"));
  out = std::string(v.as_string());
  return ok_status();
}

Status read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return Error(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return ok_status();
}

// Reads a list whole or fails at its first item that is not a string. On failure `out` may hold
// the items before it; the callers then drop the whole record.
Status read_texts(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return Error(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    if (!item.is_string()) return Error(invalid_type(item, "a string"));
    out.emplace_back(item.as_string());
  }
  return ok_status();
}

// An empty array passes and gives an empty list. The first bad node ends the reading, and its
// error is passed on unchanged, without the node's index.
Status read_nodes(const Value& v, std::vector<ServerNode>& out) {
  if (!v.is_array()) return Error(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    Result<ServerNode> node = read_server_node(item);
    if (!node.ok()) return std::move(node).error();
    out.push_back(std::move(node).value());
  }
  return ok_status();
}

// The fields of a variant in declared order, each read into its place by one reader.
template <class Record>
struct Field {
  std::string_view key;
  // A plain function pointer is enough because the lambdas capture nothing, which also lets the
  // tables be constexpr.
  Status (*read)(const Value&, Record&);
};

constexpr std::array<Field<StatusRequest>, 1> STATUS_FIELDS = {{
    {"proxy_pid", [](const Value& v, StatusRequest& r) { return read_bool(v, r.proxy_pid); }},
}};

// The order here is the array form's order: in ["connect", nodes, "de", true] the elements after
// the name go to nodes, country and proxy_only. Inserting an entry before others shifts the
// meaning of every later position.
constexpr std::array<Field<ConnectRequest>, 6> CONNECT_FIELDS = {{
    {"nodes", [](const Value& v, ConnectRequest& r) { return read_nodes(v, r.nodes); }},
    {"country", [](const Value& v, ConnectRequest& r) { return read_text(v, r.country); }},
    {"proxy_only", [](const Value& v, ConnectRequest& r) { return read_bool(v, r.proxy_only); }},
    {"bypass_apps", [](const Value& v, ConnectRequest& r) { return read_texts(v, r.bypass_apps); }},
    {"sites", [](const Value& v, ConnectRequest& r) { return read_texts(v, r.sites); }},
    {"only_listed", [](const Value& v, ConnectRequest& r) { return read_bool(v, r.only_listed); }},
}};
// Counts entries from the front of the table, so required fields must come before optional ones.
constexpr size_t CONNECT_REQUIRED = 1;  // only "nodes"

constexpr std::array<Field<UpdateRequest>, 5> UPDATE_FIELDS = {{
    {"version", [](const Value& v, UpdateRequest& r) { return read_text(v, r.version); }},
    {"app_path", [](const Value& v, UpdateRequest& r) { return read_text(v, r.app_path); }},
    {"app_sha256", [](const Value& v, UpdateRequest& r) { return read_text(v, r.app_sha256); }},
    {"service_path", [](const Value& v, UpdateRequest& r) { return read_text(v, r.service_path); }},
    {"service_sha256",
     [](const Value& v, UpdateRequest& r) { return read_text(v, r.service_sha256); }},
}};
constexpr size_t UPDATE_REQUIRED = 5;

// Object form: members in document order; unknown keys are skipped, a known key met again fails
// before its value is looked at, the first bad value fails, then the first missing required
// field in declared order.
template <class Record, size_t N>
Result<Record> read_object(const Value& object, const std::array<Field<Record>, N>& fields,
                           size_t required) {
  // Fields that are not given keep the record's default values.
  Record record;
  std::array<bool, N> given{};
  for (const json::Member& m : object.members()) {
    for (size_t i = 0; i < N; ++i) {
      // "cmd" is in no table, so it passes here as an unknown key; the hook has already dealt with
      // it.
      if (m.key != fields[i].key) continue;
      if (given[i]) return Error(field_message("duplicate", m.key));
      given[i] = true;
      Status st = fields[i].read(m.value, record);
      if (!st.ok()) return std::move(st).error();
      break;
    }
  }
  for (size_t i = 0; i < required; ++i) {
    if (!given[i]) return Error(field_message("missing", fields[i].key));
  }
  return record;
}

// Array form: the elements after the command name, by position; an earlier bad element wins
// over a missing one, and too many elements are reported after all fields were read.
template <class Record, size_t N>
Result<Record> read_elements(std::span<const Value> elements,
                             const std::array<Field<Record>, N>& fields, size_t required,
                             std::string_view variant) {
  Record record;
  for (size_t i = 0; i < N && i < elements.size(); ++i) {
    Status st = fields[i].read(elements[i], record);
    if (!st.ok()) return std::move(st).error();
  }
  // Counts exclude the command name: ["update", "1.2"] gives "invalid length 1, expected struct
  // variant Request::Update with 5 elements".
  if (elements.size() < required) {
    return Error(invalid_length(elements.size(), "struct variant Request::" +
                                                     std::string(variant) + " with " +
                                                     std::to_string(N) + " elements"));
  }
  if (elements.size() > N) {
    return Error(invalid_length(elements.size(), std::to_string(N) + " elements in sequence"));
  }
  return record;
}

Result<Request> read_variant(Command command, const Value& root) {
  bool array = root.is_array();
  // Dropping the first element is valid because a command was found, so the array has at least
  // one.
  std::span<const Value> elements = array ? root.items().subspan(1) : std::span<const Value>();
  // Finishes a command that takes no elements in array form. An object passes unchecked, so extra
  // keys beside "disconnect" are ignored.
  auto unit = [&](Request r) -> Result<Request> {
    if (array && !elements.empty()) {
      return Error(invalid_length(elements.size(), "0 elements in sequence"));
    }
    return r;
  };
  switch (command) {
    case Command::status: {
      // The array form has no place for proxy_pid: ["status", true] fails with "invalid length 1,
      // expected 0 elements in sequence".
      if (array) return unit(StatusRequest{});
      Result<StatusRequest> r = read_object(root, STATUS_FIELDS, 0);
      if (!r.ok()) return std::move(r).error();
      return Request(std::move(r).value());
    }
    case Command::disconnect:
      return unit(DisconnectRequest{});
    case Command::connect: {
      Result<ConnectRequest> r =
          array ? read_elements(elements, CONNECT_FIELDS, CONNECT_REQUIRED, "Connect")
                : read_object(root, CONNECT_FIELDS, CONNECT_REQUIRED);
      if (!r.ok()) return std::move(r).error();
      return Request(std::move(r).value());
    }
    case Command::update: {
      Result<UpdateRequest> r =
          array ? read_elements(elements, UPDATE_FIELDS, UPDATE_REQUIRED, "Update")
                : read_object(root, UPDATE_FIELDS, UPDATE_REQUIRED);
      if (!r.ok()) return std::move(r).error();
      return Request(std::move(r).value());
    }
  }
  return Error("unreachable");
}

}  // namespace

// The returned request owns its strings, so neither `text` nor the parsed document has to outlive
// it.
Result<Request> deserialize_request(std::string_view text) {
  CommandHook hook;
  json::ParseResult<json::Document> doc = json::parse_prefix(text, &hook);
  if (!doc.ok()) return Error(doc.error().text());
  const Value& root = doc.value().root();
  if (!root.is_object() && !root.is_array()) {
    return Error(json::ParseError{invalid_type(root, "internally tagged enum Request"), root.end()}
                     .text());
  }
  Result<Request> request = read_variant(*hook.command, root);
  if (!request.ok()) return request;
  // parse_prefix leaves the rest of the text unread, so field faults come first: {"cmd":"connect"}
  // x reports the missing `nodes`, not the trailing x.
  if (auto trailing = json::check_trailing(text, doc.value().end_offset())) {
    return Error(trailing->text());
  }
  return request;
}

}  // namespace mirvel::pipe

namespace mirvel::pipe {

std::string serialize_request(const Request& request) {
  // nlohmann's default objects keep their keys in ascending byte order.
  nlohmann::json j = std::visit(
      Overload{
          [](const StatusRequest& r) {
            // The plain form unless asked: the line every service has always read.
            if (!r.proxy_pid) return nlohmann::json{{"cmd", "status"}};
            // Leaving the key out when it is false loses nothing, since reading then restores the
            // default false.
            return nlohmann::json{{"cmd", "status"}, {"proxy_pid", true}};
          },
          [](const DisconnectRequest&) { return nlohmann::json{{"cmd", "disconnect"}}; },
          [](const ConnectRequest& r) {
            return nlohmann::json{{"cmd", "connect"},         {"nodes", r.nodes},
                                  {"country", r.country},     {"proxy_only", r.proxy_only},
                                  {"bypass_apps", r.bypass_apps}, {"sites", r.sites},
                                  {"only_listed", r.only_listed}};
          },
          [](const UpdateRequest& r) {
            return nlohmann::json{{"cmd", "update"},
                                  {"version", r.version},
                                  {"app_path", r.app_path},
                                  {"app_sha256", r.app_sha256},
                                  {"service_path", r.service_path},
                                  {"service_sha256", r.service_sha256}};
          },
      },
      request);
  // Indent -1 keeps the output on one line, and line feeds inside strings are escaped. With
  // nlohmann's default strict handler, dump would throw on text that is not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mirvel::pipe
