/*
 * Builds one JSON object as text in a single growing string. The constructor opens the object,
 * each member goes through key(), which places commas by the shared `first_` flag, and finish()
 * closes the object and gives the string away. Keys and string values both pass through
 * append_json_string(), so the same escaping covers them.
 */
#include "json_line_writer.h"

#include <cassert>

#include "utf8_sequence.h"

namespace mirvel {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(p + i, s.size() - i);
      if (len == 0) {
        // Only one byte is replaced and skipped, so decoding resumes at the very next byte and
        // valid text after a bad byte survives.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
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
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

JsonLineWriter::JsonLineWriter() { out_.push_back('{'); }

void JsonLineWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, k);
  out_.push_back(':');
}

JsonLineWriter& JsonLineWriter::string(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

JsonLineWriter& JsonLineWriter::unsigned_number(std::string_view k, uint64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

JsonLineWriter& JsonLineWriter::signed_number(std::string_view k, int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

JsonLineWriter& JsonLineWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

JsonLineWriter& JsonLineWriter::null(std::string_view k) {
  key(k);
  out_ += "null";
  return *this;
}

JsonLineWriter& JsonLineWriter::begin_object(std::string_view k) {
  key(k);
  out_.push_back('{');
  // The nested object has no members yet, so its first key must not get a comma.
  first_ = true;
  ++open_;
  return *this;
}

JsonLineWriter& JsonLineWriter::end_object() {
  assert(open_ > 0);
  out_.push_back('}');
  // The object just closed is itself a member of its parent, so the parent's next key needs a
  // comma even if the nested object was empty.
  first_ = false;
  --open_;
  return *this;
}

// Moves the text out, which is why it can be called only on an rvalue; the writer is not meant to
// be used afterwards.
std::string JsonLineWriter::finish() && {
  assert(open_ == 0);
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace mirvel
