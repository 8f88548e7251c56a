#pragma once
// The kinds of argument the page's commands take, and the reading of a call's argument object
// by them. Each kind names its camelCase key and reads one present value or gives the reader's
// description of the fault (core/json_messages.h), which the page shows as it stands. A refusal
// names the command and the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_member.h"
#include "core/json_messages.h"
#include "core/json_reader.h"
#include "desktop/latency_probe.h"
#include "desktop/system_proxy.h"

namespace mirvel::desktop {

// The reader's description of why a value was refused; none when it was read.
using Fault = std::optional<std::string>;

// One kind of argument: what it reads into, its reader, and whether the key may be absent.
template <typename T, Fault (*Read)(const json::Value&, T&), bool MissingOk = false>
struct ArgumentKind {
  using type = T;
  std::string_view key;
  static constexpr bool missing_ok = MissingOk;
  static Fault read(const json::Value& v, type& out) { return Read(v, out); }
};

// The readers of the kinds below.
Fault read_text(const json::Value& v, std::string& out);
Fault read_optional_text(const json::Value& v, std::optional<std::string>& out);
Fault read_boolean(const json::Value& v, bool& out);
Fault read_port(const json::Value& v, uint16_t& out);
Fault read_text_list(const json::Value& v, std::vector<std::string>& out);
Fault read_saved_proxy(const json::Value& v, SavedProxy& out);
Fault read_ping_targets(const json::Value& v, std::vector<PingTarget>& out);

using Text = ArgumentKind<std::string, read_text>;
// Absent or null reads as none.
using OptionalText = ArgumentKind<std::optional<std::string>, read_optional_text, true>;
using Boolean = ArgumentKind<bool, read_boolean>;
using Port = ArgumentKind<uint16_t, read_port>;
using TextList = ArgumentKind<std::vector<std::string>, read_text_list>;
// An object {"enable", "server", "bypass"} or the array of the three.
using SavedProxyArg = ArgumentKind<SavedProxy, read_saved_proxy>;
// [[address, port], ...]
using PingTargets = ArgumentKind<std::vector<PingTarget>, read_ping_targets>;

// "command {command}: argument `{key}`: {fault}"
std::string argument_refusal(std::string_view command, std::string_view key, std::string_view fault);

// The fault of the argument `key` of `arguments` under `Kind`, which reads it into `out`: the
// arguments must be an object; a repeated key gives its last value, as a map would keep it.
template <typename Kind>
Fault read_argument(const json::Value& arguments, const Kind& kind, typename Kind::type& out) {
  if (!arguments.is_object()) return json::invalid_type(arguments, "a map");
  if (const json::Value* found = json::member(arguments, kind.key)) return Kind::read(*found, out);
  if (Kind::missing_ok) return std::nullopt;
  return "missing required key `" + std::string(kind.key) + "`";
}

// The arguments read in the order of `kinds`, or the refusal of the first that fails.
template <typename... Kinds>
std::optional<std::tuple<typename Kinds::type...>> read_arguments(const json::Value& arguments,
                                                                  std::string_view command,
                                                                  std::string& refusal,
                                                                  const std::tuple<Kinds...>& kinds) {
  std::tuple<typename Kinds::type...> values;
  bool ok = std::apply(
      [&](auto&... out) {
        return std::apply(
            [&](const auto&... kind) {
              auto one = [&](const auto& k, auto& o) {
                Fault fault = read_argument(arguments, k, o);
                if (fault) refusal = argument_refusal(command, k.key, *fault);
                return !fault;
              };
              (void)one;  // a command without arguments
              return (one(kind, out) && ...);
            },
            kinds);
      },
      values);
  if (!ok) return std::nullopt;
  return values;
}

}  // namespace mirvel::desktop
