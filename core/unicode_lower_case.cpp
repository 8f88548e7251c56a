// Full lower-casing in the root locale with the generated case table: the same answer on every
// build, and the one ICU's u_strToLower(…, "") gives for the same Unicode version.

#include <algorithm>
#include <string>

#include "core/unicode_case_data.h"
#include "core/unicode_text.h"
#include "core/utf8_sequence.h"

namespace mirvel {

namespace {

const unicode_case::Mapping* find_mapping(std::span<const unicode_case::Mapping> table, char32_t c) {
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const unicode_case::Mapping& m, char32_t v) { return m.from < v; });
  return it != table.end() && it->from == c ? &*it : nullptr;
}

bool in_ranges(std::span<const unicode_case::Range> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const unicode_case::Range& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// What decides Final_Sigma on one side of a sigma: the nearest code point that is not
// case-ignorable, and whether it is cased. As in ICU, a code point that is both counts as
// ignorable.
bool cased_beyond_ignorables(const std::u32string& text, size_t from, int step) {
  for (size_t i = from; i < text.size(); i += static_cast<size_t>(step)) {
    if (!in_ranges(unicode_case::case_ignorable, text[i])) return in_ranges(unicode_case::cased, text[i]);
  }
  return false;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower-cases one valid UTF-8 run; the Final_Sigma context does not reach past it.
void lower_valid_run(std::string_view run, std::string& out) {
  std::u32string text;
  for (size_t i = 0; i < run.size();) text += static_cast<char32_t>(next_code_point(run, i));
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    const unicode_case::Mapping* m = nullptr;
    // Preceded by a cased letter and not followed by one, each beyond case-ignorables.
    if (const unicode_case::Mapping* sigma = find_mapping(unicode_case::final_sigma_lower, c);
        sigma && i > 0 && cased_beyond_ignorables(text, i - 1, -1) && !cased_beyond_ignorables(text, i + 1, 1)) {
      m = sigma;
    } else {
      m = find_mapping(unicode_case::lower, c);
    }
    if (!m) {
      append_utf8(out, c);
      continue;
    }
    for (uint8_t k = 0; k < m->length; ++k) append_utf8(out, m->to[k]);
  }
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : text) out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    return out;
  }
  size_t run_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    if (next_code_point(text, i) < 0) {
      lower_valid_run(text.substr(run_start, at - run_start), out);
      out.append(text.substr(at, i - at));
      run_start = i;
    }
  }
  lower_valid_run(text.substr(run_start), out);
  return out;
}

}  // namespace mirvel
