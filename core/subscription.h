#pragma once
// Subscription texts into server nodes. A subscription is a plain list of share links, one per
// line, or the base64 form of such a list; the links understood are "vless://", "trojan://" and
// "hysteria2://". Pure functions over text: nothing here fails, a line that is no usable link is
// left out, and a subscription without one gives an empty list. Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server_node.h"

namespace mirvel {

// The pieces of one link after its scheme.
struct ShareLinkParts {
  std::string userinfo;  // before the "@", as written
  std::string host;      // between the "@" and the last ":", as written (IPv6 brackets kept)
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> query;  // keys as written, values decoded
  std::string fragment;                                    // decoded; empty without "#"
  bool operator==(const ShareLinkParts&) const = default;
};

// The entry point: the nodes of a subscription, in line order, duplicates kept.
std::vector<ServerNode> decode_subscription(std::string_view subscription);

// Splits at line feeds and keeps what parses.
std::vector<ServerNode> parse_lines(std::string_view text);

std::optional<ServerNode> parse_share_link(std::string_view line);

// `rest` is the text after the scheme.
std::optional<ShareLinkParts> split_share_uri(std::string_view rest);

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The fragment when it holds anything but white space, else the host.
std::string remark_or_host(std::string_view fragment, std::string_view host);

// The text with every White_Space character removed, wherever it stands.
std::string strip_whitespace(std::string_view text);

enum class Base64Padding { required, forbidden };

// Strict base64, standard alphabet: any other character, misplaced "=" or non-zero leftover
// bits give nothing. The result is bytes, not necessarily text.
std::optional<std::string> decode_base64(std::string_view text, Base64Padding padding);
// Standard alphabet with padding.
std::string encode_base64(std::string_view bytes);

// "%" and two hex digits become that byte, any other "%" stays, "+" stays; the bytes are then
// read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace mirvel
