#include "core/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/hex_digit.h"
#include "core/json_messages.h"
#include "core/utf8_sequence.h"

namespace mirvel::json {

// Bump allocator for everything one parse produces. Values, members and decoded strings are
// trivially destructible, so blocks are simply freed with the document.
struct Document::Arena {
  std::unique_ptr<char[]> text;
  size_t text_size = 0;
  std::vector<std::unique_ptr<std::byte[]>> blocks;
  std::byte* cur = nullptr;
  size_t left = 0;
  size_t next_block = 4096;

  void* alloc(size_t bytes, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(cur) % align) % align;
    if (cur == nullptr || pad + bytes > left) {
      size_t size = std::max(next_block, bytes + align);
      blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
      cur = blocks.back().get();
      left = size;
      next_block = std::min<size_t>(next_block * 2, size_t{1} << 22);
      pad = (align - reinterpret_cast<uintptr_t>(cur) % align) % align;
    }
    std::byte* p = cur + pad;
    cur = p + bytes;
    left -= pad + bytes;
    return p;
  }
};

Document::Document() : arena_(std::make_unique<Arena>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The position just past the first `index` bytes of `text`.
Position position_of(std::string_view text, size_t index) {
  index = std::min(index, text.size());
  Position p;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = static_cast<uint32_t>(index - line_start);
  return p;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal exponent of the leading non-zero digit of an unsigned JSON number literal ("12e3"
// gives 4, "0.05" gives -2); only its sign matters, so the exponent saturates.
int64_t decimal_magnitude(std::string_view number) {
  size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = number.substr(e + 1);
    bool minus = !x.empty() && x[0] == '-';
    if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
    for (char c : x) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    if (minus) exponent = -exponent;
  }
  size_t point = mantissa.find('.');
  size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
  int64_t index = 0;  // among the digits, the point skipped
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') return static_cast<int64_t>(int_digits) - 1 - index + exponent;
    ++index;
  }
  return std::numeric_limits<int64_t>::min();  // zero
}

// 1 for bytes a string's fast scan must stop at: '"', '\\', controls and non-ASCII.
struct StringStops {
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
constexpr StringStops kStops;

}  // namespace

class Parser {
public:
  Parser(Document& doc, TopLevelHook* hook)
      : doc_(doc), arena_(*doc.arena_), s_(arena_.text.get()), n_(arena_.text_size), hook_(hook) {
    frames_.reserve(16);
    stack_.reserve(64);
  }

  std::optional<ParseError> run();
  static ParseResult<Document> parse_text(std::string_view text, TopLevelHook* hook);

private:
  struct Frame {
    bool object;
    size_t start;          // first child in stack_
    std::string_view key;  // key of the member being read
  };

  std::string_view text() const { return {s_, n_}; }
  ParseError error_at(const char* message, size_t index) const {
    return ParseError{message, position_of(text(), index)};
  }
  // A fault found by looking at the byte at i_: its column counts that byte.
  ParseError peek_error(const char* message) const { return error_at(message, std::min(i_ + 1, n_)); }
  ParseError error(const char* message) const { return error_at(message, i_); }
  ParseError hook_error(std::string message) const {
    return ParseError{std::move(message), position_of(text(), i_)};
  }

  Position here() const { return Position{line_, static_cast<uint32_t>(i_ - line_start_)}; }

  void skip_ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  std::optional<ParseError> parse_string(std::string_view& out);
  std::optional<ParseError> parse_escape(std::string& scratch);
  std::optional<ParseError> parse_hex4(uint32_t& out);
  std::optional<ParseError> parse_number(Value& out);
  std::optional<ParseError> parse_ident(const char* rest);
  std::optional<ParseError> close(Value& out);

  std::string_view store(std::string_view s) {
    char* p = static_cast<char*>(arena_.alloc(s.size() ? s.size() : 1, 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  Document& doc_;
  Document::Arena& arena_;
  const char* s_;
  size_t n_;
  TopLevelHook* hook_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  std::vector<Frame> frames_;
  std::vector<Member> stack_;
  std::string scratch_;
};

std::optional<ParseError> Parser::parse_hex4(uint32_t& out) {
  if (n_ - i_ < 4) {
    i_ = n_;
    return error(kEofString);
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s_[i_++]);
    if (h < 0) return error(kInvalidEscape);
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return std::nullopt;
}

// At the byte after a backslash.
std::optional<ParseError> Parser::parse_escape(std::string& scratch) {
  if (i_ >= n_) return error(kEofString);
  char c = s_[i_++];
  switch (c) {
    case '"': scratch.push_back('"'); return std::nullopt;
    case '\\': scratch.push_back('\\'); return std::nullopt;
    case '/': scratch.push_back('/'); return std::nullopt;
    case 'b': scratch.push_back('\b'); return std::nullopt;
    case 'f': scratch.push_back('\f'); return std::nullopt;
    case 'n': scratch.push_back('\n'); return std::nullopt;
    case 'r': scratch.push_back('\r'); return std::nullopt;
    case 't': scratch.push_back('\t'); return std::nullopt;
    case 'u': break;
    default: return error(kInvalidEscape);
  }
  uint32_t cp;
  if (auto e = parse_hex4(cp)) return e;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return error(kInvalidCodePoint);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (i_ >= n_) return error(kEofString);
      if (s_[i_++] != want) return error(kEndOfHexEscape);
    }
    uint32_t low;
    if (auto e = parse_hex4(low)) return e;
    if (low < 0xDC00 || low > 0xDFFF) return error(kLoneSurrogate);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch, cp);
  return std::nullopt;
}

// At the opening quote.
std::optional<ParseError> Parser::parse_string(std::string_view& out) {
  ++i_;
  size_t start = i_;
  bool copied = false;
  for (;;) {
    while (i_ < n_ && !kStops.stop[static_cast<unsigned char>(s_[i_])]) ++i_;
    if (i_ >= n_) return error(kEofString);
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      if (!copied) {
        out = std::string_view(s_ + start, i_ - start);
      } else {
        scratch_.append(s_ + start, i_ - start);
        out = store(scratch_);
      }
      ++i_;
      return std::nullopt;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(s_ + start, i_ - start);
      ++i_;
      if (auto e = parse_escape(scratch_)) return e;
      start = i_;
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return error(kControlCharacter);
    }
    size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(s_ + i_), n_ - i_);
    if (len == 0) {
      ++i_;
      return error(kInvalidCodePoint);
    }
    i_ += len;
  }
}

