/*
 * Writes JSON into one string as the calls arrive. Keys and values first pass through
 * before_value, which decides on the comma from a stack of flags, one per open container. Invalid
 * UTF-8 does not stop the writing but is remembered until finish, which moves the text out and so
 * has to be the last call.
 */
#include "core/compact_json_writer.h"

#include "core/unicode_text.h"

namespace mirvel {

namespace {

// False, with `out` extended all the same, when `text` is not UTF-8.
bool append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  bool valid = is_valid_utf8(text);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return valid;
}

}  // namespace

void CompactJsonWriter::before_value() {
  // The key has already placed any comma, so its value takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

CompactJsonWriter& CompactJsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  first_.push_back(true);
  return *this;
}

CompactJsonWriter& CompactJsonWriter::close(char bracket) {
  out_.push_back(bracket);
  // The parent's flag was cleared when this container was opened, so a following sibling gets its
  // comma.
  first_.pop_back();
  return *this;
}

CompactJsonWriter& CompactJsonWriter::begin_object() { return open('{'); }
CompactJsonWriter& CompactJsonWriter::end_object() { return close('}'); }
CompactJsonWriter& CompactJsonWriter::begin_array() { return open('['); }
CompactJsonWriter& CompactJsonWriter::end_array() { return close(']'); }

CompactJsonWriter& CompactJsonWriter::key(std::string_view name) {
  before_value();
  // The append stands left of && so that the name is written even after an earlier failure.
  valid_ = append_escaped(out_, name) && valid_;
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

CompactJsonWriter& CompactJsonWriter::string(std::string_view text) {
  before_value();
  valid_ = append_escaped(out_, text) && valid_;
  return *this;
}

CompactJsonWriter& CompactJsonWriter::uint(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

CompactJsonWriter& CompactJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Result<std::string> CompactJsonWriter::finish() && {
  if (!valid_) return Error("a text is not valid UTF-8");
  return std::move(out_);
}

}  // namespace mirvel
