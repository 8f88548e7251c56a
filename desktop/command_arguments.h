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

struct Text {
  using type = std::string;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out);
};

// Absent or null reads as none.
struct OptionalText {
  using type = std::optional<std::string>;
  std::string_view key;
  static constexpr bool missing_ok = true;
  static Fault read(const json::Value& v, type& out);
};

struct Boolean {
  using type = bool;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out);
};

struct Port {
  using type = uint16_t;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out);
};

struct TextList {
  using type = std::vector<std::string>;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out);
};

// An object {"enable", "server", "bypass"} or the array of the three.
struct SavedProxyArg {
  using type = SavedProxy;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out);
};

// [[address, port], ...]
struct PingTargets {
  using type = std::vector<PingTarget>;
  std::string_view key;
  static constexpr bool missing_ok = false;
  static Fault read(const json::Value& v, type& out);
};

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
