#pragma once
// The tunnel's state as the service answers it on the pipe: one compact JSON object tagged by
// "state", followed by one line feed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace mirvel::pipe {

struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};

struct Connecting {
  bool operator==(const Connecting&) const = default;
};

struct Connected {
  std::string node;                    // the channel in use, or the connection's display name
  std::optional<uint16_t> proxy_port;  // the local HTTP proxy port in proxy-only mode
  // The process of the proxy core that holds proxy_port, so that the desktop program can tell
  // it among the port's possible holders without reading anything of the service's process.
  std::optional<uint32_t> proxy_pid = std::nullopt;
  bool operator==(const Connected&) const = default;
};

struct StatusError {
  std::string code;  // pipe_error_codes.h
  std::string message;
  bool operator==(const StatusError&) const = default;
};

struct Updating {
  std::string version;
  bool tunnel_drops = false;  // the service itself is replaced and restarts
  bool operator==(const Updating&) const = default;
};

using Status = std::variant<Disconnected, Connecting, Connected, StatusError, Updating>;

// The state a client also accepts on the pipe, though the service never sends it; the desktop
// program makes it itself when the pipe cannot be used.
struct ServiceDown {
  bool operator==(const ServiceDown&) const = default;
};

// A status as the client reads it: the service's five states and ServiceDown.
using ClientStatus = std::variant<Disconnected, Connecting, Connected, StatusError, Updating, ServiceDown>;

Status status_error(std::string_view code, std::string_view message);

// The reply line: "state" first, then the variant's keys in their fixed order, no white space,
// "proxy_port" and "proxy_pid" left out when absent, a line feed at the end. Fails with "ответ не
// сериализуется" when a text is not valid UTF-8.
Result<std::string> status_line(const Status& status);

// Reads a reply line, trimmed and valid UTF-8, as the client does: "state" anywhere among the
// keys, once, naming one of the six states; the keys the state names, each at most once and of
// its type ("proxy_port" absent, null or 0..65535, "proxy_pid" absent, null or 0..2^32-1); every
// other key ignored. Nothing when the
// line does not read. deserialize_status(status_line(s)) gives s back, the line feed trimmed.
std::optional<ClientStatus> deserialize_status(std::string_view line);

// Writes every byte of the line on the connected pipe, or fails with the cause: the pipe end's
// own write-every-byte loop.
using ReplyWriter = std::function<mirvel::Status(std::string_view bytes)>;

// Builds the whole line, then hands it to `write` at once. A failed write gives "не удалось
// отправить ответ" around the cause. Neither flushes nor disconnects.
mirvel::Status write_status(const ReplyWriter& write, const Status& status);

}  // namespace mirvel::pipe
