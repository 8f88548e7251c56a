#pragma once
// Compact JSON objects whose keys come out in the order they are added (the pipe's Status
// line, channels.json, update-pending.json): no white space between tokens; in strings only
// '"', '\\' and the characters below 0x20 are escaped (\b \f \n \r \t, the rest as \u00xx in
// lower-case hex); everything else, '/' and non-ASCII included, is written raw. Bytes that are
// not UTF-8 are written as U+FFFD, so the output is always valid JSON.
//
//   JsonLineWriter w;
//   w.string("state", "connected").string("node", name).number("proxy_port", 10809);
//   std::string line = std::move(w).finish();   // {"state":"connected",...}

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace mirvel {

class JsonLineWriter {
public:
  JsonLineWriter();

  JsonLineWriter& string(std::string_view key, std::string_view value);
  // Any integer type, written in plain decimal.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonLineWriter& number(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) return signed_number(key, value);
    else return unsigned_number(key, value);
  }
  JsonLineWriter& boolean(std::string_view key, bool value);
  JsonLineWriter& null(std::string_view key);
  // A nested object under `key`; members added next go into it until end_object().
  JsonLineWriter& begin_object(std::string_view key);
  JsonLineWriter& end_object();

  // The object text, without a line feed. REQUIRES every begin_object to be ended.
  std::string finish() &&;

private:
  void key(std::string_view k);
  JsonLineWriter& signed_number(std::string_view key, int64_t value);
  JsonLineWriter& unsigned_number(std::string_view key, uint64_t value);
  std::string out_;
  bool first_ = true;
  int open_ = 0;
};

// Appends `s` as a JSON string literal by the rules above.
void append_json_string(std::string& out, std::string_view s);

}  // namespace mirvel
