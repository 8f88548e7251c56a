/*
 * Compares dotted versions as lists of numbers. Each text is trimmed and cut at its dots, each
 * piece becomes an unsigned number, and the first place that differs decides. No input is refused:
 * a piece without leading digits simply counts as 0.
 */
#include "core/version_order.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace mirvel {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A piece's number as parseInt reads it, negatives as 0; a huge one saturates.
uint64_t piece_value(std::string_view piece) {
  size_t at = 0;
  while (at < piece.size() && is_blank(piece[at])) ++at;
  if (at < piece.size() && (piece[at] == '+' || piece[at] == '-')) {
    if (piece[at] == '-') return 0;
    ++at;
  }
  uint64_t n = 0;
  for (; at < piece.size() && piece[at] >= '0' && piece[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(piece[at] - '0');
    // Tests before multiplying, so n * 10 + digit cannot overflow; once at the maximum, n stays
    // there whatever digits follow.
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  return n;
}

std::vector<uint64_t> pieces(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  std::vector<uint64_t> out;
  // Yields at least one piece, even for an empty text; "1..2" gives 1, 0, 2.
  while (true) {
    const size_t dot = text.find('.');
    out.push_back(piece_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> x = pieces(a), y = pieces(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // namespace mirvel