std::optional<ParseError> Parser::parse_ident(const char* rest) {
  ++i_;
  for (const char* r = rest; *r; ++r) {
    if (i_ >= n_) return error(kEofValue);
    if (s_[i_++] != *r) return error(kExpectedIdent);
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::parse_number(Value& out) {
  size_t start = i_;
  bool negative = s_[i_] == '-';
  if (negative) {
    ++i_;
    if (i_ >= n_) return error(kEofValue);
  }
  size_t digits = i_;
  if (s_[i_] == '0') {
    ++i_;
    if (i_ < n_ && is_digit(s_[i_])) return peek_error(kInvalidNumber);
  } else if (is_digit(s_[i_])) {
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  } else {
    ++i_;
    return error(kInvalidNumber);
  }
  size_t int_end = i_;
  bool fractional = false;
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    if (i_ >= n_) return error(kEofValue);
    if (!is_digit(s_[i_])) return peek_error(kInvalidNumber);
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
    fractional = true;
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= n_) return error(kEofValue);
    if (!is_digit(s_[i_])) {
      ++i_;
      return error(kInvalidNumber);
    }
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
    fractional = true;
  }

  if (!fractional) {
    uint64_t v = 0;
    bool overflow = false;
    for (size_t k = digits; k < int_end; ++k) {
      uint64_t d = static_cast<uint64_t>(s_[k] - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out = Value::uint(v);
        return std::nullopt;
      }
      // "-0" and integers below the 64-bit range read as floats, as serde_json does.
      if (v != 0 && v <= uint64_t{1} << 63) {
        out = Value::sint(v == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                 : -static_cast<int64_t>(v));
        return std::nullopt;
      }
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(s_ + start, s_ + i_, d);
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large is a fault.
    if (decimal_magnitude(std::string_view(s_ + digits, i_ - digits)) > 0) {
      return error(kNumberOutOfRange);
    }
    d = negative ? -0.0 : 0.0;
  }
  out = Value::floating(d);
  return std::nullopt;
}

// At the closing bracket of the innermost container.
std::optional<ParseError> Parser::close(Value& out) {
  Frame f = frames_.back();
  ++i_;
  size_t count = stack_.size() - f.start;
  if (f.object) {
    Member* p = nullptr;
    if (count) {
      p = static_cast<Member*>(arena_.alloc(count * sizeof(Member), alignof(Member)));
      std::copy(stack_.begin() + static_cast<ptrdiff_t>(f.start), stack_.end(), p);
    }
    out = Value::object(p, count);
  } else {
    Value* p = nullptr;
    if (count) {
      p = static_cast<Value*>(arena_.alloc(count * sizeof(Value), alignof(Value)));
      for (size_t k = 0; k < count; ++k) p[k] = stack_[f.start + k].value;
    }
    out = Value::array(p, count);
  }
  out.at(here());
  stack_.resize(f.start);
  frames_.pop_back();
  if (frames_.empty() && hook_) {
    if (auto m = hook_->on_end(f.object ? Kind::Object : Kind::Array, count)) return hook_error(*m);
  }
  return std::nullopt;
}

// One loop with its own stack rather than a call per nesting level: the depth of a document
// then costs heap, bounded by kMaxDepth, and never the thread's stack, which outside input could
// otherwise exhaust. The open containers are frames_; the finished children of all of them lie
// in stack_, each container's from its frame's start, so a closing container copies its own into
// the arena in one block. The labels are the loop's states, each entered from several places:
// `value` when a value is due, `done` with a whole value in `v` (the root, or the next child of
// the innermost container), `key` when an object member's key is due.
std::optional<ParseError> Parser::run() {
  Value v;
  std::string_view key;
value:
  skip_ws();
  if (i_ >= n_) return peek_error(kEofValue);
  switch (s_[i_]) {
    case '[':
    case '{': {
      bool object = s_[i_] == '{';
      if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return peek_error(kRecursionLimit);
      ++i_;
      frames_.push_back(Frame{object, stack_.size(), {}});
      skip_ws();
      if (i_ >= n_) return peek_error(object ? kEofObject : kEofList);
      if (s_[i_] == (object ? '}' : ']')) {
        if (auto e = close(v)) return e;
        goto done;
      }
      if (!object) goto value;
      if (s_[i_] != '"') return peek_error(kKeyMustBeString);
      goto key;
    }
    case '"': {
      std::string_view s;
      if (auto e = parse_string(s)) return e;
      v = Value::string(s);
      break;
    }
    case 't':
      if (auto e = parse_ident("rue")) return e;
      v = Value::boolean(true);
      break;
    case 'f':
      if (auto e = parse_ident("alse")) return e;
      v = Value::boolean(false);
      break;
    case 'n':
      if (auto e = parse_ident("ull")) return e;
      v = Value::null();
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      if (auto e = parse_number(v)) return e;
      break;
    default:
      return peek_error(kExpectedValue);
  }
  v.at(here());

done:
  if (frames_.empty()) {
    doc_.root_ = v;
    doc_.end_offset_ = i_;
    return std::nullopt;
  }
  {
    Frame& f = frames_.back();
    size_t index = stack_.size() - f.start;
    stack_.push_back(Member{f.key, v});
    if (hook_ && frames_.size() == 1) {
      auto m = f.object ? hook_->on_member(f.key, v) : hook_->on_element(index, v);
      if (m) return hook_error(*m);
    }
    skip_ws();
    if (!f.object) {
      if (i_ >= n_) return peek_error(kEofList);
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ >= n_) return peek_error(kEofValue);
        if (s_[i_] == ']') return peek_error(kTrailingComma);
        goto value;
      }
      if (s_[i_] == ']') {
        if (auto e = close(v)) return e;
        goto done;
      }
      return peek_error(kListCommaOrEnd);
    }
    if (i_ >= n_) return peek_error(kEofObject);
    if (s_[i_] == ',') {
      ++i_;
      skip_ws();
      if (i_ >= n_) return peek_error(kEofValue);
      if (s_[i_] == '"') goto key;
      if (s_[i_] == '}') return peek_error(kTrailingComma);
      return peek_error(kKeyMustBeString);
    }
    if (s_[i_] == '}') {
      if (auto e = close(v)) return e;
      goto done;
    }
    return peek_error(kObjectCommaOrEnd);
  }

