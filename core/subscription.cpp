/*
 * Turns subscription text into nodes. decode_subscription decides whether the text is already a
 * list of links or base64 of one, and parse_lines cuts the list into lines. parse_share_link then
 * recognises the scheme, has split_share_uri take the rest apart, and fills the protocol's fields
 * from the query pairs. Failure travels upward as an empty optional until parse_lines drops the
 * line, so one bad link doesn't cost the others.
 */
#include "core/subscription.h"

#include <array>
#include <cstdint>

#include "core/hex_digit.h"
#include "core/unicode_text.h"
#include "core/utf8_sequence.h"

namespace mirvel {

namespace {

constexpr std::string_view kVlessPrefix = "vless://";
constexpr std::string_view kTrojanPrefix = "trojan://";
constexpr std::string_view kHysteria2Prefix = "hysteria2://";

// Looks anywhere in the text, not just at its start, so a list that opens with other lines still
// counts as plain. Base64 can't be mistaken for one, since ":" is not in its alphabet.
bool has_scheme_marker(std::string_view text) {
  return text.find(kVlessPrefix) != std::string_view::npos ||
         text.find(kTrojanPrefix) != std::string_view::npos ||
         text.find(kHysteria2Prefix) != std::string_view::npos;
}

// Indexed by the unsigned byte, so every input byte has an entry; -1 marks those outside the
// alphabet, "=" among them.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// Ports: an optional "+", then at least one digit, at most 65535; leading zeros allowed.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and can't wrap however long the text
    // is. "+0443" gives 443 and "65536" gives nothing.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The first pair wins when a key is repeated. The pointer leads into parts and lasts no longer
// than its query list.
const std::string* query_value(const ShareLinkParts& parts, std::string_view key) {
  for (const auto& [k, v] : parts.query) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The fallback stands in for a missing key only: "sni=" yields the empty text.
std::string value_or(const ShareLinkParts& parts, std::string_view key, std::string_view fallback) {
  const std::string* v = query_value(parts, key);
  return v ? *v : std::string(fallback);
}

}  // namespace

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Copy a run that needs no look at all: ASCII other than blanks and controls.
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) > 0x20 &&
           static_cast<unsigned char>(text[run]) < 0x80) {
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!is_white_space(b)) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t start = i;
    // Relies on the call moving i past what it read. A negative result marks bytes that are no
    // valid character; they are copied unchanged, and the base64 decoder rejects them later.
    int32_t c = next_code_point(text, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) out.append(text.substr(start, i - start));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One leftover byte becomes two characters and "==", two become three and "=". "Ma" has the bits
  // 010011 010110 0001, filled up with two zeros, which gives "TWE=".
  if (size_t rest = bytes.size() - i) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text, Base64Padding padding) {
  if (padding == Base64Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are taken off. Any further one stays in the text and fails the table lookup,
    // so "====" is refused.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  // Three bytes per full group plus at most two from the tail; the resize below cuts it to what
  // was written.
  std::string out(text.size() / 4 * 3 + 2, '\0');
  size_t n = 0;
  size_t i = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (; i + 4 <= text.size(); i += 4) {
    int32_t a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]];
    int32_t c = kBase64Values[in[i + 2]], d = kBase64Values[in[i + 3]];
    // A -1 has its sign bit set, so the OR is negative as soon as one of the four is invalid.
    if ((a | b | c | d) < 0) return std::nullopt;  // "=" in the middle lands here too
    uint32_t group = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                     (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    out[n++] = static_cast<char>(group >> 16);
    out[n++] = static_cast<char>((group >> 8) & 0xFF);
    out[n++] = static_cast<char>(group & 0xFF);
  }
  uint32_t acc = 0;
  int bits = 0;
  // Handles the last two or three characters. For "TWE" (19, 22, 4) the second brings 12 bits: 8
  // give "M" and 4 remain. The third makes 10: 8 give "a" and the last 2 are zero. "TWF" would
  // leave 01 and be refused below. Bits already written stay in acc, hence the mask.
  for (; i < text.size(); ++i) {
    int8_t v = kBase64Values[in[i]];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(n);
  // A last group of two or three characters leaves four or two bits that must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return utf8_lossy(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41%4" becomes "A%4".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // UTF-8 is judged only once all bytes are together, because one character may be spread over
  // several escapes, as in "%C3%A9".
  return utf8_lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // The "<=" lets the last piece through, even an empty one; start then becomes size + 1 and the
  // loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    // Only the first "=" separates, so "a=b=c" gives "a" and "b=c". A piece without "=" is
    // dropped.
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      pairs.emplace_back(std::string(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

std::optional<ShareLinkParts> split_share_uri(std::string_view rest) {
  ShareLinkParts parts;
  // The fragment is cut off first and the query second, since either may contain "@" or ":" that
  // would mislead the searches below.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = percent_decode(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view host_port = rest.substr(at + 1);
  // The last colon is the one before the port: "[2001:db8::1]:443" splits into "[2001:db8::1]" and
  // 443.
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<uint16_t> port = parse_port(host_port.substr(colon + 1));
  if (!port) return std::nullopt;
  parts.userinfo = std::string(rest.substr(0, at));
  parts.host = std::string(host_port.substr(0, colon));
  parts.port = *port;
  parts.query = parse_query(query);
  return parts;
}

std::string remark_or_host(std::string_view fragment, std::string_view host) {
  // Trimming serves the test only; the fragment is returned with its blanks.
  if (!trim_unicode(fragment).empty()) return std::string(fragment);
  return std::string(host);
}

std::optional<ServerNode> parse_share_link(std::string_view line) {
  line = trim_unicode(line);
  enum class Kind { vless, trojan, hysteria2 } kind;
  std::string_view rest;
  if (line.starts_with(kVlessPrefix)) {
    kind = Kind::vless;
    rest = line.substr(kVlessPrefix.size());
  } else if (line.starts_with(kTrojanPrefix)) {
    kind = Kind::trojan;
    rest = line.substr(kTrojanPrefix.size());
  } else if (line.starts_with(kHysteria2Prefix)) {
    kind = Kind::hysteria2;
    rest = line.substr(kHysteria2Prefix.size());
  } else {
    return std::nullopt;
  }
  std::optional<ShareLinkParts> parts = split_share_uri(rest);
  if (!parts) return std::nullopt;

  ServerNode node;
  node.id = parts->userinfo;
  node.address = parts->host;
  node.port = parts->port;
  node.remark = remark_or_host(parts->fragment, parts->host);
  node.raw = std::string(line);
  switch (kind) {
    case Kind::vless: {
      Vless v;
      v.uuid = parts->userinfo;
      const std::string* sni = query_value(*parts, "sni");
      // Without "sni" the "host" parameter is used, and without both the field stays empty. The
      // other two protocols fall back to the link's host instead.
      v.sni = sni ? *sni : value_or(*parts, "host", "");
      v.public_key = value_or(*parts, "pbk", "");
      v.short_id = value_or(*parts, "sid", "");
      v.flow = value_or(*parts, "flow", "");
      v.fingerprint = value_or(*parts, "fp", "");
      v.network = value_or(*parts, "type", "tcp");
      v.service_name = value_or(*parts, "serviceName", "");
      v.authority = value_or(*parts, "authority", "");
      v.host = value_or(*parts, "host", "");
      v.path = value_or(*parts, "path", "");
      node.protocol = std::move(v);
      break;
    }
    case Kind::trojan:
      node.protocol = Trojan{parts->userinfo, value_or(*parts, "sni", parts->host)};
      break;
    case Kind::hysteria2: {
      Hysteria2 h;
      h.password = parts->userinfo;
      h.sni = value_or(*parts, "sni", parts->host);
      const std::string* insecure = query_value(*parts, "insecure");
      // Only the exact value "1" turns this on; "true" does not.
      h.insecure = insecure && *insecure == "1";
      const std::string* obfs = query_value(*parts, "obfs");
      if (obfs && *obfs == "salamander") h.obfs_password = value_or(*parts, "obfs-password", "");
      node.protocol = std::move(h);
      break;
    }
  }
  return node;
}

std::vector<ServerNode> parse_lines(std::string_view text) {
  std::vector<ServerNode> nodes;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Trimming also removes the carriage return of a CRLF line end.
    std::string_view piece = trim_unicode(text.substr(start, end - start));
    if (!piece.empty()) {
      if (std::optional<ServerNode> node = parse_share_link(piece)) nodes.push_back(std::move(*node));
    }
    start = end + 1;
  }
  return nodes;
}

std::vector<ServerNode> decode_subscription(std::string_view subscription) {
  std::string_view trimmed = trim_unicode(subscription);
  if (has_scheme_marker(trimmed)) return parse_lines(trimmed);
  std::string compact = strip_whitespace(trimmed);
  // White space is gone by now, so base64 wrapped over several lines decodes as one text. The
  // padded form is tried first, then the form without "=".
  std::optional<std::string> decoded = decode_base64(compact, Base64Padding::required);
  if (!decoded) decoded = decode_base64(compact, Base64Padding::forbidden);
  // Decoding alone proves little, as an ordinary word can be valid base64; the result must also be
  // UTF-8 and contain a link scheme.
  if (decoded && is_valid_utf8(*decoded) && has_scheme_marker(*decoded)) return parse_lines(*decoded);
  // No scheme marker was found in this text, so the list comes out empty.
  return parse_lines(trimmed);
}

}  // namespace mirvel
