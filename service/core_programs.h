#pragma once
// What the service fixes about the two proxy cores it runs, xray and sing-box, and what it relies
// on in their output. Both executables lie in the install folder, next to the service. A core runs
// until it exits by itself or is killed (exit code 1 on Windows); the service learns of an exit only
// by asking. No other signal, request or file passes between the service and a core.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_text.h"
#include "platform/paths.h"

namespace mirvel::service {

// File names without the platform's executable suffix.
inline constexpr std::string_view XRAY_STEM = "xray";
inline constexpr std::string_view SINGBOX_STEM = "sing-box";

// The files on disk in the install folder: "xray"/"sing-box" here, "xray.exe"/"sing-box.exe" on
// Windows.
inline std::string xray_file_name() { return platform::exe_file_name(XRAY_STEM); }
inline std::string singbox_file_name() { return platform::exe_file_name(SINGBOX_STEM); }

// xray reads its whole configuration from standard input, up to the end of that input.
inline constexpr std::array<std::string_view, 3> XRAY_ARGS = {"run", "-c", "stdin:"};

// sing-box reads tunnel.json from the service's data folder.
inline constexpr std::string_view TUNNEL_CONFIG_FILE = "tunnel.json";

// sing-box's arguments after the program path, in order: "run", "-c", the full path of
// tunnel.json, "--disable-color".
inline std::vector<std::string> singbox_args(const std::filesystem::path& tunnel_config) {
  return {"run", "-c", platform::path_text(tunnel_config), "--disable-color"};
}

// xray's local inbounds, all on 127.0.0.1. Proxy-only mode: SOCKS on PROXY_SOCKS_PORT and HTTP
// on the next port; tunnel mode: SOCKS on TUNNEL_SOCKS_PORT, where sing-box connects.
inline constexpr uint16_t PROXY_SOCKS_PORT = 10808;
inline constexpr uint16_t PROXY_HTTP_PORT = PROXY_SOCKS_PORT + 1;
inline constexpr uint16_t TUNNEL_SOCKS_PORT = 10820;

// The exit code a killed core reports (TerminateProcess on Windows).
inline constexpr int CORE_KILL_EXIT_CODE = 1;

// The only patterns the service reads in xray's standard output (a sequence of UTF-8 lines).
//
// The channel in use: a routing note in square brackets, "[... -> p3]", whose text after its last
// "->" (only without one, after its last ">>") is an outbound tag, "p" and the channel's index.
inline constexpr std::string_view ROUTE_NOTE_OPEN = "[";
inline constexpr std::string_view ROUTE_NOTE_CLOSE = "]";
inline constexpr std::string_view ROUTE_ARROW = "->";
inline constexpr std::string_view ROUTE_ARROW_ALT = ">>";
inline constexpr std::string_view CHANNEL_TAG_PREFIX = "p";
//
// A failed probe of the observatory: a line containing both words, with " with p" and the index.
inline constexpr std::string_view PROBE_WORD_OBSERVATORY = "observatory";
inline constexpr std::string_view PROBE_WORD_ERROR_PING = "error ping";
inline constexpr std::string_view PROBE_CHANNEL_MARK = " with p";
//
// Access lines, never logged.
inline constexpr std::string_view ACCESS_LINE_MARK = " accepted ";

}  // namespace mirvel::service
