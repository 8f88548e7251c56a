#pragma once
// The wording of read failures. The reader's own faults, for text that is no JSON:
//   EOF while parsing a value / expected `,` or `}` / recursion limit exceeded
// and those of typed reading, shared by every reader of a record:
//   invalid type: string "x", expected a string
//   invalid value: integer `70000`, expected u16
//   invalid length 5, expected struct ServerNode with 6 elements
//   duplicate field `id` / missing field `id`
//   unknown variant `vless`, expected one of `Vless`, `Trojan`, `Hysteria2`

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json_reader.h"

namespace mirvel::json {

// The reader's faults; ParseError::text() adds where reading stopped.
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kListCommaOrEnd = "expected `,` or `]`";
inline constexpr const char* kObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidCodePoint = "invalid unicode code point";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";
inline constexpr const char* kDocumentTooLarge = "document too large";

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

// Typed reading.
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_type(std::string_view found_description, std::string_view expected);
std::string invalid_value(std::string_view found_description, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::string_view expected);

// "one of `a`, `b`, `c`"
std::string one_of(std::initializer_list<std::string_view> names);
// "1 element in sequence", "6 elements in sequence"
std::string elements_in_sequence(size_t count);

}  // namespace mirvel::json