key:
  if (auto e = parse_string(key)) return e;
  frames_.back().key = key;
  if (hook_ && frames_.size() == 1) {
    if (auto m = hook_->on_key(key)) return hook_error(*m);
  }
  skip_ws();
  if (i_ >= n_) return peek_error(kEofObject);
  if (s_[i_] != ':') return peek_error(kExpectedColon);
  ++i_;
  goto value;
}

ParseResult<Document> Parser::parse_text(std::string_view text, TopLevelHook* hook) {
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return ParseError{kDocumentTooLarge, Position{}};
  }
  Document doc;
  auto& arena = *doc.arena_;
  arena.text = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  std::memcpy(arena.text.get(), text.data(), text.size());
  arena.text_size = text.size();
  // Containers and unescaped copies take about as much room as the text.
  arena.next_block = std::clamp<size_t>(text.size(), 4096, size_t{1} << 22);
  Parser parser(doc, hook);
  if (auto e = parser.run()) return std::move(*e);
  return doc;
}

ParseResult<Document> parse_prefix(std::string_view text, TopLevelHook* hook) {
  return Parser::parse_text(text, hook);
}

std::optional<ParseError> check_trailing(std::string_view text, size_t offset) {
  size_t i = offset;
  while (i < text.size() && is_ws(text[i])) ++i;
  if (i >= text.size()) return std::nullopt;
  return ParseError{kTrailingCharacters, position_of(text, i + 1)};
}

ParseResult<Document> parse(std::string_view text, TopLevelHook* hook) {
  auto r = parse_prefix(text, hook);
  if (!r) return r;
  if (auto e = check_trailing(text, r.value().end_offset())) return std::move(*e);
  return r;
}

}  // namespace mirvel::json
