#include "core/ip_address_text.h"

#include <cstddef>

#include "core/hex_digit.h"

namespace mirvel {

std::optional<Ipv4Bytes> parse_ipv4_literal(std::string_view text) {
  Ipv4Bytes out{};
  size_t part = 0;
  size_t pos = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits == 1 && value == 0) return std::nullopt;  // leading zero
      value = value * 10 + unsigned(text[pos] - '0');
      if (value > 255) return std::nullopt;
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    out[part++] = uint8_t(value);
    if (part == 4) break;
    if (pos >= text.size() || text[pos] != '.') return std::nullopt;
    ++pos;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<Ipv6Bytes> parse_ipv6_literal(std::string_view text) {
  // Groups before and after the "::", filled into `groups` in order; the gap is closed at the end.
  std::array<uint16_t, 8> groups{};
  size_t count = 0;
  std::optional<size_t> gap;  // index in `groups` where "::" stands
  size_t pos = 0;
  if (text.starts_with("::")) {
    gap = 0;
    pos = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  while (pos < text.size()) {
    // One group, or the dotted tail.
    size_t end = pos;
    while (end < text.size() && hex_value(text[end]) >= 0) ++end;
    if (end < text.size() && text[end] == '.') {
      if (count + 2 > 8) return std::nullopt;
      const auto v4 = parse_ipv4_literal(text.substr(pos));
      if (!v4) return std::nullopt;
      groups[count++] = uint16_t((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = uint16_t((*v4)[2] << 8 | (*v4)[3]);
      pos = text.size();
      break;
    }
    const size_t digits = end - pos;
    if (digits == 0 || digits > 4 || count == 8) return std::nullopt;
    unsigned value = 0;
    for (size_t i = pos; i < end; ++i) value = value << 4 | unsigned(hex_value(text[i]));
    groups[count++] = uint16_t(value);
    pos = end;
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (gap) return std::nullopt;
      gap = count;
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing ":"
    }
  }
  if (gap) {
    if (count == 8) return std::nullopt;  // "::" must stand for at least one group
    const size_t moved = count - *gap;
    for (size_t i = 0; i < moved; ++i) groups[7 - i] = groups[count - 1 - i];
    for (size_t i = *gap; i < 8 - moved; ++i) groups[i] = 0;
  } else if (count != 8) {
    return std::nullopt;
  }
  Ipv6Bytes out{};
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = uint8_t(groups[i] >> 8);
    out[2 * i + 1] = uint8_t(groups[i] & 0xff);
  }
  return out;
}

std::string ipv4_text(const Ipv4Bytes& a) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(a[i]);
  }
  return out;
}

std::string ipv6_text(const Ipv6Bytes& a) {
  std::array<unsigned, 8> g{};
  for (size_t i = 0; i < 8; ++i) g[i] = unsigned(a[2 * i]) << 8 | a[2 * i + 1];

  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 &&
                      g[5] == 0xffff;
  if (mapped) return "::ffff:" + ipv4_text({a[12], a[13], a[14], a[15]});

  size_t best_start = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;

  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i && i != best_start + best_len) out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (g[i] >> shift) & 0xf;
      if (d || started || shift == 0) {
        out += digits[d];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace mirvel
