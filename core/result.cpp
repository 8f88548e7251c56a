/*
 * Renders an Error's chain as text: the outermost message, one joined line or a multi-line report.
 * An empty chain gives empty text, or a report with nothing after "Error: ".
 */
#include "core/result.h"

#include <cstdio>

namespace mirvel {

const std::string& Error::outermost() const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::string Error::joined() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {

// Appends `message`, continuing its further lines with `indent` blanks.
void append_indented(std::string& out, const std::string& message, size_t indent) {
  for (char c : message) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, outermost(), 0);
  if (chain_.size() == 2) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, chain_[1], 4);
  } else if (chain_.size() > 2) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < chain_.size(); ++i) {
      char num[32];
      // Five columns, a colon and a blank make seven, the indent of continued lines. Numbering
      // starts at 0 with the second message.
      std::snprintf(num, sizeof num, "\n%5zu: ", i - 1);
      out += num;
      append_indented(out, chain_[i], 7);
    }
  }
  out += '\n';
  return out;
}

}  // namespace mirvel
