#pragma once
// A strict JSON reader. Object members keep document order, repeated keys included; integer
// literals stay apart from fractional ones; every value knows the line and column where it
// ends; strings are checked to be UTF-8; nesting depth is counted while parsing, so no input
// can exhaust the stack. Fault messages follow the wording of serde_json.
//
// The tree's one rule for JSON: read with this reader, write with nlohmann. A text from outside
// (a page's message, a command's arguments, a file, a pipe request) is read here once, where it
// arrives, and the parsed value travels on; nothing prints a read value to read it again.
// nlohmann builds and prints what is sent. Where both meet in one file, nlohmann's type is
// spelled out (nlohmann::json) or called njson: plain `json` is this namespace.
//
// Positions: line counted from 1; column = number of bytes consumed on that line, so the
// text "{}" ends at line 1 column 2 and an empty text fails at line 1 column 0.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvel::json {

// Arrays and objects may nest this deep; one level more fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

struct Position {
  uint32_t line = 1;
  uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class Kind : uint8_t {
  Null,
  Bool,
  UInt,   // integer literal >= 0 that fits 64 bits
  Int,    // integer literal < 0 that fits 64 bits
  Float,  // literal with a fraction or an exponent, "-0", or an integer too large for both
  String,
  Array,
  Object,
};

struct Member;

// One parsed value. Cheap to copy; it points into the Document it came from and is valid
// only while that Document lives.
class Value {
public:
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  // Integer literal (UInt or Int).
  bool is_integer() const { return kind_ == Kind::UInt || kind_ == Kind::Int; }
  bool is_number() const { return is_integer() || kind_ == Kind::Float; }

  // Each accessor REQUIRES the matching kind.
  bool as_bool() const { return u_.b; }
  uint64_t as_uint() const { return u_.u; }
  int64_t as_int() const { return u_.i; }
  double as_float() const { return u_.d; }
  std::string_view as_string() const { return {u_.s.p, u_.s.n}; }  // decoded UTF-8
  std::span<const Value> items() const { return {u_.a.p, u_.a.n}; }
  std::span<const Member> members() const;

  // Where the value's text ends.
  Position end() const { return end_; }

  // Builders for the parser (and for tests that need a value without text).
  static Value null() { return Value(Kind::Null); }
  static Value boolean(bool b) { Value v(Kind::Bool); v.u_.b = b; return v; }
  static Value uint(uint64_t n) { Value v(Kind::UInt); v.u_.u = n; return v; }
  static Value sint(int64_t n) { Value v(Kind::Int); v.u_.i = n; return v; }
  static Value floating(double d) { Value v(Kind::Float); v.u_.d = d; return v; }
  static Value string(std::string_view s) { Value v(Kind::String); v.u_.s = {s.data(), s.size()}; return v; }
  static Value array(const Value* p, size_t n) { Value v(Kind::Array); v.u_.a = {p, n}; return v; }
  static Value object(const Member* p, size_t n) { Value v(Kind::Object); v.u_.o = {p, n}; return v; }
  Value& at(Position end) { end_ = end; return *this; }

  Value() = default;

private:
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Null;
  Position end_;
  union {
    bool b;
    uint64_t u;
    int64_t i;
    double d;
    struct { const char* p; size_t n; } s;
    struct { const Value* p; size_t n; } a;
    struct { const Member* p; size_t n; } o;
  } u_{};
};

struct Member {
  std::string_view key;  // decoded UTF-8
  Value value;
};

inline std::span<const Member> Value::members() const { return {u_.o.p, u_.o.n}; }

// Owns everything the values of one parse point to (a copy of the text and the decoded
// strings and containers). Movable; values stay valid across a move.
class Document {
public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return root_; }
  // Byte offset just past the root value in the parsed text.
  size_t end_offset() const { return end_offset_; }

private:
  friend class Parser;
  struct Arena;
  std::unique_ptr<Arena> arena_;
  Value root_;
  size_t end_offset_ = 0;
};

struct ParseError {
  std::string message;
  Position position;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

template <typename T>
class [[nodiscard]] ParseResult {
public:
  ParseResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ParseResult(ParseError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ParseError& error() const { return std::get<1>(v_); }

private:
  std::variant<T, ParseError> v_;
};

// Lets a caller check the outermost array or object while it is being read, so that its
// faults are reported at the place where reading stopped and in text order with syntax
// faults. Each call returns nullopt to go on or a message that stops parsing; that message
// gets the position where reading stopped (just past the key, the value or the closing
// bracket). Not called for a top-level scalar, nor for anything nested deeper.
class TopLevelHook {
public:
  virtual ~TopLevelHook() = default;
  // After a member's key of the top-level object, before its colon.
  virtual std::optional<std::string> on_key(std::string_view key) { (void)key; return std::nullopt; }
  // After a member's value of the top-level object has been read whole.
  virtual std::optional<std::string> on_member(std::string_view key, const Value& value) {
    (void)key; (void)value; return std::nullopt;
  }
  // After element number `index` (from 0) of the top-level array has been read whole.
  virtual std::optional<std::string> on_element(size_t index, const Value& value) {
    (void)index; (void)value; return std::nullopt;
  }
  // After the closing bracket of the top-level container; `members` is its member or element
  // count.
  virtual std::optional<std::string> on_end(Kind container, size_t members) {
    (void)container; (void)members; return std::nullopt;
  }
};

// Reads the first JSON value of `text` (white space may precede it) and stops right after it:
// what follows is not looked at. The text is copied; `text` need not outlive the result.
ParseResult<Document> parse_prefix(std::string_view text, TopLevelHook* hook = nullptr);

// Fails with "trailing characters" when anything but blank, tab, CR or LF follows `offset`.
std::optional<ParseError> check_trailing(std::string_view text, size_t offset);

// parse_prefix, then check_trailing: exactly one JSON value.
ParseResult<Document> parse(std::string_view text, TopLevelHook* hook = nullptr);

// The value as the reader's messages name it: "null", "boolean `true`", "integer `-5`",
// "floating point `443.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Value& value);

// A text as those messages quote it: in double quotes, with '"' and '\\' escaped by a
// backslash, \t \r \n \0 in short form and the other control characters (C0, DEL, C1) as
// \u{hex}: "a\"b\u{1}".
std::string quoted_text(std::string_view text);

// The float as those messages write it: shortest round-trip digits in positional notation,
// with ".0" added when there is no fraction ("443.0", "0.0000001", "18446744073709552000.0").
std::string float_text(double d);

}  // namespace mirvel::json
